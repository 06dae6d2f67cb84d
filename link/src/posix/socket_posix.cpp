// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/socket.h"

namespace vorn::net {
namespace {

// getaddrinfo's failures are numbers of their own, apart from errno: they
// are kept above every errno value.
constexpr uint32_t kResolverBase = 0x10000;

using Clock = std::chrono::steady_clock;

int PollFor(int fd, short events, Clock::time_point deadline, short* happened = nullptr) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - Clock::now() + std::chrono::microseconds(999))
                              .count();
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR) {
            if (happened != nullptr) {
                *happened = entry.revents;
            }
            return ready;
        }
    }
}

// One connection attempt within the deadline: the socket, or -1 with `error`.
int ConnectOne(const addrinfo& address, Clock::time_point deadline, uint32_t& error) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = static_cast<uint32_t>(errno);
            ::close(fd);
            return -1;
        }
        const int ready = PollFor(fd, POLLOUT, deadline);
        int result = ready == 0 ? ETIMEDOUT : (ready < 0 ? errno : 0);
        socklen_t size = sizeof result;
        if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
            result = errno;
        }
        if (result != 0) {
            error = static_cast<uint32_t>(result);
            ::close(fd);
            return -1;
        }
    }
    // Commands are short and each waits for its answer: send them at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

const ErrorNumbers& Errors() {
    static const ErrorNumbers numbers{ETIMEDOUT, ECONNRESET, EPROTONOSUPPORT, EINVAL, EINPROGRESS};
    return numbers;
}

SocketHandle Connect(const std::string& host, const std::string& port, uint32_t timeoutMs,
                     uint32_t& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? static_cast<uint32_t>(errno)
                                 : kResolverBase + static_cast<uint32_t>(-rc);
        return kNoSocket;
    }
    int fd = -1;
    error = ETIMEDOUT;
    for (const addrinfo* address = found; address != nullptr && fd < 0;
         address = address->ai_next) {
        if (Clock::now() >= deadline) {
            error = ETIMEDOUT;
            break;
        }
        fd = ConnectOne(*address, deadline, error);
    }
    ::freeaddrinfo(found);
    return fd < 0 ? kNoSocket : fd;
}

void Close(SocketHandle socket) {
    ::close(static_cast<int>(socket));
}

long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error) {
    for (;;) {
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

long Receive(SocketHandle socket, uint8_t* buffer, size_t length, uint32_t& error) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, length, 0);
        if (n > 0) {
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

int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error) {
    const short wanted = static_cast<short>(((events & kReadable) != 0 ? POLLIN : 0) |
                                            ((events & kWritable) != 0 ? POLLOUT : 0));
    short happened = 0;
    const int ready = PollFor(static_cast<int>(socket), wanted,
                              Clock::now() + std::chrono::microseconds(microseconds), &happened);
    if (ready < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    // A closed or failed connection counts as readable: the read says what happened.
    int result = (happened & POLLOUT) != 0 ? kWritable : 0;
    if ((happened & (POLLIN | POLLHUP | POLLERR)) != 0 || result == 0) {
        result |= kReadable;
    }
    return result;
}

bool DescribeResolverError(uint32_t error, CString& text) {
    if (error <= kResolverBase || error > kResolverBase + 0x1000) {
        return false;
    }
    const char* description = ::gai_strerror(-static_cast<int>(error - kResolverBase));
    text = FromAnsiBytes(description, std::strlen(description));
    return true;
}

}  // namespace vorn::net
