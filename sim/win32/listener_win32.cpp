// SPDX-License-Identifier: MIT
// The emulator on a TCP port, with Winsock's event objects: a wait ends when
// a client comes, when it sends or takes more, or at a request to stop.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "listener_policy.h"
#include "transport.h"
#include "win32/stop_events_win32.h"

namespace vorn::sim {
namespace {

// The listener of listener_policy.h on Winsock's event objects.
class CListenTransport final : public CTransport {
public:
    CListenTransport() { WatchStopEvents(); }

    // Winsock goes last, since closing sockets and events still needs it. Each handle is checked
    // because Start may have failed at any step and leaves its clean-up to this destructor.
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
        m_admission.SetIdleLimit(options.idleLimitMs);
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
        // Takes the first address getaddrinfo found. The handle is not inheritable, so a child
        // process cannot keep the port open.
        m_listener = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
        // WSAEventSelect also makes the listener non-blocking, so the accept in Admit returns at
        // once even when the connection that woke it has gone.
        const bool listening =
            m_listener != INVALID_SOCKET &&
            ::bind(m_listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
            ::listen(m_listener, CAdmission::kBacklog) == 0 &&
            ::WSAEventSelect(m_listener, m_acceptEvent, FD_ACCEPT) == 0;
        ::freeaddrinfo(found);
        if (!listening) {
            m_lastError = static_cast<DWORD>(::WSAGetLastError());
            error = "cannot listen on " + options.listenHost + ":" + options.listenPort + ": " +
                    LastError();
            return false;
        }
        // Asks the socket for its address instead of repeating the options: had port 0 been asked
        // for, the system would have picked the port, and the banner must show the real one.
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

    // Reports what the flags already tell before it sleeps, because WSAEnumNetworkEvents hands
    // over each event once. New clients are admitted inside the loop without ending the wait.
    // `until` is 0 and unused when the wait has no end.
    Event Wait(long milliseconds, bool wantWrite) override {
        const ULONGLONG until = milliseconds < 0 ? 0 : ::GetTickCount64() + milliseconds;
        while (!StopRequested()) {
            // Comes before the test of held input, so holding input does not hide that the client
            // has closed.
            if (m_client != INVALID_SOCKET && m_closing) {
                return Event::kReadable;  // the read finds the end and lets the client go
            }
            if (wantWrite && m_client != INVALID_SOCKET && m_canWrite) {
                return Event::kWritable;
            }
            if (m_client != INVALID_SOCKET && m_readable && !m_inputHeld) {
                return Event::kReadable;
            }
            const ULONGLONG now = ::GetTickCount64();
            // A listener at rest is not waited on: its event stays set.
            const bool admitting = m_admission.Admitting(static_cast<long long>(now));
            // A handle's place depends on which others are waited on, so it is noted as the array
            // fills. With the listener at rest and a client connected, the array is stop, client:
            // clientAt is 1 and acceptAt stays kNone.
            constexpr DWORD kNone = MAXDWORD;
            HANDLE handles[3] = {StopEvent()};
            DWORD count = 1;
            DWORD acceptAt = kNone;
            DWORD clientAt = kNone;
            if (admitting) {
                acceptAt = count;
                handles[count++] = m_acceptEvent;
            }
            if (m_client != INVALID_SOCKET) {
                clientAt = count;
                handles[count++] = m_clientEvent;
            }
            // Worked out anew on each turn, so that wakings within the loop do not stretch the
            // wait: of 1000 ms, 300 ms spent leave 700.
            DWORD left =
                milliseconds < 0 ? INFINITE : static_cast<DWORD>(until > now ? until - now : 0);
            // Sleeps no longer than the listener's rest. With 1000 ms left and 200 ms of rest,
            // this wait times out after 200 and the loop goes on with about 800. INFINITE is the
            // largest DWORD, so the minimum works for an endless wait too.
            if (!admitting) {
                left = std::min<DWORD>(
                    left, static_cast<DWORD>(m_admission.RestLeftMs(static_cast<long long>(now))));
            }
            // When several handles are set, the lowest place is returned, so a stop comes before a
            // new client, and a new client before the present one's data.
            const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, left);
            if (result == WAIT_OBJECT_0 || StopRequested()) {
                break;
            }
            if (result == WAIT_TIMEOUT && !admitting &&
                (milliseconds < 0 || ::GetTickCount64() < until)) {
                continue;  // the rest is over: admit again
            }
            if (acceptAt != kNone && result == WAIT_OBJECT_0 + acceptAt) {
                Admit();
            } else if (clientAt != kNone && result == WAIT_OBJECT_0 + clientAt) {
                // The call resets the event and clears the socket's record of what happened, so
                // the flags are added to, not overwritten. Data that comes while input is held
                // stays noted in m_readable until the hold ends.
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

    // Returns 0 for a lost client, not a negative value, so the caller does not take it for a
    // failed line. `size` must be above 0, as a 0 from recv is taken for the client's end.
    long Read(char* buffer, size_t size) override {
        if (m_client == INVALID_SOCKET) {
            return 0;
        }
        m_readable = false;  // a read that leaves some behind is told again
        const int n = ::recv(m_client, buffer, static_cast<int>(size), 0);
        if (n > 0) {
            // Write makes no such call: what is sent to a client does not count as hearing from
            // it.
            m_admission.Heard(static_cast<long long>(::GetTickCount64()));
            return n;
        }
        if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
            DropClient();  // the client went away; the next may come
        }
        return 0;
    }

    // Without a client, or when sending fails, all bytes are reported as taken, so the caller does
    // not keep them for whoever connects next. A partial send returns its count: if 60 of 100
    // bytes go, the caller still holds 40, and m_canWrite stays set for another try.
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
    // CTelnetServer compares this number between calls and begins a fresh negotiation when it
    // changes.
    unsigned long Client() const override { return m_admission.Clients(); }
    std::string StopReason() const override { return StopEventReason(); }
    std::string LastError() const override { return Describe(m_lastError); }

private:
    static bool IsLoopback(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) {
            return IsLoopbackV4(
                ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
        }
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return address.ss_family == AF_INET6 && IsLoopbackV6(v6.sin6_addr.s6_addr);
    }

    void Admit() {
        // Called to reset the event; what it reports is not looked at. The accept below arms
        // FD_ACCEPT again, so further connections in the queue set the event anew.
        WSANETWORKEVENTS happened{};
        ::WSAEnumNetworkEvents(m_listener, m_acceptEvent, &happened);
        const SOCKET client = ::accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            const int error = ::WSAGetLastError();
            // The second argument marks a lack of sockets or buffers, as opposed to trouble with
            // this one connection.
            m_admission.AcceptFailed(static_cast<long long>(::GetTickCount64()),
                                     error == WSAEMFILE || error == WSAENOBUFS);
            return;
        }
        // ClientGone may drop the old client, so it has to run before the line's state is passed
        // to TakesTheLine.
        const bool lineTaken = m_client != INVALID_SOCKET && !ClientGone();
        if (!m_admission.TakesTheLine(lineTaken, static_cast<long long>(::GetTickCount64()))) {
            ::closesocket(client);
            return;
        }
        DropClient();  // one that held the line idle
        // Sends small answers at once instead of letting TCP gather them while earlier data is
        // unacknowledged.
        const BOOL on = TRUE;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
        ::WSAEventSelect(client, m_clientEvent, FD_READ | FD_WRITE | FD_CLOSE);
        // The old client's event may still be set. That costs one turn of Wait, which finds
        // nothing recorded for the new socket and resets it.
        m_client = client;
        m_canWrite = true;
        m_closing = false;
    }

    // Whether the client has closed its end and left nothing unread: a new
    // one that comes before the close was read takes the line, rather than
    // being turned away by a client that is no longer there.
    bool ClientGone() {
        char byte = 0;
        // Peeking leaves the byte in place for Read. A client that closed after sending data still
        // counts as present until that data is read.
        const int n = ::recv(m_client, &byte, 1, MSG_PEEK);
        const bool gone = n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
        if (gone) {
            DropClient();
        }
        return gone;
    }

    // May be called with no client. The flags are cleared so that the next client is not taken for
    // one that is closing or has sent data; m_canWrite is left to Admit, which sets it.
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
    // Kept because Winsock reports FD_WRITE after a send has failed for lack of room, not
    // continuously while there is room.
    bool m_canWrite = false;
    bool m_closing = false;
    bool m_readable = false;
    // Belongs to the caller, not to one client: DropClient leaves it as it is.
    bool m_inputHeld = false;
    CAdmission m_admission;
    // Set when Start cannot listen; later trouble with a client is not recorded here.
    DWORD m_lastError = 0;
};

}  // namespace

std::unique_ptr<CTransport> CreateListener() {
    return std::make_unique<CListenTransport>();
}

}  // namespace vorn::sim
