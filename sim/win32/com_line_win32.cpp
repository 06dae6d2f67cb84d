// SPDX-License-Identifier: MIT
// The emulator on a Windows COM port, such as one end of a virtual null-modem
// pair. Overlapped I/O throughout: a wait ends when bytes come in, when the
// line takes more output, or when Ctrl-C (or Ctrl-Break, or closing the
// console) asks the emulator to stop.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "transport.h"
#include "win32/stop_events_win32.h"

namespace vorn::sim {
namespace {

// One overlapped transfer with its own event and, for writes, its own bytes.
class CTransfer {
public:
    OVERLAPPED overlapped{};
    std::vector<char> bytes;
    DWORD events = 0;
    bool inFlight = false;

    CTransfer() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    CTransfer(const CTransfer&) = delete;
    CTransfer& operator=(const CTransfer&) = delete;
    ~CTransfer() {
        if (overlapped.hEvent != nullptr) {
            ::CloseHandle(overlapped.hEvent);
        }
    }
    void Restart() {
        const HANDLE event = overlapped.hEvent;
        ZeroMemory(&overlapped, sizeof overlapped);
        overlapped.hEvent = event;
    }
    bool Finished() const { return ::WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
};

// How long a transfer may take to come back once cancelled, and to finish a
// read of bytes that were already waiting.
constexpr DWORD kReapWaitMs = 500;
constexpr DWORD kReadWaitMs = 2000;

// Cancels a transfer under way and waits a bounded time for the system to
// let go of it. One that does not come back is never freed: the system may
// still write into it. The record to go on with comes back either way.
std::unique_ptr<CTransfer> Abandon(HANDLE port, std::unique_ptr<CTransfer> transfer) {
    if (!transfer->inFlight) {
        return transfer;
    }
    ::CancelIoEx(port, &transfer->overlapped);
    if (::WaitForSingleObject(transfer->overlapped.hEvent, kReapWaitMs) == WAIT_OBJECT_0) {
        transfer->inFlight = false;
        return transfer;
    }
    (void)transfer.release();
    return std::make_unique<CTransfer>();
}

class CComTransport final : public CTransport {
public:
    CComTransport() { WatchStopEvents(); }

    ~CComTransport() override { Close(); }

    bool Start(const Options& options, std::string& where, std::string& error) override {
        where = "COM" + std::to_string(options.comPort);
        const std::wstring path = L"\\\\.\\COM" + std::to_wstring(options.comPort);
        m_port = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (m_port == INVALID_HANDLE_VALUE) {
            Failed();
            error = "cannot open \\\\.\\" + where + ": " + LastError();
            return false;
        }
        // The controller's side of the line: 115200 baud, 8 data bits, no
        // parity, one stop bit, no flow control.
        DCB settings{};
        settings.DCBlength = sizeof settings;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what is there
        if (!::GetCommState(m_port, &settings) ||
            (settings.BaudRate = CBR_115200, settings.ByteSize = 8, settings.Parity = NOPARITY,
             settings.StopBits = ONESTOPBIT, settings.fBinary = TRUE, settings.fParity = FALSE,
             settings.fOutxCtsFlow = FALSE, settings.fOutxDsrFlow = FALSE, settings.fOutX = FALSE,
             settings.fInX = FALSE, settings.fDtrControl = DTR_CONTROL_ENABLE,
             settings.fRtsControl = RTS_CONTROL_ENABLE, !::SetCommState(m_port, &settings)) ||
            !::SetCommTimeouts(m_port, &timeouts) || !::SetCommMask(m_port, EV_RXCHAR)) {
            Failed();
            error = "cannot set up \\\\.\\" + where + ": " + LastError();
            return false;
        }
        return true;
    }

    Event Wait(long milliseconds, bool wantWrite) override {
        if (StopRequested()) {
            return Event::kStop;
        }
        if (!m_inputHeld && BytesWaiting() > 0) {
            return Event::kReadable;
        }
        if (!m_input->inFlight) {
            m_input->Restart();
            if (::WaitCommEvent(m_port, &m_input->events, &m_input->overlapped)) {
                return Event::kReadable;
            }
            if (::GetLastError() != ERROR_IO_PENDING) {
                Failed();
                // No events from this driver: poll instead.
                return Pause(std::min<long>(milliseconds < 0 ? 50 : milliseconds, 50))
                           ? Event::kQuiet
                           : Event::kStop;
            }
            m_input->inFlight = true;
        }
        // While input is held, the wait for a character is left alone: a
        // stand-in for it that never fires takes its place.
        HANDLE handles[3] = {StopEvent(), m_inputHeld ? StopEvent() : m_input->overlapped.hEvent,
                             nullptr};
        DWORD count = 2;
        if (wantWrite && m_output->inFlight) {
            handles[count++] = m_output->overlapped.hEvent;
        } else if (wantWrite) {
            return Event::kWritable;
        }
        const DWORD result = ::WaitForMultipleObjects(
            count, handles, FALSE, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
        if (result == WAIT_OBJECT_0 || StopRequested()) {
            return Event::kStop;
        }
        if (result == WAIT_OBJECT_0 + 1) {
            m_input->inFlight = false;
            return Event::kReadable;
        }
        if (result == WAIT_OBJECT_0 + 2) {
            return Event::kWritable;
        }
        return Event::kQuiet;
    }

    // Reads what waits. The system reads into a record of the transport's
    // own, which a read that never finishes keeps for good, never the
    // caller's buffer.
    long Read(char* buffer, size_t size) override {
        const DWORD waiting = BytesWaiting();
        if (waiting == 0) {
            return 0;
        }
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, waiting));
        m_read->Restart();
        m_read->bytes.assign(wanted, 0);
        if (!::ReadFile(m_port, m_read->bytes.data(), wanted, &count, &m_read->overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) {
                Failed();
                return -1;
            }
            m_read->inFlight = true;
            if (::WaitForSingleObject(m_read->overlapped.hEvent, kReadWaitMs) != WAIT_OBJECT_0) {
                m_lastError = WAIT_TIMEOUT;
                m_read = Abandon(m_port, std::move(m_read));
                return -1;
            }
            m_read->inFlight = false;
            if (!::GetOverlappedResult(m_port, &m_read->overlapped, &count, FALSE)) {
                Failed();
                return -1;
            }
        }
        std::copy_n(m_read->bytes.begin(), std::min<size_t>(count, wanted), buffer);
        return static_cast<long>(count);
    }

    // The driver keeps a write it cannot finish at once; while it does, the
    // line takes nothing more.
    long Write(const char* data, size_t size) override {
        if (m_output->inFlight) {
            if (!m_output->Finished()) {
                return 0;
            }
            DWORD done = 0;
            m_output->inFlight = false;
            if (!::GetOverlappedResult(m_port, &m_output->overlapped, &done, FALSE)) {
                Failed();
                return -1;
            }
        }
        if (size == 0) {
            return 0;
        }
        m_output->Restart();
        m_output->bytes.assign(data, data + size);
        DWORD done = 0;
        if (::WriteFile(m_port, m_output->bytes.data(), static_cast<DWORD>(size), &done,
                        &m_output->overlapped)) {
            return static_cast<long>(done);
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            Failed();
            return -1;
        }
        m_output->inFlight = true;
        return static_cast<long>(size);
    }

    void HoldInput(bool held) override { m_inputHeld = held; }

    bool Pause(long milliseconds) override { return PauseUnlessStopped(milliseconds); }

    // The line's end is dropped: what is still going out is given a moment,
    // then the port goes, and with it the far side's line.
    void HangUp() override {
        for (int i = 0; i < 100 && m_output->inFlight && !m_output->Finished(); ++i) {
            Pause(10);
        }
        Pause(200);
        ::EscapeCommFunction(m_port, CLRDTR);
        Close();
    }

    std::string StopReason() const override { return StopEventReason(); }

    std::string LastError() const override { return Describe(m_lastError); }

private:
    DWORD BytesWaiting() {
        DWORD errors = 0;
        COMSTAT status{};
        return ::ClearCommError(m_port, &errors, &status) ? status.cbInQue : 0;
    }

    void Failed() { m_lastError = ::GetLastError(); }

    void Close() {
        if (m_port == INVALID_HANDLE_VALUE) {
            return;
        }
        // Nothing in flight outlives the records it writes into, and no
        // wait for them is unbounded.
        for (auto* transfer : {&m_input, &m_output, &m_read}) {
            *transfer = Abandon(m_port, std::move(*transfer));
        }
        ::CloseHandle(m_port);
        m_port = INVALID_HANDLE_VALUE;
    }

    HANDLE m_port = INVALID_HANDLE_VALUE;
    bool m_inputHeld = false;
    std::unique_ptr<CTransfer> m_input = std::make_unique<CTransfer>();  // for a received character
    std::unique_ptr<CTransfer> m_output = std::make_unique<CTransfer>();  // the driver may hold it
    std::unique_ptr<CTransfer> m_read = std::make_unique<CTransfer>();
    DWORD m_lastError = 0;
};

}  // namespace

bool WouldWait(std::FILE*) {
    return false;
}

void PrepareProcess() {}

Line BuildLine() {
    return Line::kComPort;
}

std::unique_ptr<CTransport> CreateTransport() {
    return std::make_unique<CComTransport>();
}

}  // namespace vorn::sim
