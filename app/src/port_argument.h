// SPDX-License-Identifier: MIT
// A port as a user names it on a command line, for both programs.
#pragma once

#include <string>

#include "option_table.h"
#include "vorn/ports.h"

namespace vorn::app {

// A port as a user names it: vorn::PortFromArgument (vorn/ports.h).
using vorn::kHighestPort;
using vorn::PortFromArgument;

// Whether a command-line argument is an option (option_table.h).
using vorn::IsOption;

}  // namespace vorn::app
