// SPDX-License-Identifier: MIT
// The few socket calls a network port needs, the same on every platform.
// Sockets never block: every wait is an explicit, bounded Wait(). Error
// numbers are the system's (errno, or the Winsock number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cancel.h"
#include "vorn/text.h"

namespace vorn::net {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum WaitFor : int { kReadable = 1, kWritable = 2 };
// What a wait returns when the link's cancel ended it.
constexpr int kWaitCancelled = -2;

// The system's numbers for what a network port reports in its own words.
struct ErrorNumbers {
    uint32_t timedOut;     // no connection, or no answer, within the bound
    uint32_t reset;        // the peer closed the connection
    uint32_t unsupported;  // the server does not speak the protocol asked for
    uint32_t invalid;      // a bad address, or a server that set other than what was asked
    uint32_t pending;      // the status of a transfer that had to wait
    uint32_t cancelled;    // the link's cancel ended the wait
};
const ErrorNumbers& Errors();

// Connects to HOST:PORT within `timeoutMs` in all, the name's resolution
// included: the addresses the name has are tried in turn, each with an
// equal share of the time left, so that one that never answers leaves time
// for the next. kNoSocket with `error` set when none answered. `roundTripUs`:
// how long the connection that was made took to make, about one round trip.
// `cancel` (may be null) ends every wait, the lookup's too. `lookedUp`:
// whether the name's lookup ended within the bound (else the time ran out
// while the resolver was still asked).
SocketHandle Connect(const std::string& host, const std::string& port, uint32_t timeoutMs,
                     uint32_t& error, uint64_t& roundTripUs, const CCancel* cancel, bool& lookedUp);
void Close(SocketHandle socket);

// What Connect is made of, per platform.
struct Endpoint {
    int family = 0;
    int type = 0;
    int protocol = 0;
    std::string address;  // the system's socket address, as bytes
};
// The endpoints of a resolver's list, of either platform's addrinfo.
template <typename AddressInfo>
std::vector<Endpoint> EndpointsOf(const AddressInfo* list) {
    std::vector<Endpoint> endpoints;
    for (const AddressInfo* address = list; address != nullptr; address = address->ai_next) {
        endpoints.push_back({address->ai_family, address->ai_socktype, address->ai_protocol,
                             std::string(reinterpret_cast<const char*>(address->ai_addr),
                                         static_cast<size_t>(address->ai_addrlen))});
    }
    return endpoints;
}

// The addresses of HOST:PORT; blocks for as long as the resolver takes.
// Empty, with `error` set, when there are none.
std::vector<Endpoint> Resolve(const std::string& host, const std::string& port, uint32_t& error);
// Whether HOST is an address already (nothing to look up).
bool IsNumericHost(const std::string& host);
// Starts connecting without blocking: the socket, or kNoSocket with `error`.
SocketHandle StartConnect(const Endpoint& endpoint, uint32_t& error);
// Waits up to `microseconds` for a connection StartConnect began: 1 when
// made, 0 when the time ran out, -1 with `error` when refused or failed,
// kWaitCancelled.
int FinishConnect(SocketHandle socket, uint32_t microseconds, uint32_t& error,
                  const CCancel* cancel = nullptr);

// The bytes sent or received now, 0 when the socket would have to wait, or
// -1 with `error` set. A peer that has closed the connection is an error.
long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error);
long Receive(SocketHandle socket, uint8_t* buffer, size_t length, uint32_t& error);

// Waits up to `microseconds` until the socket is ready for `events`: the
// events ready, 0 when the time ran out, -1 with `error` set, or
// kWaitCancelled when `cancel` (which may be null) was raised.
int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error,
         const CCancel* cancel = nullptr);

// The text of a name-resolution failure, where the system keeps those apart
// from its other error numbers.
bool DescribeResolverError(uint32_t error, CString& text);

}  // namespace vorn::net
