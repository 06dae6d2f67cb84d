// SPDX-License-Identifier: MIT
#include "port_argument.h"

#include <cstdlib>

namespace vorn::app {

std::string PortFromArgument(const std::string& argument, CString& name) {
    const size_t digits = (!argument.empty() && (argument[0] == '-' || argument[0] == '+')) ? 1 : 0;
    const bool number = argument.size() > digits &&
                        argument.find_first_not_of("0123456789", digits) == std::string::npos;
    if (number) {
        const std::string range = "PORT must be a whole number from 0 to " +
                                  std::to_string(kHighestPort) + ", or a port name or path, not '" +
                                  argument + "'";
        if (argument[0] == '-' || argument.size() - digits > 10) {
            return range;
        }
        const long long value = std::strtoll(argument.c_str(), nullptr, 10);
        if (value > kHighestPort) {
            return range;
        }
        name = CString::Formatted(L"COM%d", static_cast<int>(value));
        return "";
    }
    if (argument.empty()) {
        return "PORT must not be empty";
    }
    name = FromAnsiBytes(argument.data(), argument.size());
    return "";
}

bool IsOption(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-' &&
           argument.find_first_not_of("0123456789", 1) != std::string::npos;
}

}  // namespace vorn::app
