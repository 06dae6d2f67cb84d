// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "transport.h"

namespace vorn {

// The transport a port name asks for: the one whose scheme the name begins
// with (socket://, rfc2217://), else the platform's serial port.
std::unique_ptr<CTransport> CreateTransportFor(const CString& portName);

}  // namespace vorn
