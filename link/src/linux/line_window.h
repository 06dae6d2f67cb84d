// SPDX-License-Identifier: MIT
// How long a Linux serial line may hold back bytes that follow an answer.
#pragma once

#include <cstdint>

namespace vorn {

// A USB serial adapter's latency timer, in ms, as its driver shows it
// under SysfsRoot() (ftdi_sio does) for the character device major:minor;
// 0 where there is none or it makes no sense.
uint32_t LatencyTimerMs(unsigned major, unsigned minor);

// Whether a character device of this major number is a pseudo-terminal's
// far end (Unix 98 ptys, majors 136 to 143).
bool IsPseudoTerminalMajor(unsigned major);

// The window: what any line adds (the system handing bytes over, the far
// end being scheduled), and on a real line twenty characters at its rate
// and the adapter's latency timer besides.
uint32_t SerialTailWindowUs(bool pseudoTerminal, uint32_t baud, uint32_t latencyMs);

}  // namespace vorn
