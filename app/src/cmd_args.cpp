#include "cmd_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vorn/serio.h"

namespace vorn::cmd {
namespace {

bool ParsePort(const std::string& text, int& port) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start || *end != '\0' || end != start + text.size() || errno != 0 ||
        value < INT_MIN || value > INT_MAX) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

Invocation BadUsage(const std::string& error) {
    Invocation invocation;
    invocation.action = Invocation::kBadUsage;
    invocation.error = error;
    return invocation;
}

}  // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args) {
    Invocation invocation;
    size_t next = 0;
    for (; next < args.size() && args[next].rfind("--", 0) == 0; ++next) {
        const std::string& option = args[next];
        if (option == "--") {
            ++next;
            break;
        }
        if (option == "--fixed") {
            invocation.fixed = true;
        } else if (option == "--help") {
            invocation.action = Invocation::kHelp;
            return invocation;
        } else if (option == "--version") {
            invocation.action = Invocation::kVersion;
            return invocation;
        } else {
            return BadUsage("unknown option " + option);
        }
    }
    if (next >= args.size()) {
        return BadUsage("say which port (the number n of COMn)");
    }
    if (!ParsePort(args[next], invocation.port)) {
        return BadUsage("PORT must be a whole number, not '" + args[next] + "'");
    }
    for (size_t i = next + 1; i < args.size(); ++i) {
        invocation.commands.push_back(vorn::FromAnsiBytes(args[i].data(), args[i].size()));
        const size_t bytes = vorn::ToAnsiBytes(invocation.commands.back()).size();
        if (bytes > static_cast<size_t>(CVORNSerio::kMaxCommandLength)) {
            return BadUsage("command " + std::to_string(invocation.commands.size()) + " is " +
                            std::to_string(bytes) + " bytes long, at most " +
                            std::to_string(CVORNSerio::kMaxCommandLength) +
                            " fit a frame; nothing was sent");
        }
    }
    return invocation;
}

}  // namespace vorn::cmd
