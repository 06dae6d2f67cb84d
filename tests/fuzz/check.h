// SPDX-License-Identifier: MIT
// A property of a fuzz target: when it fails, the line that states it is
// printed and the run stops, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorn::fuzz {

inline void Check(bool holds, int line = __builtin_LINE()) {
    if (!holds) {
        std::fprintf(stderr, "the property at line %d does not hold\n", line);
        std::abort();
    }
}

}  // namespace vorn::fuzz
