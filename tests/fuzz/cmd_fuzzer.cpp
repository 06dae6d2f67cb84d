// Fuzzes vorn-cmd's readers of outside input: its command line (options,
// port, commands) against a plain reading of the rules, and the command
// lines of standard input: every non-empty line, without its line break and
// a carriage return before it, nothing else and nothing lost.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "cmd_args.h"
#include "vorn/serio.h"

namespace {

using vorn::fuzz::Check;

using vorn::cmd::Invocation;

// Whether `text` is a whole decimal number in the 32-bit range: an optional
// sign after optional white space, then digits only.
bool WholeNumber(const std::string& text, int& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    if (i == digits || i != text.size()) {
        return false;
    }
    errno = 0;
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void CheckCommandLine(const std::vector<std::string>& args) {
    const Invocation got = vorn::cmd::ParseCommandLine(args);
    size_t i = 0;
    bool fixed = false;
    for (; i < args.size() && args[i].size() >= 2 && args[i][0] == '-' && args[i][1] == '-'; ++i) {
        if (args[i] == "--") {
            ++i;
            break;
        }
        if (args[i] == "--help" || args[i] == "--version") {
            Check(got.action == (args[i] == "--help" ? Invocation::kHelp : Invocation::kVersion));
            return;
        }
        if (args[i] != "--fixed") {
            Check(got.action == Invocation::kBadUsage && got.error == "unknown option " + args[i]);
            return;
        }
        fixed = true;
    }
    int port = 0;
    if (i >= args.size() || !WholeNumber(args[i], port)) {
        Check(got.action == Invocation::kBadUsage);
        return;
    }
    for (size_t c = i + 1; c < args.size(); ++c) {
        const size_t bytes =
            vorn::ToAnsiBytes(vorn::FromAnsiBytes(args[c].data(), args[c].size())).size();
        if (bytes > static_cast<size_t>(CVORNSerio::kMaxCommandLength)) {
            Check(got.action == Invocation::kBadUsage);
            return;
        }
    }
    Check(got.action == Invocation::kRun && got.fixed == fixed && got.port == port);
    Check(got.commands.size() == args.size() - i - 1);
    for (size_t c = 0; c < got.commands.size(); ++c) {
        const std::string& arg = args[i + 1 + c];
        Check(got.commands[c] == vorn::FromAnsiBytes(arg.data(), arg.size()));
    }
}

void CheckStandardInput(const std::string& input) {
    std::vector<std::string> expected;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        std::string line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            expected.push_back(line);
        }
        start = end + 1;
    }
    size_t at = 0;
    auto nextChar = [&]() -> int {
        return at < input.size() ? static_cast<unsigned char>(input[at++]) : EOF;
    };
    std::vector<std::string> got;
    std::string line;
    while (vorn::cmd::NextCommandLine(nextChar, line)) {
        got.push_back(line);
        Check(got.size() <= expected.size());
    }
    Check(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        CheckStandardInput(rest);
        return 0;
    }
    // The arguments, apart by NUL bytes as in argv.
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = rest.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(rest.substr(start, end - start));
    }
    args.push_back(rest.substr(start));
    CheckCommandLine(args);
    return 0;
}
