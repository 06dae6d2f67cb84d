// SPDX-License-Identifier: MIT
// What vorn-sim is told on its command line: one table of flags drives both
// the parsing and --help.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorn::sim {

struct Options {
    // Where it listens; which of these a build takes is its transport's matter.
    std::string linkPath;  // POSIX: the link to the pseudo-terminal
    long comPort = -1;     // Win32: the COM port to answer on
    // Either platform: a TCP port to listen on instead (0: any free one),
    // at a loopback address unless told otherwise.
    std::string listenHost = "127.0.0.1";
    std::string listenPort;
    bool rfc2217 = false;      // speak Telnet with the COM port option there
    long idleLimitMs = 10000;  // a listener's client that sends nothing this long yields
    std::string logPath;
    // What the log takes in all, whatever the clients: a client that
    // connects again and again, or floods, cannot fill the disk.
    long logLimitBytes = 64L * 1024 * 1024;
    std::map<std::string, std::string> answers{
        {"VR", "VORN LC-4 V2.10"},
        {"LC A 0", "LC A 0 OK"},
        {"IY A 200", "IY A 200 OK"},
        {"LC A 1", "LC A 1 OK"},
    };
    std::string defaultAnswer = "ERR";
    bool silent = false;
    long delayMs = 0;
    long splitPieces = 1;
    long splitPauseMs = 150;
    long splitRandomSeed = -1;
    bool badFirstByte = false;
    bool noEtx = false;
    bool tooLong = false;
    bool doubleFrames = false;
    long hangupAfter = -1;
    bool hangupMidAnswer = false;
    bool lengthAnswers = false;
};

// The kind of line an emulator answers on; a build has one (BuildLine()).
enum class Line { kAny, kPseudoTerminal, kComPort };
Line BuildLine();

// One flag: its name without the dashes, the name of its value ("" for a
// flag without one), the help text, whether it says where the emulator
// listens, the line it belongs to, and what it does to the options. A setter
// returns an error message, or "" when the value was good.
struct Flag {
    std::string name;
    std::string value;
    std::string help;
    bool where = false;
    Line line = Line::kAny;
    std::function<std::string(Options&, const std::string&)> apply;
};

// Every flag this build takes, in the order --help lists them.
std::vector<Flag> AllFlags();

// A whole number from `minimum` to `maximum` into `target`; the error names
// the flag and both limits.
std::string ParseNumber(const std::string& flag, const std::string& text, long minimum,
                        long maximum, long& target);

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::kRun;
    Options options;
    std::string error;
};

ParseResult Parse(const std::vector<std::string>& args);

// The --help text.
std::string Usage();

}  // namespace vorn::sim
