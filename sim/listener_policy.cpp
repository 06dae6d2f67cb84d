// SPDX-License-Identifier: MIT
#include <cstdio>
#include <string>

#include "listener_policy.h"
#include "transport.h"

namespace vorn::sim {

// Tells loopback addresses from others and builds the listener's display name, warning on standard
// error when other computers can reach it.
bool IsLoopbackV4(uint32_t address) {
    return (address >> 24) == 127;
}

// Just ::1 passes: fifteen zero bytes, then a 1.
bool IsLoopbackV6(const uint8_t* address) {
    for (int i = 0; i < 15; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return address[15] == 1;
}

std::string ListenerName(const std::string& host, const std::string& port, bool loopback) {
    // Brackets keep the colons of an IPv6 host apart from the port, as in [::1]:4000.
    const std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!loopback) {
        std::fprintf(stderr,
                     "vorn-sim: warning: %s:%s can be reached from other computers, and the line "
                     "has no authentication: anyone who reaches it can switch the light\n",
                     address.c_str(), port.c_str());
    }
    return "tcp " + address + ":" + port;
}

}  // namespace vorn::sim
