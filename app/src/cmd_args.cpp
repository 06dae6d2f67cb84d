// SPDX-License-Identifier: MIT
#include "cmd_args.h"

#include "port_argument.h"
#include "vorn/serio.h"

namespace vorn::cmd {
namespace {

Invocation BadUsage(const std::string& error) {
    Invocation invocation;
    invocation.action = Invocation::kBadUsage;
    invocation.error = error;
    return invocation;
}

// A whole number of milliseconds from `least` to `most`, or -1.
long Milliseconds(const std::string& text, long least, long most) {
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const long value = std::stol(text);
    return value >= least && value <= most ? value : -1;
}

// The value of OPTION MS or OPTION=MS at args[i] (stepping past a separate
// value) into `target`; "" or what is wrong.
std::string MillisecondsOption(const std::string& option, const std::vector<std::string>& args,
                               size_t& i, long least, long most, long& target) {
    const std::string& arg = args[i];
    const bool inlineValue = arg.size() > option.size();
    if (!inlineValue && i + 1 >= args.size()) {
        return option + " needs a number of milliseconds";
    }
    const std::string value = inlineValue ? arg.substr(option.size() + 1) : args[++i];
    target = Milliseconds(value, least, most);
    if (target < 0) {
        return option + " needs a whole number of milliseconds from " + std::to_string(least) +
               " to " + std::to_string(most) + ", not '" + value + "'";
    }
    return "";
}

bool IsOptionWithValue(const std::string& arg, const std::string& option) {
    return arg == option || arg.rfind(option + "=", 0) == 0;
}

// Why the command cannot go out as one frame, or "".
std::string Unsendable(const std::string& bytes) {
    const CVORNSerio::ECommandFit fit = CVORNSerio::FitOfCommand(bytes);
    if (fit == CVORNSerio::kCommandTooLong) {
        return "is " + std::to_string(bytes.size()) + " bytes long, at most " +
               std::to_string(CVORNSerio::kMaxCommandLength) + " fit a frame";
    }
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
    Invocation invocation;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || !vorn::app::IsOption(arg)) {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--fixed") {
            invocation.fixed = true;
        } else if (arg == "--list" || arg == "--find") {
            invocation.action = arg == "--list" ? Invocation::kList : Invocation::kFind;
        } else if (arg == "--trace") {
            invocation.trace = true;
            invocation.tracePath.clear();
        } else if (arg.rfind("--trace=", 0) == 0) {
            invocation.trace = true;
            invocation.tracePath = arg.substr(8);
            if (invocation.tracePath.empty()) {
                return BadUsage("--trace= needs a file name");
            }
        } else if (IsOptionWithValue(arg, "--timeout")) {
            const std::string error = MillisecondsOption("--timeout", args, i, 1, kLongestTimeoutMs,
                                                         invocation.quietBudgetMs);
            if (!error.empty()) {
                return BadUsage(error);
            }
        } else if (IsOptionWithValue(arg, "--tail-wait")) {
            const std::string error = MillisecondsOption(
                "--tail-wait", args, i, 0, CVORNSerio::kMaxTailWaitMs, invocation.tailWaitMs);
            if (!error.empty()) {
                return BadUsage(error);
            }
        } else if (arg == "-h" || arg == "--help") {
            invocation.action = Invocation::kHelp;
            return invocation;
        } else if (arg == "-V" || arg == "--version") {
            invocation.action = Invocation::kVersion;
            return invocation;
        } else {
            return BadUsage("unknown option " + arg);
        }
    }
    if (invocation.action == Invocation::kList || invocation.action == Invocation::kFind) {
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
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace vorn::cmd
