// SPDX-License-Identifier: MIT
// vorn-hub's configuration file, TOML. Its keys are shown, each with a
// word on what it does, in hub/hub.toml, the example installed beside the
// documentation; vorn-hub(1) has them too. Options on the command line
// override the file.
#pragma once

#include <string>

#include "hub_options.h"

namespace vorn::hub {

// Reads FILE into `options`: "" when it is a good one, else what is wrong,
// with its line ("hub.toml:7: ...").
std::string ReadHubConfig(const std::string& path, HubOptions& options);
// The file's options with the command line's over them, into `file`: a
// controller of the same name replaced, --http, --token-file, --mqtt,
// --mqtt-keepalive, --name, --fixed and --timeout taking the place of the file's.
void MergeCommandLine(HubOptions& file, const HubOptions& commandLine);
// The same from TOML text, `name` standing for the file in messages.
std::string ParseHubConfig(const std::string& text, const std::string& name, HubOptions& options);

}  // namespace vorn::hub
