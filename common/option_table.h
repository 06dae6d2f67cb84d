// SPDX-License-Identifier: MIT
// The programs' options: one table a program, which drives the parsing, the
// usage errors and --help (and through --help the bash completion). Options
// stand anywhere up to "--", as GNU tools take them, and a value may come as
// the next word or attached: --timeout 50, --timeout=50.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vorn {

struct ProgramOption {
    // Each program numbers its own options from 1; these three are everyone's.
    static constexpr int kEndOfOptions = -1;
    static constexpr int kHelp = -2;
    static constexpr int kVersion = -3;
    enum Value {
        kNoValue,
        kValue,          // --name VALUE or --name=VALUE
        kAttachedValue,  // --name alone, or --name=VALUE: a value never stands apart
    };
    int id;
    const char* name;       // "--timeout"
    const char* shortName;  // "-h", or "" for none
    Value value;
    const char* valueName;  // "MS", "FILE"; "" for none
    const char* help;       // what --help says of it; each '\n' starts a line of its own
};

using OptionTable = std::vector<ProgramOption>;

// What --help says of --help and --version.
extern const char kHelpText[];
extern const char kVersionText[];

// The lines --help gives the options: each as it is written ("--timeout MS",
// "--trace[=FILE]", "-h, --help") with its text beside it, the texts
// beginning `labelWidth` columns after the indent and at least `gap`
// spaces after their label.
std::string OptionHelp(const OptionTable& table, size_t labelWidth = 15, size_t gap = 1);

// Whether a command-line argument is an option: it begins with a dash and
// is more than a dash or a negative number (a port out of range).
bool IsOption(const std::string& argument);

// What the parser hands on: an option with its value (nullptr for none, and
// for a kValue option whose value is missing), or an operand. A handler
// returns "" to go on, kStopParsing to end the parsing there, or a usage error.
extern const char kStopParsing[];
using OptionHandler = std::function<std::string(const ProgramOption&, const std::string*)>;
using OperandHandler = std::function<std::string(const std::string&)>;

// Reads `args` against `table`: "" once all were read (or a handler stopped
// the parsing), or the first usage error, such as "unknown option --fast".
std::string ParseOptions(const std::vector<std::string>& args, const OptionTable& table,
                         const OptionHandler& onOption, const OperandHandler& onOperand);

}  // namespace vorn
