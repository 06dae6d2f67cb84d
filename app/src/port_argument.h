// SPDX-License-Identifier: MIT
// A port as a user names it on a command line, for both programs.
#pragma once

#include <string>

#include "vorn/ports.h"

namespace vorn::app {

// A port as a user names it: vorn::PortFromArgument (vorn/ports.h).
using vorn::kHighestPort;
using vorn::PortFromArgument;

// Whether a command-line argument is an option: it begins with a dash and
// is more than a dash or a negative number (a port out of range).
bool IsOption(const std::string& argument);

}  // namespace vorn::app
