// SPDX-License-Identifier: MIT
// An ask as the HTTP face takes it, JSON: {"command": "VR"}, or the
// command's bytes as {"command_base64": "..."}, with "timeout_ms" from 1
// to 60000 where the controller's own will not do.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::hub {

struct AskBody {
    std::string command;
    uint32_t timeoutMs = 0;  // 0 for the controller's own
};

// "" with `ask` set, else what is wrong, for the asker.
std::string ParseAskBody(const std::string& body, AskBody& ask);

std::string Base64(const std::string& bytes);
bool FromBase64(const std::string& text, std::string& bytes);

}  // namespace vorn::hub
