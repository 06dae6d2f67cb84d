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

// Why the command cannot go out as one frame, or "".
std::string Unsendable(const CString& command) {
    const std::string bytes = vorn::ToAnsiBytes(command);
    if (bytes.size() > static_cast<size_t>(CVORNSerio::kMaxCommandLength)) {
        return "is " + std::to_string(bytes.size()) + " bytes long, at most " +
               std::to_string(CVORNSerio::kMaxCommandLength) + " fit a frame";
    }
    if (bytes.find_first_of("\r\n") != std::string::npos) {
        return "holds a line break";
    }
    if (bytes.find_first_of(std::string("\x00\x02\x03", 3)) != std::string::npos) {
        return "holds a frame byte (STX, ETX or NUL)";
    }
    return "";
}

}  // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args) {
    Invocation invocation;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        if (optionsEnded || !vorn::app::IsOption(arg)) {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--fixed") {
            invocation.fixed = true;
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
    if (operands.empty()) {
        return BadUsage("say which port (the number n of COMn, a port name or a device path)");
    }
    const std::string portError = vorn::app::PortFromArgument(operands[0], invocation.port);
    if (!portError.empty()) {
        return BadUsage(portError);
    }
    for (size_t i = 1; i < operands.size(); ++i) {
        invocation.commands.push_back(vorn::FromAnsiBytes(operands[i].data(), operands[i].size()));
        const std::string why = Unsendable(invocation.commands.back());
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
