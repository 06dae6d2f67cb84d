// SPDX-License-Identifier: MIT
// The operator's page and what it loads, built into the hub so that it
// needs nothing from anywhere else.
#pragma once

#include <string_view>

namespace vorn::hub {

struct WebFile {
    const char* path;  // "/" for the page itself
    const char* type;
    std::string_view body;
};

// The file served at `path`, or nullptr.
const WebFile* FindWebFile(std::string_view path);

}  // namespace vorn::hub
