// SPDX-License-Identifier: MIT
// Where a port lives on POSIX: COMn is linked in the port directory,
// $VORN_PORT_DIR or else /dev. The emulator links its ports by this rule.
#pragma once

#include <cstdlib>
#include <string>

namespace vorn {

// The directory the ports are linked in, joined to a name with one slash.
inline std::string PortPath(const std::string& name) {
    const char* dir = std::getenv("VORN_PORT_DIR");
    std::string result = (dir != nullptr && *dir != '\0') ? dir : "/dev";
    while (!result.empty() && result.back() == '/') {
        result.pop_back();
    }
    return result + "/" + name;
}

}  // namespace vorn
