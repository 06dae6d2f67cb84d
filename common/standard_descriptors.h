// SPDX-License-Identifier: MIT
// A program's standard descriptors, made valid before anything else is
// opened: one that was closed (`prog >&-`) would otherwise become the next
// file opened, a serial port say, and the program's output would go there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vorn {

inline void KeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            // Opened on the lowest free descriptor, which is this one.
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
}

}  // namespace vorn
