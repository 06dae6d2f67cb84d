// SPDX-License-Identifier: MIT
// What the emulator's Windows lines share: the stop event that Ctrl-C,
// Ctrl-Break and closing the console set, and the system's error texts.
#pragma once

#include <windows.h>

#include <string>

namespace vorn::sim {

// Makes Ctrl-C, Ctrl-Break and closing the console set the stop event.
void WatchStopEvents();
// The event a wait also waits for, to end at a request to stop.
HANDLE StopEvent();
bool StopRequested();
// Waits `milliseconds` unless asked to stop; false when asked.
bool PauseUnlessStopped(long milliseconds);
// What asked the emulator to stop, "" while nothing did.
std::string StopEventReason();
// The system's text for an error number.
std::string Describe(DWORD error);

}  // namespace vorn::sim
