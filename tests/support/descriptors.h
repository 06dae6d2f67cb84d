// SPDX-License-Identifier: MIT
// Counts this process's open file descriptors, to show that none is left behind.
#pragma once

#include <dirent.h>

namespace vorn::test {

inline int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

}  // namespace vorn::test
