// SPDX-License-Identifier: MIT
// rfc2217://HOST:PORT: a serial device server that speaks Telnet with the
// COM port control option, as a layer over the raw TCP transport.
#pragma once

#include <memory>

#include "transport.h"

namespace vorn {

std::unique_ptr<CTransport> CreateRfc2217Transport();

}  // namespace vorn
