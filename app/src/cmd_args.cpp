// SPDX-License-Identifier: MIT
#include "cmd_args.h"

#include "port_argument.h"
#include "program_options.h"
#include "vorn/serio.h"

namespace vorn::cmd {
namespace {

// Turns the arguments of vorn-cmd into one Invocation, or into a usage error, before a port is
// opened. ParseOptions calls back with options and operands: options fill the Invocation directly,
// while operands are only gathered. Once the action is settled, the first operand becomes the port
// and the others become commands, each checked for whether it can go out as one frame. BadUsage
// starts from a fresh Invocation, so nothing parsed before an error travels with it. ControlByteAt
// stands apart and checks a single line of text.
Invocation BadUsage(const std::string& error) {
    Invocation invocation;
    invocation.action = Invocation::kBadUsage;
    invocation.error = error;
    return invocation;
}

// A whole number of milliseconds from `least` to `most`, or -1.
long Milliseconds(const std::string& text, long least, long most) {
    // The digit test refuses what std::stol would accept, such as a sign or leading blanks. At
    // most seven digits keep the value at 9999999 or below, which even a 32-bit long holds, so
    // stol cannot throw for range.
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const long value = std::stol(text);
    return value >= least && value <= most ? value : -1;
}

// The milliseconds an option was given, from `least` to `most`, into
// `target`; "" or what is wrong.
std::string MillisecondsValue(const std::string& option, const std::string* value, long least,
                              long most, long& target) {
    if (value == nullptr) {
        return option + " needs a number of milliseconds";
    }
    // On failure the target is left at -1; ParseCommandLine then returns BadUsage and drops the
    // Invocation that holds it.
    target = Milliseconds(*value, least, most);
    if (target < 0) {
        return option + " needs a whole number of milliseconds from " + std::to_string(least) +
               " to " + std::to_string(most) + ", not '" + *value + "'";
    }
    return "";
}

// Why the command cannot go out as one frame, or "".
std::string Unsendable(const std::string& bytes) {
    const CVORNSerio::ECommandFit fit = CVORNSerio::FitOfCommand(bytes);
    if (fit == CVORNSerio::kCommandTooLong) {
        return "is " + std::to_string(bytes.size()) + " bytes long, at most " +
               std::to_string(CVORNSerio::kMaxCommandLength) + " fit a frame";
    }
    // Tested ahead of the frame bytes, so a command of allowed length with both a line break and
    // an STX is reported for its line break.
    if (bytes.find_first_of("\r\n") != std::string::npos) {
        return "holds a line break";
    }
    if (fit == CVORNSerio::kCommandHoldsFrameByte) {
        return "holds a frame byte (STX, ETX or NUL)";
    }
    return "";
}

}  // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args) {
    using vorn::app::ProgramOption;
    Invocation invocation;
    std::vector<std::string> operands;
    // The returned string steers the parser: "" goes on, kStopParsing ends the parsing early, and
    // other text is the usage error.
    const auto onOption = [&invocation](const ProgramOption& option,
                                        const std::string* value) -> std::string {
        switch (option.id) {
            case vorn::app::kFixed:
                invocation.fixed = true;
                return "";
            case vorn::app::kList:
                // --list and --find write the same field, so the later of the two decides.
                invocation.action = Invocation::kList;
                return "";
            case vorn::app::kFind:
                invocation.action = Invocation::kFind;
                return "";
            case vorn::app::kTrace:
                invocation.trace = true;
                invocation.tracePath = value != nullptr ? *value : "";
                // A bare --trace has no value and leaves tracePath empty, which means standard
                // error. An empty value after "=" would look just the same, so it is refused here.
                return value != nullptr && value->empty() ? "--trace= needs a file name" : "";
            case vorn::app::kTimeout: {
                // No answer comes within a few milliseconds: what looks like
                // one was most likely meant for the port, with the time-out
                // left out.
                const std::string error =
                    MillisecondsValue(option.name, value, kShortestTimeoutMs, kLongestTimeoutMs,
                                      invocation.quietBudgetMs);
                // The hint is for one or two digits only: if 3 is below the range, "--timeout 3"
                // suggests "--timeout MS 3". The test for an empty value is needed because
                // find_first_not_of gives npos for an empty string too.
                if (!error.empty() && value != nullptr && !value->empty() && value->size() <= 2 &&
                    value->find_first_not_of("0123456789") == std::string::npos) {
                    return error + " (to name port " + *value +
                           ", give the time-out first: --timeout MS " + *value + ")";
                }
                return error;
            }
            case vorn::app::kTailWait:
                return MillisecondsValue(option.name, value, 0, CVORNSerio::kMaxTailWaitMs,
                                         invocation.tailWaitMs);
            case ProgramOption::kHelp:
                invocation.action = Invocation::kHelp;
                return vorn::app::kStopParsing;
            case ProgramOption::kVersion:
                invocation.action = Invocation::kVersion;
                return vorn::app::kStopParsing;
            case ProgramOption::kEndOfOptions:
                break;
        }
        return "";
    };
    // Operands are kept for later because an option after them can still change their meaning: in
    // "3 --list" the 3 is refused, not opened.
    const std::string error = vorn::app::ParseOptions(args, vorn::app::CmdOptions(), onOption,
                                                      [&operands](const std::string& operand) {
                                                          operands.push_back(operand);
                                                          return std::string();
                                                      });
    if (!error.empty()) {
        return BadUsage(error);
    }
    // Returned before the operands are looked at, so --help and --version need no port.
    if (invocation.action == Invocation::kHelp || invocation.action == Invocation::kVersion) {
        return invocation;
    }
    if (invocation.action == Invocation::kList || invocation.action == Invocation::kFind) {
        if (invocation.fixed) {
            return BadUsage(
                "--fixed sets how commands wait for their answers; --list and --find "
                "send none of yours");
        }
        if (!operands.empty()) {
            return BadUsage("--list and --find take no port or command, not '" + operands[0] + "'");
        }
        return invocation;
    }
    if (operands.empty()) {
        return BadUsage("say which port (the number n of COMn, a port name or a device path)");
    }
    const std::string portError = vorn::app::PortFromArgument(operands[0], invocation.port);
    if (!portError.empty()) {
        return BadUsage(portError);
    }
    // Operand 0 is the port, so i is also the command's number as the user counts it, from 1. The
    // whole list is checked before returning: a bad third command keeps the first two from being
    // sent.
    for (size_t i = 1; i < operands.size(); ++i) {
        invocation.commands.push_back(operands[i]);
        const std::string why = Unsendable(operands[i]);
        if (!why.empty()) {
            return BadUsage("command " + std::to_string(i) + " " + why + "; nothing was sent");
        }
    }
    return invocation;
}

std::size_t ControlByteAt(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // Where char is signed, a byte such as 0xE4 would be negative and pass for a control below
        // 0x20. As unsigned it is 228, so bytes from 0x80 up are let through.
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace vorn::cmd
