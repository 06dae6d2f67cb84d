// SPDX-License-Identifier: MIT
// The hub's log: one line an event on standard error, "vorn-hub: ...".
// Lines are queued and written by a thread of their own, so that a
// standard error nobody reads never stops the hub: past the queue's bound
// lines are dropped, and how many is told once the writing goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace vorn::hub {

// Safe from any thread; never blocks on standard error.
void LogLine(const std::string& text);
// Where the lines go from now on, in place of standard error: a service's
// log file, which stays open to the end.
void LogTo(std::FILE* file);
// Waits up to `wait` for the lines queued to be written; false when they
// could not be (standard error blocks), and the program should then end
// without touching standard error again (std::_Exit).
bool FlushLog(std::chrono::milliseconds wait);

// The bounds: lines waiting, and the longest line kept whole.
constexpr size_t kMostLogLinesWaiting = 1024;
constexpr size_t kLongestLogLine = 2048;

}  // namespace vorn::hub
