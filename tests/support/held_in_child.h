// SPDX-License-Identifier: MIT
// A program that holds something (a port, say) and is then killed: `take`
// runs in a child process, which waits to be killed once it has succeeded.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::test {

// The child's pid once `take` has returned true there; -1 when it failed
// or no child could be made.
template <typename Take>
pid_t HoldInAChild(Take take) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (take() && ::write(ready[1], "x", 1) == 1) {
            ::pause();
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && !held) {
        ::waitpid(child, nullptr, 0);
    }
    return held ? child : -1;
}

// Kills the child with SIGKILL, as a user or the system would, and reaps it.
inline void KillChild(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace vorn::test
