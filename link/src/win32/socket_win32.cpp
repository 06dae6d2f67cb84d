// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "deadline.h"
#include "net/socket.h"

namespace vorn::net {
namespace {

// Winsock is started on first use and cleaned up at the end of the process.
class CWinsock {
public:
    CWinsock() {
        WSADATA data{};
        // WSAStartup hands back its error as the result, so the result is kept: 0 means started,
        // and only then does the destructor call WSACleanup.
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~CWinsock() {
        if (m_started == 0) {
            ::WSACleanup();
        }
    }
    CWinsock(const CWinsock&) = delete;
    CWinsock& operator=(const CWinsock&) = delete;
    int Started() const { return m_started; }

private:
    int m_started = 0;
};

bool StartWinsock(uint32_t& error) {
    // Built on the first call and once only, even when several threads arrive together. A start
    // that failed is not tried again: each later call reports the same number.
    static const CWinsock winsock;
    if (winsock.Started() != 0) {
        error = static_cast<uint32_t>(winsock.Started());
        return false;
    }
    return true;
}

// Winsock's number of the call that just failed, read before anything else
// may change it.
uint32_t LastError() {
    return static_cast<uint32_t>(::WSAGetLastError());
}

// select() takes a timeval of longs, 32 bits on Windows: built from the
// 32-bit count of microseconds without a cast that could make it negative.
timeval Limit(uint32_t microseconds) {
    // 2500000 becomes 2 s and 500000 us. The largest 32-bit count gives 4294 s, far inside a long.
    return {static_cast<long>(microseconds / 1000000), static_cast<long>(microseconds % 1000000)};
}

// SIO_TCP_SET_ACK_FREQUENCY of mstcpip.h: _WSAIOW(IOC_VENDOR, 23).
constexpr DWORD kSetAckFrequency = 0x98000017;

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Waits with select() for the events; the events ready, 0, or SOCKET_ERROR.
int Select(SOCKET socket, int events, uint32_t microseconds, int& happened) {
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
    // Watched whatever the events asked for. It also keeps select() from being called with three
    // empty sets, which Winsock refuses with WSAEINVAL.
    FD_SET(socket, &failed);
    timeval limit = Limit(microseconds);
    const int ready = ::select(0, &readable, &writable, &failed, &limit);
    happened = 0;
    if (ready > 0) {
        // An exceptional condition is passed on as kReadable, even to a caller that asked only for
        // kWritable, so it is not mistaken for a wait that ran out.
        happened |= FD_ISSET(socket, &readable) || FD_ISSET(socket, &failed) ? kReadable : 0;
        happened |= FD_ISSET(socket, &writable) ? kWritable : 0;
    }
    return ready;
}

// Select, waking for `cancel` too: between looks, the socket's events and
// the cancel are waited for together (WSAEventSelect), in slices short
// enough that an event the system records only on a change (a connection
// made just before the socket was watched) is never missed for long.
int SelectUnlessCancelled(SOCKET socket, int events, uint32_t microseconds, int& happened,
                          const CCancel* cancel) {
    if (cancel == nullptr || cancel->WaitHandle() == -1) {
        return Select(socket, events, microseconds, happened);
    }
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        return Select(socket, events, microseconds, happened);
    }
    constexpr uint64_t kMostSliceMs = 50;
    const CDeadline deadline(microseconds);
    int ready = 0;
    for (;;) {
        if (cancel->Raised()) {
            ready = kWaitCancelled;
            break;
        }
        ready = Select(socket, events, 0, happened);
        const uint64_t leftUs = deadline.LeftUs();
        if (ready != 0 || leftUs == 0) {
            break;
        }
        ::WSAEventSelect(socket, event, FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT | FD_OOB);
        HANDLE handles[2] = {event, reinterpret_cast<HANDLE>(cancel->WaitHandle())};
        const auto sliceMs =
            static_cast<DWORD>(std::min<uint64_t>((leftUs + 999) / 1000, kMostSliceMs));
        const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, sliceMs);
        ::WSAEventSelect(socket, nullptr, 0);
        ::WSAResetEvent(event);
        if (woke == WAIT_OBJECT_0 + 1) {
            cancel->Settle();
        }
    }
    ::WSACloseEvent(event);
    return ready;
}

}  // namespace

const ErrorNumbers& Errors() {
    static const ErrorNumbers numbers{WSAETIMEDOUT, WSAECONNRESET,    WSAEPROTONOSUPPORT,
                                      WSAEINVAL,    ERROR_IO_PENDING, ERROR_OPERATION_ABORTED};
    return numbers;
}

std::vector<Endpoint> Resolve(const std::string& host, const std::string& port, uint32_t& error) {
    if (!StartWinsock(error)) {
        return {};
    }
    // AF_UNSPEC asks for IPv4 and IPv6 addresses alike; the other hints keep the list to TCP
    // streams.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = static_cast<uint32_t>(rc);  // a Winsock number, which the system describes
        return {};
    }
    std::vector<Endpoint> endpoints = EndpointsOf(found);
    ::freeaddrinfo(found);
    return endpoints;
}

// True only for a literal address; no name is looked up. It is also false when Winsock cannot
// start, and that number is dropped.
bool IsNumericHost(const std::string& host) {
    uint32_t error = 0;
    if (!StartWinsock(error)) {
        return false;
    }
    // Sixteen bytes, enough for either family. Only inet_pton's verdict counts, and the parsed
    // address is thrown away.
    in6_addr scratch{};
    return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// Starts a connection without waiting for it: the handle may come back while the connect is still
// under way, and FinishConnect tells how it ended. On success the caller owns the socket; on a
// failure it is closed here, after its error number has been read, since closesocket may change
// that number.
SocketHandle StartConnect(const Endpoint& endpoint, uint32_t& error) {
    if (!StartWinsock(error)) {
        return kNoSocket;
    }
    SOCKET socket = ::WSASocketW(endpoint.family, endpoint.type, endpoint.protocol, nullptr, 0,
                                 WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        error = LastError();
        return kNoSocket;
    }
    // Must come before connect(), which would otherwise block until the peer answers or the system
    // gives up.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        error = LastError();
        ::closesocket(socket);
        return kNoSocket;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(endpoint.address.data()),
                  static_cast<int>(endpoint.address.size())) != 0) {
        const uint32_t failure = LastError();
        // On a non-blocking socket this number means that the connect is under way, not that it
        // failed.
        if (failure != WSAEWOULDBLOCK) {
            error = failure;
            ::closesocket(socket);
            return kNoSocket;
        }
    }
    return static_cast<SocketHandle>(socket);
}

int FinishConnect(SocketHandle handle, uint32_t microseconds, uint32_t& error,
                  const CCancel* cancel) {
    const SOCKET socket = Native(handle);
    int happened = 0;
    const int ready = SelectUnlessCancelled(socket, kWritable, microseconds, happened, cancel);
    if (ready == 0 || ready == kWaitCancelled) {
        return ready;
    }
    int result = ready < 0 ? static_cast<int>(LastError()) : 0;
    if (ready > 0 && (happened & kWritable) == 0) {
        int size = sizeof result;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) !=
                0 ||
            result == 0) {
            result = WSAECONNREFUSED;
        }
    }
    if (result != 0) {
        error = static_cast<uint32_t>(result);
        return -1;
    }
    // Commands are short and each waits for its answer: send them at once,
    // and acknowledge what comes at once (Windows 10 and later; elsewhere,
    // Wine included, the system keeps its delayed acknowledgements).
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    DWORD everySegment = 1;
    DWORD returned = 0;
    ::WSAIoctl(socket, kSetAckFrequency, &everySegment, sizeof everySegment, nullptr, 0, &returned,
               nullptr, nullptr);
    return 1;
}

void Close(SocketHandle socket) {
    ::closesocket(Native(socket));
}

// Gives the number of bytes the system took, which may be less than length, 0 when it has no room
// just now, or -1 with the error set. The length must fit an int.
long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error) {
    const int n =
        ::send(Native(socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
    if (n >= 0) {
        return n;
    }
    const uint32_t failure = LastError();
    if (failure == WSAEWOULDBLOCK) {
        return 0;
    }
    error = failure;
    return -1;
}

// Here 0 means that nothing has come yet. The peer's orderly close, which recv() reports as 0,
// becomes -1 with WSAECONNRESET. The length must be at least 1, as an empty request would look
// like that close.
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
    const uint32_t failure = LastError();
    if (failure == WSAEWOULDBLOCK) {
        return 0;
    }
    error = failure;
    return -1;
}

int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error,
         const CCancel* cancel) {
    int happened = 0;
    const int ready = SelectUnlessCancelled(Native(socket), events, microseconds, happened, cancel);
    if (ready == kWaitCancelled) {
        return ready;
    }
    if (ready == SOCKET_ERROR) {
        error = LastError();
        return -1;
    }
    return ready == 0 ? 0 : (happened != 0 ? happened : kReadable);
}

bool DescribeResolverError(uint32_t, CString&) {
    return false;  // getaddrinfo gives Winsock numbers, which FormatMessage describes
}

}  // namespace vorn::net
