// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "deadline.h"
#include "net/socket.h"

namespace vorn::net {
namespace {

// getaddrinfo's failures are numbers of their own, apart from errno: they
// are kept above every errno value.
constexpr uint32_t kResolverBase = 0x10000;

// Returns the positive poll count when something happened on `fd`, 0 on time-out, -1 with errno
// set, or kWaitCancelled, which leaves `happened` untouched. Each round checks the cancellation
// first and works out the time left anew, so interruptions do not lengthen the wait.
int PollFor(int fd, short events, const CDeadline& deadline, const CCancel* cancel,
            short* happened = nullptr) {
    for (;;) {
        if (cancel != nullptr && cancel->Raised()) {
            return kWaitCancelled;
        }
        // Rounded up, since poll counts whole milliseconds: 1500 us left becomes 2 ms, and 1 us
        // becomes 1 ms instead of a zero that would end the wait early. With nothing left, poll
        // still looks once, so a socket that is already ready is reported.
        const uint64_t leftMs = (deadline.LeftUs() + 999) / 1000;
        pollfd entries[2] = {
            {fd, events, 0},
            {cancel != nullptr ? static_cast<int>(cancel->WaitHandle()) : -1, POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::min<uint64_t>(leftMs, INT_MAX)));
        // Only the cancel entry can have woken the poll here. Without a `cancel` its descriptor is
        // -1, which poll ignores, so the pointer is not null. The next round's Raised() decides
        // whether to stop.
        if (ready > 0 && entries[0].revents == 0) {
            cancel->Settle();
            continue;
        }
        if (ready >= 0 || errno != EINTR) {
            if (happened != nullptr) {
                *happened = entries[0].revents;
            }
            return ready < 0 ? -1 : ready;
        }
    }
}

// Received bytes are acknowledged at once: a server that holds its next
// small packet back until the last is acknowledged (Nagle) then sends it
// without waiting for a delayed acknowledgement. Linux forgets the setting
// after a while, so it is made again after each receive.
void AcknowledgeAtOnce(int fd) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

}  // namespace

const ErrorNumbers& Errors() {
    static const ErrorNumbers numbers{ETIMEDOUT, ECONNRESET,  EPROTONOSUPPORT,
                                      EINVAL,    EINPROGRESS, ECANCELED};
    return numbers;
}

std::vector<Endpoint> Resolve(const std::string& host, const std::string& port, uint32_t& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means that the reason is in errno, which is passed on unshifted. Other codes
        // are negative in glibc: -2 becomes 0x10002, which DescribeResolverError turns back.
        error = rc == EAI_SYSTEM ? static_cast<uint32_t>(errno)
                                 : kResolverBase + static_cast<uint32_t>(-rc);
        return {};
    }
    std::vector<Endpoint> endpoints = EndpointsOf(found);
    ::freeaddrinfo(found);
    return endpoints;
}

bool IsNumericHost(const std::string& host) {
    in6_addr scratch{};
    return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// Does not wait for the connection: the socket returned may still be connecting, and FinishConnect
// tells how that ended. The caller closes it; after kNoSocket there is nothing to close.
SocketHandle StartConnect(const Endpoint& endpoint, uint32_t& error) {
    const int fd =
        ::socket(endpoint.family, endpoint.type | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol);
    if (fd < 0) {
        error = static_cast<uint32_t>(errno);
        return kNoSocket;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(endpoint.address.data()),
                  static_cast<socklen_t>(endpoint.address.size())) != 0 &&
        errno != EINPROGRESS) {
        // Taken before close(), which may change errno.
        error = static_cast<uint32_t>(errno);
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

// Returns 1 when connected, 0 on time-out, kWaitCancelled, or -1 with `error` set. The socket
// stays open in each case and remains the caller's to close.
int FinishConnect(SocketHandle socket, uint32_t microseconds, uint32_t& error,
                  const CCancel* cancel) {
    const int fd = static_cast<int>(socket);
    const int ready = PollFor(fd, POLLOUT, CDeadline(microseconds), cancel);
    if (ready == 0 || ready == kWaitCancelled) {
        return ready;
    }
    int result = ready < 0 ? errno : 0;
    socklen_t size = sizeof result;
    // Writable only means that the attempt has ended. SO_ERROR holds its outcome: 0 for a
    // connection, otherwise an errno value such as ECONNREFUSED.
    if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
        result = errno;
    }
    if (result != 0) {
        error = static_cast<uint32_t>(result);
        return -1;
    }
    // Commands are short and each waits for its answer: send them at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    AcknowledgeAtOnce(fd);
    return 1;
}

void Close(SocketHandle socket) {
    ::close(static_cast<int>(socket));
}

// May take fewer than `length` bytes; the caller sends the rest. 0 means that the socket has no
// room now, so wait for kWritable before trying again.
long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending on a connection closed by the peer would raise SIGPIPE,
        // which ends the process by default; this way it fails with EPIPE.
        const ssize_t n = ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            error = static_cast<uint32_t>(errno);
            return -1;
        }
    }
}

// Here 0 means that nothing has arrived yet, unlike recv's own 0, which marks the end of the
// stream and is reported as ECONNRESET. `length` must be above zero, because recv returns 0 for an
// empty buffer too.
long Receive(SocketHandle socket, uint8_t* buffer, size_t length, uint32_t& error) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, length, 0);
        if (n > 0) {
            AcknowledgeAtOnce(static_cast<int>(socket));
            return static_cast<long>(n);
        }
        if (n == 0) {
            error = ECONNRESET;
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            error = static_cast<uint32_t>(errno);
            return -1;
        }
    }
}

int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error,
         const CCancel* cancel) {
    const short wanted = static_cast<short>(((events & kReadable) != 0 ? POLLIN : 0) |
                                            ((events & kWritable) != 0 ? POLLOUT : 0));
    short happened = 0;
    const int ready =
        PollFor(static_cast<int>(socket), wanted, CDeadline(microseconds), cancel, &happened);
    if (ready == kWaitCancelled) {
        return ready;
    }
    if (ready < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    // A closed or failed connection counts as readable: the read says what happened.
    int result = (happened & POLLOUT) != 0 ? kWritable : 0;
    // POLLNVAL alone sets neither bit, so the `result == 0` test makes it readable as well. A
    // socket that woke the poll thus never yields 0, which callers take for a time-out.
    if ((happened & (POLLIN | POLLHUP | POLLERR)) != 0 || result == 0) {
        result |= kReadable;
    }
    return result;
}

bool DescribeResolverError(uint32_t error, CString& text) {
    // Plain errno values lie below this range and are refused with `text` unchanged.
    if (error <= kResolverBase || error > kResolverBase + 0x1000) {
        return false;
    }
    const char* description = ::gai_strerror(-static_cast<int>(error - kResolverBase));
    text = FromAnsiBytes(description, std::strlen(description));
    return true;
}

}  // namespace vorn::net
