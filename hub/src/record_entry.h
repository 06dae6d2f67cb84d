// SPDX-License-Identifier: MIT
// One entry of the record of who did what: an ask or an action, and what
// became of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::hub {

struct RecordEntry {
    uint64_t number = 0;  // set by the record: one more than the one before
    std::chrono::system_clock::time_point at{};
    std::string controller;
    std::string face;
    std::string by;
    std::string action;  // "" for commands asked as they are
    std::vector<std::string> commands;
    int32_t code = 0;  // of the last command sent, or of what kept them all
    size_t done = 0;   // commands answered
    std::vector<std::string> answers;
    std::string message;  // the failure's, "" where every command was answered
};

}  // namespace vorn::hub
