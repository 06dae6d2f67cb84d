// SPDX-License-Identifier: MIT
// Ports at a network address, as serial device servers offer them:
// socket://HOST:PORT carries the line's bytes as they are; rfc2217://HOST:PORT
// speaks Telnet with the COM port control option. HOST is a name, an IPv4
// address or an IPv6 address in brackets.
#pragma once

#include <memory>

#include "serial_port.h"

namespace vorn {

bool IsNetworkAddress(const CString& portName);

std::unique_ptr<CSerialPort> CreateNetworkPort();

}  // namespace vorn
