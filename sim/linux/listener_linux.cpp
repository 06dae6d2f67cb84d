// SPDX-License-Identifier: MIT
// The emulator on a TCP port.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "listener_policy.h"
#include "posix/stop_signals.h"
#include "transport.h"

namespace vorn::sim {
namespace {

// The listener of listener_policy.h on sockets that never block.
class CListenTransport final : public CTransport {
public:
    // Stop signals are held from construction on, before Start runs, and the mask returned here is
    // the one ppoll and Pause wait under.
    CListenTransport() : m_waitMask(HoldStopSignals()) {}

    ~CListenTransport() override {
        DropClient();
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }

    // Binds only the first address getaddrinfo returns. When it returns false the socket may
    // already be open; the destructor closes it.
    bool Start(const Options& options, std::string& where, std::string& error) override {
        m_admission.SetIdleLimit(options.idleLimitMs);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port has to be a number: a service name makes getaddrinfo fail instead of being
        // looked up.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc =
            ::getaddrinfo(options.listenHost.c_str(), options.listenPort.c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot listen on " + options.listenHost + ": " + ::gai_strerror(rc);
            return false;
        }
        m_listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        // The chain stops at its first failing call. SO_REUSEADDR comes before bind so that a
        // restart can take the port while connections of an earlier run are still in TIME_WAIT.
        const bool listening =
            m_listener >= 0 &&
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(m_listener, CAdmission::kBacklog) == 0;
        ::freeaddrinfo(found);
        if (!listening) {
            error = "cannot listen on " + options.listenHost + ":" + options.listenPort + ": " +
                    LastError();
            return false;
        }
        // The address is read back from the socket because port 0 lets the system choose: the name
        // reported then carries the real port.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size);
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        where = ListenerName(host, port, IsLoopback(bound));
        return true;
    }

    // Accepts clients along the way and returns only for an event on the current client, a timeout
    // or failed poll, or a stop. A negative time waits without a deadline.
    Event Wait(long milliseconds, bool wantWrite) override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The deadline is fixed once, so the rounds that continue below don't lengthen the wait:
        // at 12345 ms, a wait of 500 ends at 12845 however often the loop turns.
        const long long until = milliseconds < 0 ? -1 : Milliseconds(now) + milliseconds;
        while (!StopRequested()) {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const bool admitting = m_admission.Admitting(Milliseconds(now));
            // poll skips a negative descriptor, so new connections stay queued while admission
            // pauses. An entry with no events asked for still reports hang-ups and errors, which
            // is how a held client is seen to go.
            pollfd entries[2] = {{admitting ? m_listener : -1, POLLIN, 0},
                                 {m_client, static_cast<short>(m_inputHeld ? 0 : POLLIN), 0}};
            if (wantWrite) {
                entries[1].events |= POLLOUT;
            }
            long long left = until < 0 ? -1 : std::max(0LL, until - Milliseconds(now));
            // The sleep also ends when admission may resume: with 500 ms left and a rest of 200,
            // it lasts 200. Without a deadline, the rest alone limits it.
            if (!admitting) {
                const long long rest = m_admission.RestLeftMs(Milliseconds(now));
                left = left < 0 ? rest : std::min(left, rest);
            }
            const timespec limit = Timeout(static_cast<long>(left));
            // ppoll swaps the mask in and starts waiting as one step, so a held signal can't slip
            // in between the stop check and the sleep.
            const int rc =
                ::ppoll(entries, m_client >= 0 ? 2 : 1, left >= 0 ? &limit : nullptr, &m_waitMask);
            if (StopRequested()) {
                break;
            }
            if (rc == 0 && !admitting && (until < 0 || Milliseconds(Now()) < until)) {
                continue;  // the pause is over: admit again
            }
            if (rc <= 0) {
                return Event::kQuiet;
            }
            if ((entries[0].revents & POLLIN) != 0) {
                Admit();
            }
            if (m_client >= 0 && entries[1].revents != 0) {
                // Writing goes first when both are ready; input left unread is reported again by
                // the next poll.
                if (wantWrite && (entries[1].revents & POLLOUT) != 0) {
                    return Event::kWritable;
                }
                if (m_inputHeld) {
                    // Nothing is read now; a connection gone goes.
                    if ((entries[1].revents & (POLLHUP | POLLERR)) != 0) {
                        DropClient();
                    }
                    continue;
                }
                // A closed connection reads as readable: the read lets it go.
                return Event::kReadable;
            }
        }
        return Event::kStop;
    }

    // Zero means nothing to hand over, whether no bytes have come yet or the client is gone. Only
    // bytes received count as hearing from the client.
    long Read(char* buffer, size_t size) override {
        if (m_client < 0) {
            return 0;
        }
        const ssize_t n = ::recv(m_client, buffer, size, 0);
        if (n > 0) {
            m_admission.Heard(Milliseconds(Now()));
            return static_cast<long>(n);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            DropClient();  // the client went away; the next may come
        }
        return 0;
    }

    // May take only part of the data, or 0 when the socket's buffer is full; the caller keeps the
    // rest. With no client, or one just lost, the whole size is reported so that the caller
    // doesn't keep retrying.
    long Write(const char* data, size_t size) override {
        if (m_client < 0) {
            return static_cast<long>(size);  // nobody there to hear it
        }
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(m_client, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        DropClient();
        return static_cast<long>(size);
    }

    // Stays in force until the next call, even when another client takes the line.
    void HoldInput(bool held) override { m_inputHeld = held; }

    bool Pause(long milliseconds) override { return PauseUnlessStopped(milliseconds, m_waitMask); }

    // What was sent still reaches the client: closing sends it before the end.
    void HangUp() override { DropClient(); }

    unsigned long Client() const override { return m_admission.Clients(); }
    std::string StopReason() const override { return StopSignalReason(); }
    // Reads errno, so it has to be called before another system call changes it.
    std::string LastError() const override { return std::strerror(errno); }

private:
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
    static long long Milliseconds(const timespec& time) {
        return time.tv_sec * 1000LL + time.tv_nsec / 1000000L;
    }

    static bool IsLoopback(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) {
            return IsLoopbackV4(
                ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
        }
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return address.ss_family == AF_INET6 && IsLoopbackV6(v6.sin6_addr.s6_addr);
    }

    static timespec Now() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }

    void Admit() {
        // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so it is
        // asked for again here.
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            // Running out of descriptors or memory is told apart because the connection then stays
            // queued: the listener would remain readable and each poll would return at once.
            m_admission.AcceptFailed(Milliseconds(Now()), errno == EMFILE || errno == ENFILE ||
                                                              errno == ENOBUFS || errno == ENOMEM);
            return;
        }
        // ClientGone already drops a client that has left, so the DropClient below then finds
        // nothing to close.
        const bool lineTaken = m_client >= 0 && !ClientGone();
        if (!m_admission.TakesTheLine(lineTaken, Milliseconds(Now()))) {
            ::close(client);
            return;
        }
        DropClient();  // one that held the line idle
        // Small pieces of an answer go out at once instead of waiting for earlier ones to be
        // acknowledged.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_client = client;
    }

    // Whether the client has closed its end and left nothing unread: a new
    // one that comes before the close was read takes the line, rather than
    // being turned away by a client that is no longer there.
    bool ClientGone() {
        char byte = 0;
        // MSG_PEEK leaves the byte for Read. A client that closed after sending returns 1 here, so
        // it keeps the line until its last command is read.
        const ssize_t n = ::recv(m_client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool gone =
            n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (gone) {
            DropClient();
        }
        return gone;
    }

    // Can be called repeatedly: the -1 prevents a second close, which could hit a descriptor
    // reused since.
    void DropClient() {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

    const sigset_t m_waitMask;
    int m_listener = -1;
    int m_client = -1;
    bool m_inputHeld = false;
    CAdmission m_admission;
};

}  // namespace

// Nothing listens until Start succeeds.
std::unique_ptr<CTransport> CreateListener() {
    return std::make_unique<CListenTransport>();
}

}  // namespace vorn::sim
