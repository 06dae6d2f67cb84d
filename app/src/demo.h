// The demo program: port selection, the conversation with the controller and the menu.
#pragma once

#include "console.h"
#include "vorn/serio.h"
#include "vorn/vornio.h"

namespace vorn::app {

// Reads the port number as a decimal integer the way scanf's "%d" does:
// white space, empty lines included, is skipped; no number leaves
// `fallback`; a number beyond the 32-bit range is clamped to it. Whatever
// follows the number on its line is consumed and never used.
// How much of the port prompt's line is read before it counts as no number.
constexpr long kMostPromptBytes = 4096;

int ReadPortNumber(CConsole& console, int fallback);

// The conversation: the initial command, then the menu until q or end of input.
void RunConversation(CVornio& link, CConsole& console, CString& command, CString& answer);

// The whole run after start-up, on `link`. Returns the exit code.
int RunDemo(CConsole& console, CVORNSerio& link);

}  // namespace vorn::app
