// SPDX-License-Identifier: MIT
// The answer rules: what the emulator sends for each command it receives,
// with every fault it was asked to show. Pure: no time passes, nothing is sent.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace vorn::sim {

struct AnswerPlan {
    bool send = true;   // false: nothing is sent (silent, or hanging up at once)
    long delayMs = 0;   // before the answer
    std::string frame;  // the bytes that go out, whole
    // Where the frame is cut into pieces, and the pause after each cut.
    std::vector<std::pair<size_t, long>> cuts;
    bool hangUp = false;  // hang up once this answer is out (or instead of it)
};

class CAnswerRules {
public:
    explicit CAnswerRules(const Options& options);

    // The plan for the next command received.
    AnswerPlan Next(const std::string& command);

    long Answered() const { return m_answered; }

private:
    std::string Frame(const std::string& command) const;
    std::vector<std::pair<size_t, long>> Cuts(size_t size);

    const Options& m_options;
    long m_answered = 0;
    std::mt19937 m_random;
};

}  // namespace vorn::sim
