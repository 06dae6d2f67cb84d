// SPDX-License-Identifier: MIT
// What the hub asks of its platform beside the sockets: each platform's
// files under posix/ and win32/.
#pragma once

#include <string>

namespace vorn::hub {

// Where the configuration is looked for when --config does not say:
// /etc/vorn/hub.toml, %ProgramData%\vorn\hub.toml.
std::string DefaultConfigPath();
// Whether a file is there to be read.
bool FileExists(const std::string& path);
// This computer's name, "" where it has none.
std::string ThisHostName();

}  // namespace vorn::hub
