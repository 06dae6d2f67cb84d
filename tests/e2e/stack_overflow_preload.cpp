// SPDX-License-Identifier: MIT
// Loaded into the demo with LD_PRELOAD: its first wait for a key overflows
// the stack, as a runaway recursion would, so that a test can see the
// terminal given back even then.
#include <dlfcn.h>
#include <poll.h>

namespace {

int Deeper(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return Deeper(depth + 1) + frame[0];
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    if (count == 1 && fds[0].fd == 0 && timeout < 0) {
        return Deeper(0);
    }
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const Poll real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    return real(fds, count, timeout);
}
