// SPDX-License-Identifier: MIT
// Fuzzes vorn-cmd's readers of outside input: its command line (options
// anywhere up to --, the port, commands that fit a frame) against a plain
// reading of the rules, and the command lines of standard input: every
// non-empty line, without its line break and a carriage return before it,
// cut to the bytes kept of a long line, nothing else and nothing lost.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "cmd_args.h"
#include "port_argument.h"
#include "vorn/serio.h"

namespace {

using vorn::CString;
using vorn::fuzz::Check;

using vorn::cmd::Invocation;

// A port: a whole number from 0 up names COMn; anything else but nothing
// is a name or path, taken as it is.
bool Port(const std::string& text, CString& name) {
    const size_t sign = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos) {
        if (text[0] == '-' || text.size() - sign > 10 ||
            std::strtoll(text.c_str(), nullptr, 10) > vorn::app::kHighestPort) {
            return false;
        }
        name =
            CString::Formatted(L"COM%d", static_cast<int>(std::strtoll(text.c_str(), nullptr, 10)));
        return true;
    }
    name = vorn::FromAnsiBytes(text.data(), text.size());
    return !text.empty();
}

bool LooksLikeAnOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' &&
           arg.find_first_not_of("0123456789", 1) != std::string::npos;
}

bool Sendable(const std::string& arg) {
    // The bytes go out as they were given.
    return arg.size() <= 253 &&
           arg.find_first_of(std::string("\r\n\x00\x02\x03", 5)) == std::string::npos;
}

void CheckCommandLine(const std::vector<std::string>& args) {
    const Invocation got = vorn::cmd::ParseCommandLine(args);
    std::vector<std::string> operands;
    bool fixed = false;
    bool ended = false;
    long timeout = 0;
    long tailWait = 0;
    std::string trace = "none";
    Invocation::Action mode = Invocation::kRun;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (ended || !LooksLikeAnOption(arg)) {
            operands.push_back(arg);
        } else if (arg == "--") {
            ended = true;
        } else if (arg == "--fixed") {
            fixed = true;
        } else if (arg == "--list" || arg == "--find") {
            mode = arg == "--list" ? Invocation::kList : Invocation::kFind;
        } else if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
            trace = arg == "--trace" ? "" : arg.substr(8);
            if (arg != "--trace" && trace.empty()) {
                Check(got.action == Invocation::kBadUsage);
                return;
            }
        } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0 || arg == "--tail-wait" ||
                   arg.rfind("--tail-wait=", 0) == 0) {
            // OPTION MS or OPTION=MS, a whole number of milliseconds in range.
            const bool isTimeout = arg.rfind("--timeout", 0) == 0;
            const std::string name = isTimeout ? "--timeout" : "--tail-wait";
            std::string value;
            if (arg == name) {
                if (i + 1 == args.size()) {
                    Check(got.action == Invocation::kBadUsage);
                    return;
                }
                value = args[++i];
            } else {
                value = arg.substr(name.size() + 1);
            }
            const bool digits = !value.empty() && value.size() <= 7 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            const long ms = digits ? std::strtol(value.c_str(), nullptr, 10) : -1;
            const long least = isTimeout ? vorn::cmd::kShortestTimeoutMs : 0;
            const long most = isTimeout ? vorn::cmd::kLongestTimeoutMs : CVORNSerio::kMaxTailWaitMs;
            if (ms < least || ms > most) {
                Check(got.action == Invocation::kBadUsage);
                return;
            }
            (isTimeout ? timeout : tailWait) = ms;
        } else if (arg == "-h" || arg == "--help") {
            Check(got.action == Invocation::kHelp);
            return;
        } else if (arg == "-V" || arg == "--version") {
            Check(got.action == Invocation::kVersion);
            return;
        } else {
            // A switch given a value says so; anything else is unknown.
            const std::string bare = arg.substr(0, arg.find('='));
            const bool switchWithValue =
                arg.find('=') != std::string::npos &&
                (bare == "--fixed" || bare == "--list" || bare == "--find" || bare == "--help" ||
                 bare == "--version" || bare == "--");
            Check(got.action == Invocation::kBadUsage &&
                  got.error == (switchWithValue ? bare + " takes no value" : "unknown option " + arg));
            return;
        }
    }
    if (mode != Invocation::kRun) {
        // The ports' list and the search take no operand, nor --fixed.
        Check(got.action == (operands.empty() && !fixed ? mode : Invocation::kBadUsage));
        return;
    }
    CString port;
    if (operands.empty() || !Port(operands[0], port)) {
        Check(got.action == Invocation::kBadUsage);
        return;
    }
    for (size_t c = 1; c < operands.size(); ++c) {
        if (!Sendable(operands[c])) {
            Check(got.action == Invocation::kBadUsage);
            return;
        }
    }
    Check(got.action == Invocation::kRun && got.fixed == fixed && got.port == port);
    Check(got.quietBudgetMs == timeout && got.tailWaitMs == tailWait &&
          got.trace == (trace != "none"));
    Check(!got.trace || got.tracePath == trace);
    Check(got.commands.size() == operands.size() - 1);
    for (size_t c = 0; c < got.commands.size(); ++c) {
        const std::string& arg = operands[c + 1];
        Check(got.commands[c] == arg);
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
        // Of a long line, its first bytes only; a carriage return at the end
        // of one that was kept whole is no text.
        const bool whole = line.size() <= vorn::cmd::kMostLineBytes + 1;
        if (whole && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        line = line.substr(0, vorn::cmd::kMostLineBytes);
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
