// SPDX-License-Identifier: MIT
// An ask as the HTTP face takes it, JSON: {"command": "VR"}, or the
// command's bytes as {"command_base64": "..."}, or several commands run as
// one unit, {"commands": ["IY A 200", "LC A 1"]}; with "timeout_ms" from 1
// to 60000 where the controller's own will not do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ask_queue.h"

namespace vorn::hub {

struct AskBody {
    std::vector<std::string> commands;
    bool several = false;  // given as "commands", and answered so
    uint32_t timeoutMs = 0;  // 0 for the controller's own
};

// "" with `ask` set, else what is wrong, for the asker.
std::string ParseAskBody(const std::string& body, AskBody& ask);
// An action's body: none, or {"timeout_ms": N}.
std::string ParseActionBody(const std::string& body, uint32_t& timeoutMs);

std::string Base64(const std::string& bytes);
bool FromBase64(const std::string& text, std::string& bytes);

}  // namespace vorn::hub
