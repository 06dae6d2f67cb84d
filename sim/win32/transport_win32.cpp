// SPDX-License-Identifier: MIT
// The emulator on a Windows COM port, such as one end of a virtual null-modem
// pair. Overlapped I/O throughout: a wait ends when bytes come in, when the
// line takes more output, or when Ctrl-C (or Ctrl-Break, or closing the
// console) asks the emulator to stop.
#include <windows.h>

#include <string>
#include <vector>

#include "transport.h"

namespace vorn::sim {
namespace {

HANDLE g_stopEvent = nullptr;
volatile LONG g_stopped = 0;

BOOL WINAPI OnConsoleEvent(DWORD) {
    ::InterlockedExchange(&g_stopped, 1);
    ::SetEvent(g_stopEvent);
    return TRUE;
}

std::string Describe(DWORD error) {
    LPSTR buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length)
                                                       : "error " + std::to_string(error);
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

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

class CComTransport final : public CTransport {
public:
    CComTransport() {
        g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }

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
        if (g_stopped != 0) {
            return Event::kStop;
        }
        if (BytesWaiting() > 0) {
            return Event::kReadable;
        }
        if (!m_input.inFlight) {
            m_input.Restart();
            if (::WaitCommEvent(m_port, &m_input.events, &m_input.overlapped)) {
                return Event::kReadable;
            }
            if (::GetLastError() != ERROR_IO_PENDING) {
                Failed();
                // No events from this driver: poll instead.
                return Pause(std::min<long>(milliseconds < 0 ? 50 : milliseconds, 50))
                           ? Event::kQuiet
                           : Event::kStop;
            }
            m_input.inFlight = true;
        }
        HANDLE handles[3] = {g_stopEvent, m_input.overlapped.hEvent, nullptr};
        DWORD count = 2;
        if (wantWrite && m_output.inFlight) {
            handles[count++] = m_output.overlapped.hEvent;
        } else if (wantWrite) {
            return Event::kWritable;
        }
        const DWORD result = ::WaitForMultipleObjects(
            count, handles, FALSE, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
        if (result == WAIT_OBJECT_0 || g_stopped != 0) {
            return Event::kStop;
        }
        if (result == WAIT_OBJECT_0 + 1) {
            m_input.inFlight = false;
            return Event::kReadable;
        }
        if (result == WAIT_OBJECT_0 + 2) {
            return Event::kWritable;
        }
        return Event::kQuiet;
    }

    long Read(char* buffer, size_t size) override {
        const DWORD waiting = BytesWaiting();
        if (waiting == 0) {
            return 0;
        }
        CTransfer read;
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, waiting));
        if (!::ReadFile(m_port, buffer, wanted, &count, &read.overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING ||
                !::GetOverlappedResult(m_port, &read.overlapped, &count, TRUE)) {
                Failed();
                return -1;
            }
        }
        return static_cast<long>(count);
    }

    // The driver keeps a write it cannot finish at once; while it does, the
    // line takes nothing more.
    long Write(const char* data, size_t size) override {
        if (m_output.inFlight) {
            if (!m_output.Finished()) {
                return 0;
            }
            DWORD done = 0;
            m_output.inFlight = false;
            if (!::GetOverlappedResult(m_port, &m_output.overlapped, &done, FALSE)) {
                Failed();
                return -1;
            }
        }
        if (size == 0) {
            return 0;
        }
        m_output.Restart();
        m_output.bytes.assign(data, data + size);
        DWORD done = 0;
        if (::WriteFile(m_port, m_output.bytes.data(), static_cast<DWORD>(size), &done,
                        &m_output.overlapped)) {
            return static_cast<long>(done);
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            Failed();
            return -1;
        }
        m_output.inFlight = true;
        return static_cast<long>(size);
    }

    bool Pause(long milliseconds) override {
        return ::WaitForSingleObject(g_stopEvent, static_cast<DWORD>(milliseconds)) !=
                   WAIT_OBJECT_0 &&
               g_stopped == 0;
    }

    // The line's end is dropped: what is still going out is given a moment,
    // then the port goes, and with it the far side's line.
    void HangUp() override {
        for (int i = 0; i < 100 && m_output.inFlight && !m_output.Finished(); ++i) {
            Pause(10);
        }
        Pause(200);
        ::EscapeCommFunction(m_port, CLRDTR);
        Close();
    }

    std::string StopReason() const override {
        return g_stopped != 0 ? "a console control event" : "";
    }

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
        // Nothing in flight outlives the records it writes into.
        for (CTransfer* transfer : {&m_input, &m_output}) {
            if (transfer->inFlight) {
                ::CancelIoEx(m_port, &transfer->overlapped);
                DWORD done = 0;
                ::GetOverlappedResult(m_port, &transfer->overlapped, &done, TRUE);
                transfer->inFlight = false;
            }
        }
        ::CloseHandle(m_port);
        m_port = INVALID_HANDLE_VALUE;
    }

    HANDLE m_port = INVALID_HANDLE_VALUE;
    CTransfer m_input;   // the wait for a received character
    CTransfer m_output;  // the write the driver may still hold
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
