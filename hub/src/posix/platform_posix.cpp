// SPDX-License-Identifier: MIT
#include <unistd.h>

#include "hub_platform.h"

namespace vorn::hub {

std::string DefaultConfigPath() {
    return "/etc/vorn/hub.toml";
}

bool FileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string ThisHostName() {
    char buffer[256] = {};
    // The last byte is held back as a terminating null, so a name cut short still ends; failure
    // gives "".
    return ::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "";
}

}  // namespace vorn::hub
