// SPDX-License-Identifier: MIT
// The emulator on a Windows COM port, such as one end of a virtual null-modem
// pair, or on a TCP port. Overlapped I/O throughout: a wait ends when bytes come in, when the
// line takes more output, or when Ctrl-C (or Ctrl-Break, or closing the
// console) asks the emulator to stop.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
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

// Makes Ctrl-C, Ctrl-Break and closing the console set the stop event.
void WatchStopEvents() {
    if (g_stopEvent == nullptr) {
        g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }
}

bool PauseUnlessStopped(long milliseconds) {
    return ::WaitForSingleObject(g_stopEvent, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0 &&
           g_stopped == 0;
}

std::string StopEventReason() {
    return g_stopped != 0 ? "a console control event" : "";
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
        if (g_stopped != 0) {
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
        HANDLE handles[3] = {g_stopEvent, m_inputHeld ? g_stopEvent : m_input->overlapped.hEvent,
                             nullptr};
        DWORD count = 2;
        if (wantWrite && m_output->inFlight) {
            handles[count++] = m_output->overlapped.hEvent;
        } else if (wantWrite) {
            return Event::kWritable;
        }
        const DWORD result = ::WaitForMultipleObjects(
            count, handles, FALSE, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
        if (result == WAIT_OBJECT_0 || g_stopped != 0) {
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

// A TCP listener that serves one client at a time, as a serial line has one
// program at its end: another that comes meanwhile is let in and closed at
// once, so that it is told rather than left waiting.
class CListenTransport final : public CTransport {
public:
    CListenTransport() { WatchStopEvents(); }

    ~CListenTransport() override {
        DropClient();
        if (m_listener != INVALID_SOCKET) {
            ::closesocket(m_listener);
        }
        for (HANDLE event : {m_acceptEvent, m_clientEvent}) {
            if (event != WSA_INVALID_EVENT) {
                ::WSACloseEvent(event);
            }
        }
        if (m_winsockStarted) {
            ::WSACleanup();
        }
    }

    bool Start(const Options& options, std::string& where, std::string& error) override {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            error = "cannot start Winsock";
            return false;
        }
        m_winsockStarted = true;
        // Winsock's events are to be had once it has started.
        m_acceptEvent = ::WSACreateEvent();
        m_clientEvent = ::WSACreateEvent();
        if (m_acceptEvent == WSA_INVALID_EVENT || m_clientEvent == WSA_INVALID_EVENT) {
            error = "cannot create Winsock events: " + Describe(::WSAGetLastError());
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const int rc =
            ::getaddrinfo(options.listenHost.c_str(), options.listenPort.c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot listen on " + options.listenHost + ": " + Describe(rc);
            return false;
        }
        m_listener = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
        const bool listening =
            m_listener != INVALID_SOCKET &&
            ::bind(m_listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
            ::listen(m_listener, 4) == 0 &&
            ::WSAEventSelect(m_listener, m_acceptEvent, FD_ACCEPT) == 0;
        ::freeaddrinfo(found);
        if (!listening) {
            m_lastError = static_cast<DWORD>(::WSAGetLastError());
            error = "cannot listen on " + options.listenHost + ":" + options.listenPort + ": " +
                    LastError();
            return false;
        }
        sockaddr_storage bound{};
        int size = sizeof bound;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size);
        char host[NI_MAXHOST] = "";
        char port[NI_MAXSERV] = "";
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        where = ListenerName(host, port, IsLoopback(bound));
        return true;
    }

    Event Wait(long milliseconds, bool wantWrite) override {
        const ULONGLONG until = milliseconds < 0 ? 0 : ::GetTickCount64() + milliseconds;
        while (g_stopped == 0) {
            if (m_client != INVALID_SOCKET && m_closing) {
                return Event::kReadable;  // the read finds the end and lets the client go
            }
            if (wantWrite && m_client != INVALID_SOCKET && m_canWrite) {
                return Event::kWritable;
            }
            if (m_client != INVALID_SOCKET && m_readable && !m_inputHeld) {
                return Event::kReadable;
            }
            HANDLE handles[3] = {g_stopEvent, m_acceptEvent, m_clientEvent};
            const DWORD count = m_client != INVALID_SOCKET ? 3 : 2;
            const ULONGLONG now = ::GetTickCount64();
            const DWORD left =
                milliseconds < 0 ? INFINITE : static_cast<DWORD>(until > now ? until - now : 0);
            const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, left);
            if (result == WAIT_OBJECT_0 || g_stopped != 0) {
                break;
            }
            if (result == WAIT_OBJECT_0 + 1) {
                Admit();
            } else if (result == WAIT_OBJECT_0 + 2) {
                WSANETWORKEVENTS happened{};
                ::WSAEnumNetworkEvents(m_client, m_clientEvent, &happened);
                m_canWrite = m_canWrite || (happened.lNetworkEvents & FD_WRITE) != 0;
                m_closing = m_closing || (happened.lNetworkEvents & FD_CLOSE) != 0;
                m_readable = m_readable || (happened.lNetworkEvents & FD_READ) != 0;
                if (m_closing || (m_readable && !m_inputHeld)) {
                    return Event::kReadable;
                }
            } else {
                return Event::kQuiet;
            }
        }
        return Event::kStop;
    }

    long Read(char* buffer, size_t size) override {
        if (m_client == INVALID_SOCKET) {
            return 0;
        }
        m_readable = false;  // a read that leaves some behind is told again
        const int n = ::recv(m_client, buffer, static_cast<int>(size), 0);
        if (n > 0) {
            return n;
        }
        if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
            DropClient();  // the client went away; the next may come
        }
        return 0;
    }

    long Write(const char* data, size_t size) override {
        if (m_client == INVALID_SOCKET) {
            return static_cast<long>(size);  // nobody there to hear it
        }
        const int n = ::send(m_client, data, static_cast<int>(size), 0);
        if (n >= 0) {
            return n;
        }
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            m_canWrite = false;  // until the socket says it has room again
            return 0;
        }
        DropClient();
        return static_cast<long>(size);
    }

    void HoldInput(bool held) override { m_inputHeld = held; }
    bool Pause(long milliseconds) override { return PauseUnlessStopped(milliseconds); }
    void HangUp() override { DropClient(); }
    unsigned long Client() const override { return m_clients; }
    std::string StopReason() const override { return StopEventReason(); }
    std::string LastError() const override { return Describe(m_lastError); }

private:
    static bool IsLoopback(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        }
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }

    void Admit() {
        WSANETWORKEVENTS happened{};
        ::WSAEnumNetworkEvents(m_listener, m_acceptEvent, &happened);
        const SOCKET client = ::accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            return;
        }
        if (m_client != INVALID_SOCKET) {
            ::closesocket(client);  // the line is taken
            return;
        }
        const BOOL on = TRUE;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
        ::WSAEventSelect(client, m_clientEvent, FD_READ | FD_WRITE | FD_CLOSE);
        m_client = client;
        m_canWrite = true;
        m_closing = false;
        ++m_clients;
    }

    void DropClient() {
        if (m_client != INVALID_SOCKET) {
            ::closesocket(m_client);
            m_client = INVALID_SOCKET;
        }
        m_closing = false;
        m_readable = false;
    }

    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_client = INVALID_SOCKET;
    bool m_winsockStarted = false;
    WSAEVENT m_acceptEvent = WSA_INVALID_EVENT;
    WSAEVENT m_clientEvent = WSA_INVALID_EVENT;
    bool m_canWrite = false;
    bool m_closing = false;
    bool m_readable = false;
    bool m_inputHeld = false;
    unsigned long m_clients = 0;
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

std::unique_ptr<CTransport> CreateListener() {
    return std::make_unique<CListenTransport>();
}

}  // namespace vorn::sim
