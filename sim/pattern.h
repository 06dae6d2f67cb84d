// SPDX-License-Identifier: MIT
// The answer texts of --length-answers: a command "LEN n seed" is answered
// with n printable bytes that depend only on n and seed, so that the far side
// can check every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::sim {

inline std::string PatternText(std::size_t length, uint32_t seed) {
    std::string text;
    uint32_t state = seed * 2654435761u + 1u;
    for (std::size_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        text += static_cast<char>(0x20 + state % 95);
    }
    return text;
}

}  // namespace vorn::sim
