// SPDX-License-Identifier: MIT
// The terminal's state on POSIX, shared with the signal handlers that give
// it back: its settings as found and in one-key mode, and the colours the
// program has set. Every way out (exit, a signal, Ctrl-Z) leaves the terminal
// as found; fg takes one-key mode and the colours again.
#pragma once

#include <termios.h>

#include <string>

namespace vorn::app::terminal {

constexpr char kResetColours[] = "\x1b[0m";

// Keeps the keyboard's settings as found, and one-key mode beside them (no
// echo, no line editing, signal keys kept), and installs the handlers.
void Keep(const termios& found);
// Puts the keyboard in one-key mode until Leave(); once is enough.
void EnterKeyMode();
// The colour now in force (a Win32 attribute), or that the colours were touched.
void ColourSet(unsigned attribute);
void ColoursTouched();
bool ColourInForce();
// The first row below everything the program has placed on a screen it
// cleared (0-based), so that every way out leaves the cursor there and the
// shell's next lines do not overwrite it; -1 while the screen is not ours.
void RowsUsed(int nextRow);
// True once after the program was resumed or the terminal changed its size.
bool TakeRedraw();
// The terminal as found: its settings and its own colours. For good at the
// end (`forGood`), or until fg.
void Leave(bool forGood);

// ESC [ 0 ; fg ; bg m for a Win32 attribute.
std::string ColourSequence(unsigned attribute);

}  // namespace vorn::app::terminal
