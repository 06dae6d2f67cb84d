// SPDX-License-Identifier: MIT
// The options of vorn-cmd and vorn-demo: one table a program, which drives
// the parsing, the usage errors and --help (and through --help the bash
// completion). Options stand anywhere up to "--", as GNU tools take them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vorn::app {

struct ProgramOption {
    enum Id { kEndOfOptions, kHelp, kVersion, kTrace, kFixed, kTimeout, kTailWait, kList, kFind };
    enum Value {
        kNoValue,
        kValue,          // --name VALUE or --name=VALUE
        kAttachedValue,  // --name alone, or --name=VALUE: a value never stands apart
    };
    Id id;
    const char* name;       // "--timeout"
    const char* shortName;  // "-h", or "" for none
    Value value;
    const char* valueName;  // "MS", "FILE"; "" for none
    const char* help;       // what --help says of it; each '\n' starts a line of its own
};

using OptionTable = std::vector<ProgramOption>;

// vorn-cmd's options and vorn-demo's, in the order --help lists them.
const OptionTable& CmdOptions();
const OptionTable& DemoOptions();

// The lines --help gives the options: each as it is written ("--timeout MS",
// "--trace[=FILE]", "-h, --help") with its text beside it.
std::string OptionHelp(const OptionTable& table);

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

}  // namespace vorn::app
