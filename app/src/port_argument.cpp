// SPDX-License-Identifier: MIT
#include "port_argument.h"

namespace vorn::app {

bool IsOption(const std::string& argument) {
    // "-" and "-5" are operands; "-5x" and "--" are options.
    return argument.size() > 1 && argument[0] == '-' &&
           argument.find_first_not_of("0123456789", 1) != std::string::npos;
}

}  // namespace vorn::app
