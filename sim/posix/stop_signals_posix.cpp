// SPDX-License-Identifier: MIT
#include "posix/stop_signals.h"

#include <poll.h>

namespace vorn::sim {
namespace {

// Turns SIGINT, SIGTERM and SIGHUP into one flag that waits can check. HoldStopSignals comes
// first: it installs the handler, blocks the signals and returns the mask that PauseUnlessStopped
// passes to ppoll, where a held signal gets delivered. The flag is never cleared, so after one
// stop each later pause returns false at once.
volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop signal that came while the emulator was busy stays pending while
// it is held back; a wait that finds a descriptor ready at once returns
// without letting it through, so under a flood it would never come. It is
// taken here instead.
void TakePendingStopSignal() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) {
        return;
    }
    for (const int signal : kStopSignals) {
        if (sigismember(&pending, signal) == 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            const timespec now{0, 0};
            if (::sigtimedwait(&one, nullptr, &now) == signal) {
                g_stopSignal = signal;
            }
            return;
        }
    }
}

}  // namespace

bool StopRequested() {
    if (g_stopSignal == 0) {
        TakePendingStopSignal();
    }
    return g_stopSignal != 0;
}

timespec Timeout(long milliseconds) {
    return timespec{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
}

sigset_t HoldStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : kStopSignals) {
        sigaddset(&stopSignals, signal);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t waitMask;
    ::sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    ::signal(SIGPIPE, SIG_IGN);
    return waitMask;
}

bool PauseUnlessStopped(long milliseconds, const sigset_t& waitMask) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1000000L;
    // Keeps tv_nsec below one second: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried to
    // 12.2 s.
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    // Measures the time left anew each round, since ppoll may return early.
    while (!StopRequested()) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long left =
            (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0) {
            return true;
        }
        const timespec limit = Timeout(left);
        ::ppoll(nullptr, 0, &limit, &waitMask);
    }
    return false;
}

std::string StopSignalReason() {
    return !StopRequested() ? std::string()
                            : "signal " + std::to_string(static_cast<int>(g_stopSignal));
}

}  // namespace vorn::sim
