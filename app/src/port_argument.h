// SPDX-License-Identifier: MIT
// A port as a user names it on a command line, for both programs.
#pragma once

#include <string>

#include "vorn/text.h"

namespace vorn::app {

// The ports a number may name: COM0 to COM2147483647.
constexpr long long kHighestPort = 2147483647;

// A whole number n names COMn; anything else is a port name or a device
// path, which the link takes as it is (/dev/ttyUSB0, \\.\COM12). Returns ""
// with `name` set, or what is wrong: a number out of range, or nothing.
std::string PortFromArgument(const std::string& argument, CString& name);

// Whether a command-line argument is an option: it begins with a dash and
// is more than a dash or a negative number (a port out of range).
bool IsOption(const std::string& argument);

}  // namespace vorn::app
