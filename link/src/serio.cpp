#include "vorn/serio.h"

#include <algorithm>

using vorn::IoStart;

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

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

int32_t CVORNSerio::Report(int32_t code, const CString& message) {
    m_nLastError = code;
    m_strLastError = message;
    return code;
}

void CVORNSerio::Raise(int32_t code, const CString& message) {
    Report(code, message);
    throw CVORNRs232IoError(m_nLastError, m_strLastError);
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
        m_dwSysError = m_port->LastSystemError();
        return Report(
            vorn::kErrOpenPort,
            CString::Formatted(L"++ Error %d: Couldn't open port %s\n%s", vorn::kErrOpenPort,
                               m_strDevice, LookupSystemErrorText(m_dwSysError)));
    }

    if (!m_port->SetImmediateReadTimeouts()) {
        m_dwSysError = m_port->LastSystemError();
        m_port->ClosePort();
        return Report(vorn::kErrSetTimeouts,
                      CString::Formatted(L"++ Error %d: Couldn't set timeout values for %s\n%s",
                                         vorn::kErrSetTimeouts, m_strDevice,
                                         LookupSystemErrorText(m_dwSysError)));
    }

    m_port->CreateIoEvents();

    if (!m_port->ReadLineSettings()) {
        m_dwSysError = m_port->LastSystemError();
        m_port->ReleaseIoEvents();
        m_port->ClosePort();
        // Reads like the time-out message, as the controller's tools have always shown it.
        return Report(vorn::kErrGetLineSettings,
                      CString::Formatted(L"++ Error %d: Couldn't set timeout values for %s\n%s",
                                         vorn::kErrGetLineSettings, m_strDevice,
                                         LookupSystemErrorText(m_dwSysError)));
    }

    m_port->SetBaudAndDataBits(kBaudRate, kDataBits);

    if (!m_port->WriteLineSettings() || !m_port->SetQueueSizes(kQueueBytes, kQueueBytes) ||
        !m_port->HasIoEvents()) {
        m_dwSysError = m_port->LastSystemError();
        m_port->ReleaseIoEvents();
        m_port->ClosePort();
        return Report(
            vorn::kErrSetLineSettings,
            CString::Formatted(L"++ Error %d: Couldn't set baud rate or number of bits on %s\n%s",
                               vorn::kErrSetLineSettings, m_strDevice,
                               LookupSystemErrorText(m_dwSysError)));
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
    m_dwSysError = m_port->LastSystemError();
    // Where the system has let go of the handle even though closing failed,
    // the link lets go too and never closes it a second time.
    m_bOpen = m_port->HasHandle();
    return Report(
        vorn::kErrClosePort,
        CString::Formatted(L"++ Error %d: Couldn't close port %s properly\n%s", vorn::kErrClosePort,
                           m_strDevice, LookupSystemErrorText(m_dwSysError)));
}

int32_t CVORNSerio::SendCmd(CString command) {
    if (!Connected()) {
        m_dwSysError = 0;
        Raise(vorn::kErrNotOpen,
              CString::Formatted(L"++ Error %d: Cannot do a SendCmd, Device %s not opened",
                                 vorn::kErrNotOpen, m_strDevice));
    }
    // Every byte of the converted command is framed: a character may take
    // more than one byte in the code page, so the limit counts bytes.
    const std::string bytes = vorn::ToAnsiBytes(command);
    const int length = static_cast<int>(bytes.size());
    if (length > kMaxCommandLength) {
        m_dwSysError = 0;
        Raise(vorn::kErrCommandTooLong,
              CString::Formatted(
                  L"++ Error %d: Command of %d bytes is too long for %s, at most %d fit a frame",
                  vorn::kErrCommandTooLong, length, m_strDevice, kMaxCommandLength));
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
            written = 0;
            m_dwSysError = m_port->LastSystemError();
            m_port->AbandonWrite();
            Raise(vorn::kErrWriteTimeout,
                  CString::Formatted(L"++ Error %d: WriteFile timed out\n%s",
                                     vorn::kErrWriteTimeout, m_strDevice));
        }
        if (m_port->GetWriteResult(written) && written != 0) {
            return vorn::kOk;
        }
        m_dwSysError = m_port->LastSystemError();
    }
    // A write refused at once is as much a failure as one that failed later.
    Raise(vorn::kErrWriteFailed,
          CString::Formatted(L"++ Error %d: Failed on WriteFile to %s, num bytes written %d\n%s",
                             vorn::kErrWriteFailed, m_strDevice, written,
                             LookupSystemErrorText(m_dwSysError)));
}

uint32_t CVORNSerio::ReadData(uint8_t* buffer) {
    if (!Connected()) {
        m_dwSysError = 0;
        Raise(vorn::kErrNotOpen,
              CString::Formatted(L"++ Error %d: Cannot do a ReadFile, Divice %s not opened",
                                 vorn::kErrNotOpen, m_strDevice));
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
        Raise(vorn::kErrReadRequestFailed,
              CString::Formatted(L"++ Error %d: Failed on ReadFile to %s, num bytes written %d\n%s",
                                 vorn::kErrReadRequestFailed, m_strDevice, bytesRead,
                                 LookupSystemErrorText(m_dwSysError)));
    }
    if (!m_port->WaitRead(kReadWaitMs)) {
        m_dwSysError = m_port->LastSystemError();
        m_port->AbandonRead();
        Raise(vorn::kErrReadTimeout,
              CString::Formatted(L"++ Error %d: ReadFile timed out on %s, num bytes read %d\n%s",
                                 vorn::kErrReadTimeout, m_strDevice, bytesRead,
                                 LookupSystemErrorText(m_dwSysError)));
    }
    if (m_port->GetReadResult(bytesRead) && bytesRead != 0) {
        return bytesRead;
    }
    m_dwSysError = m_port->LastSystemError();
    Raise(vorn::kErrReadFailed,
          CString::Formatted(L"++ Error %d: Failed on ReadFile to %s, num bytes written %d\n%s",
                             vorn::kErrReadFailed, m_strDevice, bytesRead,
                             LookupSystemErrorText(m_dwSysError)));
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
    uint32_t position = 0;
    uint32_t consumed = 0;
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
        consumed = 0;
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
                    ++consumed;
                    state = State::kCollect;
                } else {
                    state = State::kFail;
                }
                break;
            case State::kCollect:
                while (consumed < chunk && m_rxBuf[position] != kEtx && stored < kMaxAnswerLength) {
                    text[stored++] = static_cast<char>(m_rxBuf[position++]);
                    ++consumed;
                }
                if (consumed < chunk && m_rxBuf[position] == kEtx) {
                    text[stored] = 0;
                    state = State::kDone;
                } else if (consumed >= chunk) {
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
    const size_t textLength = std::find(text.begin(), text.begin() + stored, '\0') - text.begin();
    answer += vorn::FromAnsiBytes(text.data(), textLength);
    if (state == State::kDone) {
        return vorn::kOk;
    }
    m_nLastError = vorn::kErrNoResponse;
    m_dwSysError = 0;
    Raise(vorn::kErrNoResponse,
          CString::Formatted(
              L"++ Error %d: Incomplete or no response from VORN on %s\nresponse=\"%s\"",
              vorn::kErrNoResponse, m_strDevice, answer));
}
