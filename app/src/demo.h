// SPDX-License-Identifier: MIT
// The demo program: port selection, the conversation with the controller and the menu.
#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "vorn/serio.h"
#include "vorn/trace.h"
#include "vorn/vornio.h"

namespace vorn::app {

// How much of the port prompt's line is read before it counts as no number.
constexpr long kMostPromptBytes = 4096;

// Reads the port number as a decimal integer the way scanf's "%d" does:
// white space, empty lines included, is skipped; no number leaves
// `fallback`; a number beyond the 32-bit range is clamped to it. Whatever
// follows the number on its line is consumed and never used.
int ReadPortNumber(CConsole& console, int fallback);

// The conversation: the initial command, then the menu until q or end of input.
// Link failures go into `trace` too, where there is one.
void RunConversation(CVornio& link, CConsole& console, CString& command, CString& answer,
                     CTraceWriter* trace = nullptr);

// The whole run after start-up, on `link`: on the port given, or on the one
// the operator types at the prompt. Returns the exit code.
int RunDemo(CConsole& console, CVORNSerio& link, const CString* port = nullptr,
            CTraceWriter* trace = nullptr);

// What the demo's command line asks for: [--trace FILE] [PORT], -h/--help,
// -V/--version.
struct DemoInvocation {
    enum Action { kRun, kHelp, kVersion, kBadUsage };
    Action action = kRun;
    std::string error;  // for kBadUsage
    bool hasPort = false;
    CString port;
    bool trace = false;     // --trace[=FILE]
    std::string tracePath;  // "" for standard error, which must not be the screen
};
DemoInvocation ParseDemoCommandLine(const std::vector<std::string>& args);

}  // namespace vorn::app
