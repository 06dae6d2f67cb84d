// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "serial_port.h"

namespace vorn {

// A port that becomes, at each BuildDevicePath(), the one the name asks
// for: a network port for a socket:// or rfc2217:// address, else the
// platform's serial port.
std::unique_ptr<CSerialPort> CreatePortByName();

}  // namespace vorn
