// SPDX-License-Identifier: MIT
#include "log.h"

#include <cstdio>
#include <mutex>

namespace vorn::hub {

void LogLine(const std::string& text) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "vorn-hub: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace vorn::hub
