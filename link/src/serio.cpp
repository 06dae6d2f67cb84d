#include "vorn/serio.h"

#include <algorithm>

using vorn::IoStart;

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// Both read failures say "written", as the controller's tools have always
// printed them: scripts and people match on these texts.
constexpr wchar_t kReadFailedFormat[] = L"Failed on ReadFile to %s, num bytes written %d\n%s";

}  // namespace

CVORNSerio::CVORNSerio() : CVORNSerio(vorn::CreatePlatformSerialPort()) {}

CVORNSerio::CVORNSerio(std::unique_ptr<vorn::CSerialPort> port) : m_port(std::move(port)) {
    m_strName = L"Rs232";
}

CVORNSerio::~CVORNSerio() {
    Close();
}

bool CVORNSerio::Connected() const {
    return m_bOpen && m_port->HasHandle();
}

CString CVORNSerio::LookupSystemErrorText(uint32_t error) {
    CString text;
    if (m_port->DescribeSystemError(error, text)) {
        const std::wstring& full = text.Str();
        return CString(full.substr(0, full.find(L'\r')));
    }
    return CString::Formatted(L"No translation found for error code %d, Formatmessage: %d",
                              error & 0xFFFFu, m_port->LastSystemError());
}

int32_t CVORNSerio::Open(CString portName) {
    m_nLastError = vorn::kOk;
    if (m_bOpen) {
        return vorn::kOk;
    }
    m_strDevice = m_port->BuildDevicePath(portName);

    if (!m_port->OpenExclusive()) {
        const uint32_t error = m_port->LastSystemError();
        return Fail(vorn::kErrOpenPort, error, L"Couldn't open port %s\n%s", m_strDevice,
                    LookupSystemErrorText(error));
    }

    if (!m_port->SetImmediateReadTimeouts()) {
        const uint32_t error = m_port->LastSystemError();
        m_port->ClosePort();
        return Fail(vorn::kErrSetTimeouts, error, L"Couldn't set timeout values for %s\n%s",
                    m_strDevice, LookupSystemErrorText(error));
    }

    m_port->CreateIoEvents();

    if (!m_port->ReadLineSettings()) {
        const uint32_t error = m_port->LastSystemError();
        m_port->ReleaseIoEvents();
        m_port->ClosePort();
        // Reads like the time-out message, as the controller's tools have always shown it.
        return Fail(vorn::kErrGetLineSettings, error, L"Couldn't set timeout values for %s\n%s",
                    m_strDevice, LookupSystemErrorText(error));
    }

    m_port->SetBaudAndDataBits(kBaudRate, kDataBits);

    if (!m_port->WriteLineSettings() || !m_port->SetQueueSizes(kQueueBytes, kQueueBytes) ||
        !m_port->HasIoEvents()) {
        const uint32_t error = m_port->LastSystemError();
        m_port->ReleaseIoEvents();
        m_port->ClosePort();
        return Fail(vorn::kErrSetLineSettings, error,
                    L"Couldn't set baud rate or number of bits on %s\n%s", m_strDevice,
                    LookupSystemErrorText(error));
    }

    m_bOpen = true;
    return m_nLastError;
}

int32_t CVORNSerio::Close() {
    m_nLastError = vorn::kOk;
    m_dwSysError = 0;
    if (!Connected()) {
        return vorn::kOk;
    }
    m_port->ReleaseIoEvents();
    if (m_port->ClosePort()) {
        m_bOpen = false;
        return m_nLastError;
    }
    const uint32_t error = m_port->LastSystemError();
    // Where the system has let go of the handle even though closing failed,
    // the link lets go too and never closes it a second time.
    m_bOpen = m_port->HasHandle();
    return Fail(vorn::kErrClosePort, error, L"Couldn't close port %s properly\n%s", m_strDevice,
                LookupSystemErrorText(error));
}

int32_t CVORNSerio::SendCmd(CString command) {
    if (!Connected()) {
        Raise(vorn::kErrNotOpen, 0, L"Cannot do a SendCmd, Device %s not opened", m_strDevice);
    }
    // Every byte of the converted command is framed: a character may take
    // more than one byte in the code page, so the limit counts bytes.
    const std::string bytes = vorn::ToAnsiBytes(command);
    const int length = static_cast<int>(bytes.size());
    if (length > kMaxCommandLength) {
        Raise(vorn::kErrCommandTooLong, 0,
              L"Command of %d bytes is too long for %s, at most %d fit a frame", length,
              m_strDevice, kMaxCommandLength);
    }

    m_port->Purge();

    m_txFrame.fill(0);
    m_txFrame[0] = kStx;
    std::copy(bytes.begin(), bytes.end(), m_txFrame.begin() + 1);
    m_txFrame[length + 1] = kEtx;
    const uint32_t frameLength = static_cast<uint32_t>(length) + 2;

    uint32_t written = 0;
    const IoStart start = m_port->StartWrite(m_txFrame.data(), frameLength, written);
    if (start == IoStart::kCompleted) {
        return vorn::kOk;
    }
    m_dwSysError = m_port->LastSystemError();
    if (start == IoStart::kPending) {
        if (!m_port->WaitWrite(kWriteWaitMs)) {
            m_dwSysError = m_port->LastSystemError();
            m_port->AbandonWrite();
            Raise(vorn::kErrWriteTimeout, m_dwSysError, L"WriteFile timed out\n%s", m_strDevice);
        }
        if (m_port->GetWriteResult(written) && written != 0) {
            return vorn::kOk;
        }
        m_dwSysError = m_port->LastSystemError();
    }
    // A write refused at once is as much a failure as one that failed later.
    Raise(vorn::kErrWriteFailed, m_dwSysError,
          L"Failed on WriteFile to %s, num bytes written %d\n%s", m_strDevice, written,
          LookupSystemErrorText(m_dwSysError));
}

uint32_t CVORNSerio::ReadData(uint8_t* buffer) {
    if (!Connected()) {
        // "Divice" as the controller's tools have always printed it: scripts
        // and people match on the text.
        Raise(vorn::kErrNotOpen, 0, L"Cannot do a ReadFile, Divice %s not opened", m_strDevice);
    }
    uint32_t bytesRead = 0;
    uint32_t waiting = 0;
    if (!m_port->BytesWaiting(waiting)) {
        // Read anyway, so that a broken line is reported with the system's
        // reason rather than as a silent lack of answer.
        waiting = kMaxChunk;
    }
    if (waiting == 0) {
        return 0;
    }

    const IoStart start = m_port->StartRead(buffer, std::min(waiting, kMaxChunk), bytesRead);
    if (start == IoStart::kCompleted) {
        if (bytesRead != 0) {
            return bytesRead;
        }
        m_dwSysError = m_port->LastSystemError();
        return 0;
    }
    m_dwSysError = m_port->LastSystemError();
    if (start == IoStart::kFailed) {
        Raise(vorn::kErrReadRequestFailed, m_dwSysError, kReadFailedFormat, m_strDevice, bytesRead,
              LookupSystemErrorText(m_dwSysError));
    }
    if (!m_port->WaitRead(kReadWaitMs)) {
        m_dwSysError = m_port->LastSystemError();
        m_port->AbandonRead();
        Raise(vorn::kErrReadTimeout, m_dwSysError,
              L"ReadFile timed out on %s, num bytes read %d\n%s", m_strDevice, bytesRead,
              LookupSystemErrorText(m_dwSysError));
    }
    if (m_port->GetReadResult(bytesRead) && bytesRead != 0) {
        return bytesRead;
    }
    m_dwSysError = m_port->LastSystemError();
    Raise(vorn::kErrReadFailed, m_dwSysError, kReadFailedFormat, m_strDevice, bytesRead,
          LookupSystemErrorText(m_dwSysError));
}

int32_t CVORNSerio::GetResponse(CString& answer) {
    enum class State { kWait, kStart, kCollect, kDone, kFail };

    const bool asSoonAsComplete = m_eReceiveMode == kReceiveAsSoonAsComplete;
    if (!asSoonAsComplete) {
        m_port->Sleep(kPollPauseMs);
    }
    answer.Empty();
    int pollsLeft = kEmptyPolls;
    uint32_t quietLeftUs = kMaxQuietMs * 1000;
    bool wokeForInput = false;
    m_rxBuf.fill(0);
    uint32_t position = 0;  // of the next byte of the chunk
    uint32_t chunk = 0;
    uint32_t stored = 0;
    std::array<char, kMaxAnswerLength + 1> text{};
    State state = State::kWait;

    auto emptyPoll = [&] {
        if (!asSoonAsComplete) {
            --pollsLeft;
            m_port->Sleep(kPollPauseMs);
            if (pollsLeft == 0) {
                state = State::kFail;
            }
            return;
        }
        uint32_t quietUs = 0;
        if (wokeForInput) {
            // Woken for input that the read then did not find: pause as the
            // fixed schedule does, so that a port that keeps signalling
            // never makes this loop spin.
            const uint32_t pauseMs = std::min(kPollPauseMs, (quietLeftUs + 999) / 1000);
            m_port->Sleep(pauseMs);
            quietUs = pauseMs * 1000;
            wokeForInput = false;
        } else {
            wokeForInput = m_port->WaitForInput(quietLeftUs, quietUs);
        }
        quietLeftUs -= std::min(quietUs, quietLeftUs);
        if (quietLeftUs == 0) {
            state = State::kFail;
        }
    };
    auto readChunk = [&] {
        chunk = ReadData(m_rxBuf.data());
        position = 0;
        if (chunk != 0) {
            wokeForInput = false;
        }
    };

    while (state != State::kDone && state != State::kFail) {
        switch (state) {
            case State::kWait:
                readChunk();
                if (chunk != 0) {
                    state = State::kStart;
                } else {
                    emptyPoll();
                }
                break;
            case State::kStart:
                if (m_rxBuf[position] == kStx) {
                    ++position;
                    state = State::kCollect;
                } else {
                    state = State::kFail;
                }
                break;
            case State::kCollect:
                while (position < chunk && m_rxBuf[position] != kEtx && stored < kMaxAnswerLength) {
                    text[stored++] = static_cast<char>(m_rxBuf[position++]);
                }
                if (position < chunk && m_rxBuf[position] == kEtx) {
                    text[stored] = 0;
                    state = State::kDone;
                } else if (position >= chunk) {
                    readChunk();
                    if (chunk == 0) {
                        emptyPoll();
                    }
                } else {
                    state = State::kFail;
                }
                break;
            case State::kDone:
            case State::kFail:
                break;
        }
    }

    text[stored] = 0;
    // The text ends at its first 0 byte, as it always has for the
    // controller's tools: scripts and people rely on the answers they print.
    const size_t textLength = std::find(text.begin(), text.begin() + stored, '\0') - text.begin();
    answer += vorn::FromAnsiBytes(text.data(), textLength);
    if (state == State::kDone) {
        return vorn::kOk;
    }
    Raise(vorn::kErrNoResponse, 0, L"Incomplete or no response from VORN on %s\nresponse=\"%s\"",
          m_strDevice, answer);
}
