// SPDX-License-Identifier: MIT
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "option_table.h"
#include "port_path.h"

namespace vorn::sim {
namespace {

// The longest wait any flag may ask for: an hour.
constexpr long kMaxMs = 3600000;

using Apply = std::function<std::string(Options&, const std::string&)>;

// Flags made here carry where = true. Parse counts them and insists on exactly one, and --help
// lists them in a part of their own. The line given decides which builds offer the flag at all,
// since AllFlags drops a flag whose line is neither kAny nor the build's own.
Flag Where(const std::string& name, const std::string& value, const std::string& help, Line line,
           Apply apply) {
    return {name, value, help, true, line, std::move(apply)};
}

Flag Setting(const std::string& name, const std::string& value, const std::string& help,
             Apply apply) {
    return {name, value, help, false, Line::kAny, std::move(apply)};
}

// The empty value name marks the flag as one that takes no value, so the setter ignores its text.
// The pointer to member lets one lambda serve any bool of Options, applied to whichever Options
// object Parse passes in.
Flag Switch(const std::string& name, const std::string& help, bool Options::*member) {
    return Setting(name, "", help, [member](Options& options, const std::string&) {
        options.*member = true;
        return std::string();
    });
}

// The setter runs long after this call has returned, so it captures by copy: the name, the limits
// and the member pointer must not refer to the caller's arguments. A bad number leaves the member
// at its default, because ParseNumber writes only on success.
Flag Number(const std::string& name, const std::string& value, const std::string& help,
            long Options::*member, long minimum, long maximum) {
    return Setting(name, value, help, [=](Options& options, const std::string& text) {
        return ParseNumber(name, text, minimum, maximum, options.*member);
    });
}

// Every flag of every build: where it listens first, then its answers and faults.
std::vector<Flag> FlagTable() {
    return {
        Where("port", "N", "link COMN in the port directory ($VORN_PORT_DIR, else /dev)",
              Line::kPseudoTerminal,
              [](Options& options, const std::string& text) {
                  // The number goes into a local first, so linkPath changes only when it was good.
                  // It also loses its leading zeros on the way: "007" becomes 7 and names COM7.
                  long port = 0;
                  std::string error = ParseNumber("port", text, 0, 2147483647, port);
                  if (error.empty()) {
                      options.linkPath = vorn::PortPath("COM" + std::to_string(port));
                  }
                  return error;
              }),
        Where("link", "PATH",
              "link PATH to the pseudo-terminal (for Wine: $WINEPREFIX/dosdevices/comN)",
              Line::kPseudoTerminal,
              [](Options& options, const std::string& text) {
                  if (text.empty()) {
                      return std::string("--link needs a path");
                  }
                  options.linkPath = text;
                  return std::string();
              }),
        Where("com", "N", "answer on the existing COM port N (one end of a null-modem pair)",
              Line::kComPort,
              [](Options& options, const std::string& text) {
                  return ParseNumber("com", text, 1, 2147483647, options.comPort);
              }),
        Where("listen", "[HOST:]PORT",
              "listen for one client at a time on TCP PORT of HOST (default 127.0.0.1;\n"
              "PORT 0: any free one); the line has no authentication, so any other\n"
              "HOST reaches beyond this computer",
              Line::kAny,
              [](Options& options, const std::string& text) {
                  // The last colon divides host from port, so that the colons inside a bracketed
                  // IPv6 address stay with the host: "[::1]:5000" gives "[::1]" and "5000", and
                  // the brackets then come off to leave "::1". A text without a colon is a port
                  // alone.
                  const size_t colon = text.rfind(':');
                  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
                  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
                      host = host.substr(1, host.size() - 2);
                  }
                  const std::string port =
                      colon == std::string::npos ? text : text.substr(colon + 1);
                  long number = 0;
                  std::string error = ParseNumber("listen", port, 0, 65535, number);
                  // ":5000" and "[]:5000" are refused rather than taken as the default host. A bad
                  // port is reported first, since this check runs only when there is no error yet.
                  if (error.empty() && colon != std::string::npos && host.empty()) {
                      error = "--listen needs a HOST before the ':', not '" + text + "'";
                  }
                  if (error.empty()) {
                      // Written back from the number, so "0080" is stored as "80". Port 0 becomes
                      // "0", which is not empty; that matters because both Parse and main take an
                      // empty listenPort to mean that no listener was asked for.
                      options.listenPort = std::to_string(number);
                      options.listenHost = colon == std::string::npos ? options.listenHost : host;
                  }
                  return error;
              }),
        Switch("rfc2217", "with --listen: speak Telnet with the COM port option (RFC 2217)",
               &Options::rfc2217),
        Setting("answer", "CMD=TEXT",
                "answer CMD with TEXT (repeatable); defaults: VR gives a version,\n"
                "the light commands an acknowledgement, anything else \"ERR\"",
                [](Options& options, const std::string& text) {
                    // Only the first '=' divides, so TEXT may hold more of them: "VR=a=b" answers
                    // VR with "a=b". A command given again, or one that has a default answer,
                    // takes the newest text, and "VR=" sets an empty one.
                    const size_t equals = text.find('=');
                    if (equals == std::string::npos) {
                        return std::string("--answer needs CMD=TEXT");
                    }
                    options.answers[text.substr(0, equals)] = text.substr(equals + 1);
                    return std::string();
                }),
        Switch("length-answers", "answer \"LEN n seed\" with n checkable bytes (for soak tests)",
               &Options::lengthAnswers),
        Setting("log", "FILE", "log the frames to FILE instead of standard error",
                [](Options& options, const std::string& text) {
                    options.logPath = text;
                    return std::string();
                }),
        Number("log-limit", "BYTES",
               "the log takes at most BYTES (default 67108864, 64 MiB), then says so",
               &Options::logLimitBytes, 4096, 2147483647),
        Number("idle-limit", "MS",
               "with --listen: a client silent for MS ms yields to the next (default 10000)",
               &Options::idleLimitMs, 0, kMaxMs),
        Switch("silent", "never answer", &Options::silent),
        Number("delay", "MS", "wait MS milliseconds before each answer", &Options::delayMs, 0,
               kMaxMs),
        Number("split", "N", "send each answer in N pieces ...", &Options::splitPieces, 1, 4096),
        Number("split-pause", "MS", "... with MS milliseconds between them (default 150)",
               &Options::splitPauseMs, 0, kMaxMs),
        Number("split-random", "S", "cut each answer at random (seed S) with pauses of 0-15 ms",
               &Options::splitRandomSeed, 0, 2147483647),
        Switch("bad-first-byte", "begin answers with a line feed instead of STX",
               &Options::badFirstByte),
        Switch("no-etx", "leave out the ETX at the end of answers", &Options::noEtx),
        Switch("too-long", "answer with a text of 600 bytes", &Options::tooLong),
        Switch("double", "send two answer frames at once", &Options::doubleFrames),
        Number("hangup-after", "N", "hang up after answering N commands (0: at the first command)",
               &Options::hangupAfter, 0, 2147483647),
        Switch("hangup-mid-answer", "with --hangup-after: hang up halfway through answer N+1",
               &Options::hangupMidAnswer),
    };
}

// What a flag without its value lacks, in words.
std::string Needed(const std::string& value) {
    if (value == "PATH") {
        return "a path";
    }
    if (value == "FILE") {
        return "a file name";
    }
    if (value == "N" || value == "MS" || value == "S") {
        return "a whole number";
    }
    // Value names without a phrase above are shown as they stand, for example "--answer needs
    // CMD=TEXT".
    return value;
}

}  // namespace

std::string ParseNumber(const std::string& flag, const std::string& text, long minimum,
                        long maximum, long& target) {
    char* end = nullptr;
    // strtol sets errno when the number overflows but never clears it, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test: strtol returns 0 for it and leaves end at the terminator, so
    // it would pass as 0 wherever the minimum allows that. The test of *end refuses trailing
    // characters, as in "12x". Leading blanks and a plus sign are accepted, as strtol skips them.
    if (text.empty() || errno != 0 || *end != '\0' || value < minimum || value > maximum) {
        return "--" + flag + " needs a whole number from " + std::to_string(minimum) + " to " +
               std::to_string(maximum) + ", not '" + text + "'";
    }
    target = value;
    return std::string();
}

// Keeps the table's order, on which both --help and the ids in FlagOptions rest. With a
// pseudo-terminal build, "com" is left out and port, link and listen remain as the flags that say
// where.
std::vector<Flag> AllFlags() {
    std::vector<Flag> flags;
    for (Flag& flag : FlagTable()) {
        if (flag.line == Line::kAny || flag.line == BuildLine()) {
            flags.push_back(std::move(flag));
        }
    }
    return flags;
}

namespace {

// The flags that say where, joined as "--port N | --link PATH" or as
// "--port, --link or --listen".
std::string WhereFlags(const char* separator, bool withValues, const char* last = nullptr) {
    std::vector<std::string> names;
    for (const Flag& flag : AllFlags()) {
        if (flag.where) {
            names.push_back("--" + flag.name +
                            (withValues && !flag.value.empty() ? " " + flag.value : ""));
        }
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The last separator stands only before the final name, so two names read "--com or
            // --listen" with no comma.
            text += (last != nullptr && i + 1 == names.size()) ? last : separator;
        }
        text += names[i];
    }
    return text;
}

}  // namespace

namespace {

// The flags as the programs' option table has them: each flag's id is its
// place in AllFlags() plus one. The names live as long as the program.
struct FlagOptions {
    std::vector<Flag> flags = AllFlags();
    std::vector<std::string> names;
    OptionTable table;
    FlagOptions() {
        // All names are in place before the loop below takes the first c_str(): a vector that
        // grows moves its strings, which can invalidate pointers taken earlier.
        for (const Flag& flag : flags) {
            names.push_back("--" + flag.name);
        }
        for (size_t i = 0; i < flags.size(); ++i) {
            // Ids start at 1 so that flags have positive ones, which Part and Parse turn back into
            // a place with id - 1. Usage picks out the options with negative ids as the standing
            // ones.
            table.push_back({static_cast<int>(i + 1), names[i].c_str(), "",
                             flags[i].value.empty() ? ProgramOption::kNoValue : ProgramOption::kValue,
                             flags[i].value.c_str(), flags[i].help.c_str()});
        }
        table.push_back({ProgramOption::kHelp, "--help", "-h", ProgramOption::kNoValue, "", kHelpText});
        table.push_back(
            {ProgramOption::kVersion, "--version", "-V", ProgramOption::kNoValue, "", kVersionText});
    }
    // The options that say where it listens, or the others.
    OptionTable Part(bool where) const {
        OptionTable part;
        for (const ProgramOption& option : table) {
            // The test for a positive id must come first, since the index made from any other id
            // would lie outside flags.
            if (option.id > 0 && flags[static_cast<size_t>(option.id - 1)].where == where) {
                part.push_back(option);
            }
        }
        return part;
    }
};

const FlagOptions& Flags() {
    // Built once, on first use, and then shared by Parse and Usage, so the strings behind the
    // table stay where they are.
    static const FlagOptions options;
    return options;
}

}  // namespace

ParseResult Parse(const std::vector<std::string>& args) {
    ParseResult result;
    const FlagOptions& known = Flags();
    int whereGiven = 0;
    const auto onOption = [&](const ProgramOption& option, const std::string* value) {
        // Help and version come before the lookup below because their ids are not places in flags.
        if (option.id == ProgramOption::kHelp || option.id == ProgramOption::kVersion) {
            result.outcome =
                option.id == ProgramOption::kHelp ? ParseOutcome::kHelp : ParseOutcome::kVersion;
            return std::string(kStopParsing);
        }
        const Flag& flag = known.flags[static_cast<size_t>(option.id - 1)];
        // A null value means that none was given. An empty one passes and is left to the setter:
        // --link refuses it, while --log takes it and so keeps the log on standard error.
        if (!flag.value.empty() && value == nullptr) {
            return "--" + flag.name + " needs " + Needed(flag.value);
        }
        // Counts each use, not each different flag, so "--port 3 --port 4" is refused just as
        // "--port 3 --link PATH" is.
        whereGiven += flag.where ? 1 : 0;
        return flag.apply(result.options, value != nullptr ? *value : std::string());
    };
    const auto onOperand = [](const std::string& operand) {
        return "unexpected argument " + operand;
    };
    const std::string error = ParseOptions(args, known.table, onOption, onOperand);
    auto fail = [&result](const std::string& why) {
        result.outcome = ParseOutcome::kError;
        result.error = why;
        return result;
    };
    if (!error.empty()) {
        return fail(error);
    }
    // Checked before the flags are counted, so that --help and --version work without one that
    // says where to listen.
    if (result.outcome != ParseOutcome::kRun) {
        return result;
    }
    if (whereGiven == 0) {
        return fail("say where to listen with " + WhereFlags(", ", false, " or "));
    }
    if (whereGiven > 1) {
        return fail("say where to listen once, with " + WhereFlags(", ", false, " or "));
    }
    // Only checked once all arguments are read, since the two flags may come in either order.
    if (result.options.rfc2217 && result.options.listenPort.empty()) {
        return fail("--rfc2217 needs --listen [HOST:]PORT");
    }
    return result;
}

std::string Usage() {
    const std::string where = WhereFlags(" | ", true);
    const FlagOptions& known = Flags();
    OptionTable standing;
    for (const ProgramOption& option : known.table) {
        if (option.id < 0) {
            standing.push_back(option);
        }
    }
    // Parentheses group the choices only when there is more than one, which the '|' that joins
    // them shows.
    return "usage: vorn-sim " +
           (where.find('|') != std::string::npos ? "(" + where + ")" : where) +
           " [options]\n"
           "\n"
           "Stands in for the VORN light controller and answers each command frame\n"
           "(STX text ETX) with one answer frame.\n"
           "\n"
           "Where it listens:\n" +
           OptionHelp(known.Part(true), 19, 2) + "\nAnswers, faults and the log:\n" +
           OptionHelp(known.Part(false), 19, 2) + "\n" + OptionHelp(standing, 19, 2);
}

}  // namespace vorn::sim
