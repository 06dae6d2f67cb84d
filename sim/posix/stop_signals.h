// SPDX-License-Identifier: MIT
// The stop signals (SIGINT, SIGTERM, SIGHUP): held back except while the
// emulator waits, so that none is lost between a check and a wait, and
// every wait ends at one.
#pragma once

#include <signal.h>
#include <time.h>

#include <string>

namespace vorn::sim {

// Holds the stop signals back; returns the mask to wait with, which lets them through.
sigset_t HoldStopSignals();
bool StopRequested();
// Waits `milliseconds` unless a stop signal comes; false when one came.
bool PauseUnlessStopped(long milliseconds, const sigset_t& waitMask);
// "signal N", or "" while none came.
std::string StopSignalReason();
// A wait of `milliseconds` as ppoll takes it.
timespec Timeout(long milliseconds);

}  // namespace vorn::sim
