// What vorn-cmd is asked to do: its command line, and the command lines it
// reads from standard input.
#pragma once

#include <string>
#include <vector>

#include "vorn/text.h"

namespace vorn::cmd {

struct Invocation {
    enum Action { kRun, kHelp, kVersion, kBadUsage };
    Action action = kRun;
    std::string error;  // what is wrong, for kBadUsage
    bool fixed = false;
    int port = 0;
    std::vector<CString> commands;  // none: they come from standard input
};

// The arguments after the program's name: options (--fixed, --help,
// --version; -- ends them), the port number, the commands. A command longer
// than a frame holds is bad usage, so that nothing is sent.
Invocation ParseCommandLine(const std::vector<std::string>& args);

// The next non-empty line from `nextChar` (a getchar that gives EOF at the
// end), without its line break or a carriage return before it. False at the
// end of input with no line left.
template <typename NextChar>
bool NextCommandLine(NextChar nextChar, std::string& line) {
    for (;;) {
        line.clear();
        int c = 0;
        while ((c = nextChar()) != EOF && c != '\n') {
            line += static_cast<char>(c);
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            return true;
        }
        if (c == EOF) {
            return false;
        }
    }
}

}  // namespace vorn::cmd
