// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "net/socket.h"

namespace vorn::net {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the life of the process, on first use.
bool StartWinsock(uint32_t& error) {
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        error = static_cast<uint32_t>(started);
        return false;
    }
    return true;
}

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Waits with select() for the events; the events ready, 0, or SOCKET_ERROR.
int Select(SOCKET socket, int events, long microseconds, int& happened) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if ((events & kReadable) != 0) {
        FD_SET(socket, &readable);
    }
    if ((events & kWritable) != 0) {
        FD_SET(socket, &writable);
    }
    FD_SET(socket, &failed);
    timeval limit{microseconds / 1000000, microseconds % 1000000};
    const int ready = ::select(0, &readable, &writable, &failed, &limit);
    happened = 0;
    if (ready > 0) {
        happened |= FD_ISSET(socket, &readable) || FD_ISSET(socket, &failed) ? kReadable : 0;
        happened |= FD_ISSET(socket, &writable) ? kWritable : 0;
    }
    return ready;
}

SOCKET ConnectOne(const addrinfo& address, Clock::time_point deadline, uint32_t& error) {
    SOCKET socket = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol,
                                 nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        error = static_cast<uint32_t>(::WSAGetLastError());
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    if (::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            error = static_cast<uint32_t>(::WSAGetLastError());
            ::closesocket(socket);
            return INVALID_SOCKET;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval limit{static_cast<long>(left > 0 ? left / 1000000 : 0),
                      static_cast<long>(left > 0 ? left % 1000000 : 0)};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        int result = ready == 0 ? WSAETIMEDOUT : (ready < 0 ? ::WSAGetLastError() : 0);
        if (ready > 0 && !FD_ISSET(socket, &writable)) {
            int size = sizeof result;
            if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result),
                             &size) != 0 ||
                result == 0) {
                result = WSAECONNREFUSED;
            }
        }
        if (result != 0) {
            error = static_cast<uint32_t>(result);
            ::closesocket(socket);
            return INVALID_SOCKET;
        }
    }
    // Commands are short and each waits for its answer: send them at once.
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return socket;
}

}  // namespace

const ErrorNumbers& Errors() {
    static const ErrorNumbers numbers{WSAETIMEDOUT, WSAECONNRESET, WSAEPROTONOSUPPORT, WSAEINVAL,
                                      ERROR_IO_PENDING};
    return numbers;
}

SocketHandle Connect(const std::string& host, const std::string& port, uint32_t timeoutMs,
                     uint32_t& error) {
    if (!StartWinsock(error)) {
        return kNoSocket;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = static_cast<uint32_t>(rc);  // a Winsock number, which the system describes
        return kNoSocket;
    }
    SOCKET socket = INVALID_SOCKET;
    error = WSAETIMEDOUT;
    for (const addrinfo* address = found; address != nullptr && socket == INVALID_SOCKET;
         address = address->ai_next) {
        if (Clock::now() >= deadline) {
            error = WSAETIMEDOUT;
            break;
        }
        socket = ConnectOne(*address, deadline, error);
    }
    ::freeaddrinfo(found);
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

void Close(SocketHandle socket) {
    ::closesocket(Native(socket));
}

long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error) {
    const int n =
        ::send(Native(socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
    if (n >= 0) {
        return n;
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return 0;
    }
    error = static_cast<uint32_t>(::WSAGetLastError());
    return -1;
}

long Receive(SocketHandle socket, uint8_t* buffer, size_t length, uint32_t& error) {
    const int n =
        ::recv(Native(socket), reinterpret_cast<char*>(buffer), static_cast<int>(length), 0);
    if (n > 0) {
        return n;
    }
    if (n == 0) {
        error = WSAECONNRESET;
        return -1;
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return 0;
    }
    error = static_cast<uint32_t>(::WSAGetLastError());
    return -1;
}

int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error) {
    int happened = 0;
    const int ready = Select(Native(socket), events, static_cast<long>(microseconds), happened);
    if (ready == SOCKET_ERROR) {
        error = static_cast<uint32_t>(::WSAGetLastError());
        return -1;
    }
    return ready == 0 ? 0 : (happened != 0 ? happened : kReadable);
}

bool DescribeResolverError(uint32_t, CString&) {
    return false;  // getaddrinfo gives Winsock numbers, which FormatMessage describes
}

}  // namespace vorn::net
