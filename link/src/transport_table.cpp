// SPDX-License-Identifier: MIT
#include "transport_table.h"

#include <string>

#include "net/rfc2217_transport.h"
#include "net/tcp_transport.h"
#include "system.h"

namespace vorn {
namespace {

struct Scheme {
    const char* prefix;
    std::unique_ptr<CTransport> (*create)();
};

// One row a transport that a name's scheme selects.
const Scheme kSchemes[] = {
    {"socket://", CreateTcpTransport},
    {"rfc2217://", CreateRfc2217Transport},
};

}  // namespace

std::unique_ptr<CTransport> CreateTransportFor(const CString& portName) {
    const std::string name = ToAnsiBytes(portName);
    for (const Scheme& scheme : kSchemes) {
        if (name.rfind(scheme.prefix, 0) == 0) {
            return scheme.create();
        }
    }
    return CreatePlatformSerialPort();
}

void CTransport::Sleep(uint32_t milliseconds) {
    SleepMilliseconds(milliseconds);
}

bool CTransport::DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) {
    return DescribeError(error, text, failure);
}

}  // namespace vorn
