// SPDX-License-Identifier: MIT
// What vorn-cmd is asked to do: its command line, and the command lines it
// reads from standard input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "option_ranges.h"

#include "vorn/text.h"

namespace vorn::cmd {

struct Invocation {
    enum Action { kRun, kList, kFind, kHelp, kVersion, kBadUsage };
    Action action = kRun;
    std::string error;  // what is wrong, for kBadUsage
    bool fixed = false;
    bool trace = false;
    std::string tracePath;              // "" for standard error
    long quietBudgetMs = 0;             // of the fast mode; 0 for the link's own
    long tailWaitMs = 0;                // how late a device's tails may come; 0 for none
    CString port;                       // the name Open takes
    std::vector<std::string> commands;  // as bytes, sent as they are; none: from standard input
};

// How long --find waits for each port's answer unless --timeout says.
constexpr long kFindTimeoutMs = 300;

using vorn::kLongestTimeoutMs;
using vorn::kShortestTimeoutMs;

// The arguments after the program's name, as GNU tools take them: options
// (--fixed, --timeout MS, --tail-wait MS, --trace[=FILE], -h or --help, -V or --version)
// wherever they stand up to "--",
// after which everything is a port or a command; the port (a number n for
// COMn, a port name or a device path) first of the rest, then the commands. A command that could
// not go out as one frame (too long, a line break, STX, ETX or NUL) is bad usage, so that nothing
// is sent.
Invocation ParseCommandLine(const std::vector<std::string>& args);

// Bytes of a line from standard input kept at the most: one more than a
// frame holds, so that a longer line is still refused as too long.
constexpr std::size_t kMostLineBytes = 254;

// The next non-empty line from `nextChar` (a getchar that gives EOF at the
// end), without its line break or a carriage return before it; of a longer
// line the first kMostLineBytes bytes, the rest discarded up to its line
// break. False at the end of input with no line left.
template <typename NextChar>
bool NextCommandLine(NextChar nextChar, std::string& line) {
    for (;;) {
        line.clear();
        bool cut = false;
        int c = 0;
        while ((c = nextChar()) != EOF && c != '\n') {
            if (line.size() < kMostLineBytes + 1) {
                line += static_cast<char>(c);
            } else {
                cut = true;
            }
        }
        // One byte more than kept tells a carriage return at the end from text.
        if (!line.empty() && line.back() == '\r' && !cut) {
            line.pop_back();
        }
        if (line.size() > kMostLineBytes) {
            line.resize(kMostLineBytes);
        }
        if (!line.empty()) {
            return true;
        }
        if (c == EOF) {
            return false;
        }
    }
}

// The first byte of a command line that is a control other than tab, or
// npos: such a line is no command (a binary file piped in by mistake).
std::size_t ControlByteAt(const std::string& line);

}  // namespace vorn::cmd
