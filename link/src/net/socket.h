// SPDX-License-Identifier: MIT
// The few socket calls a network port needs, the same on every platform.
// Sockets never block: every wait is an explicit, bounded Wait(). Error
// numbers are the system's (errno, or the Winsock number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/text.h"

namespace vorn::net {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum WaitFor : int { kReadable = 1, kWritable = 2 };

// The system's numbers for what a network port reports in its own words.
struct ErrorNumbers {
    uint32_t timedOut;     // no connection, or no answer, within the bound
    uint32_t reset;        // the peer closed the connection
    uint32_t unsupported;  // the server does not speak the protocol asked for
    uint32_t invalid;      // a bad address, or a server that set other than what was asked
    uint32_t pending;      // the status of a transfer that had to wait
};
const ErrorNumbers& Errors();

// Connects to HOST:PORT, trying each address the name has in turn, within
// `timeoutMs` in all. kNoSocket with `error` set when none answered.
SocketHandle Connect(const std::string& host, const std::string& port, uint32_t timeoutMs,
                     uint32_t& error);
void Close(SocketHandle socket);

// The bytes sent or received now, 0 when the socket would have to wait, or
// -1 with `error` set. A peer that has closed the connection is an error.
long Send(SocketHandle socket, const uint8_t* data, size_t length, uint32_t& error);
long Receive(SocketHandle socket, uint8_t* buffer, size_t length, uint32_t& error);

// Waits up to `microseconds` until the socket is ready for `events`: the
// events ready, 0 when the time ran out, or -1 with `error` set.
int Wait(SocketHandle socket, int events, uint32_t microseconds, uint32_t& error);

// The text of a name-resolution failure, where the system keeps those apart
// from its other error numbers.
bool DescribeResolverError(uint32_t error, CString& text);

}  // namespace vorn::net
