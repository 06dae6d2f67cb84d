// SPDX-License-Identifier: MIT
#include "program_options.h"

#include <algorithm>

#include "port_argument.h"

namespace vorn::app {

// What a handler returns to end ParseOptions early with success. It is compared by content, and
// the leading control byte keeps it apart from a readable error message. The hex escape ends at
// the s, which is no hex digit.
const char kStopParsing[] = "\x01stop";

namespace {

constexpr char kHelpText[] = "this text";
constexpr char kVersionText[] = "the version";

// The label of an option as --help and usage lines write it.
std::string Label(const ProgramOption& option) {
    // An option without a short name has "" there, not null, since the first character is read
    // unchecked. The results look like "-h, --help", "--timeout MS" and "--trace[=FILE]".
    std::string label = *option.shortName ? std::string(option.shortName) + ", " : "";
    label += option.name;
    if (option.value == ProgramOption::kValue) {
        label += std::string(" ") + option.valueName;
    } else if (option.value == ProgramOption::kAttachedValue) {
        label += std::string("[=") + option.valueName + "]";
    }
    return label;
}

// Returns a pointer into `table`, or nullptr when nothing matches. `value` is set only when the
// text came after an equals sign, so "--timeout=" counts as having a value, an empty one.
const ProgramOption* Find(const OptionTable& table, const std::string& arg, std::string& value,
                          bool& hasValue) {
    for (const ProgramOption& option : table) {
        if (arg == option.name || (*option.shortName && arg == option.shortName)) {
            hasValue = false;
            return &option;
        }
        const std::string withValue = std::string(option.name) + "=";
        // rfind from position 0 is a plain prefix test: "--timeout=500" gives "500". An option
        // that takes no value is not matched this way, so "--list=x" ends up as unknown.
        if (option.value != ProgramOption::kNoValue && arg.rfind(withValue, 0) == 0) {
            hasValue = true;
            value = arg.substr(withValue.size());
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

const OptionTable& CmdOptions() {
    // Built at the first call and kept until the program ends, so references to the table and
    // pointers to its entries stay valid.
    static const OptionTable table{
        {ProgramOption::kFixed, "--fixed", "", ProgramOption::kNoValue, "",
         "wait for answers on the controller's fixed schedule (100 ms\n"
         "pauses) instead of returning as soon as an answer is complete"},
        {ProgramOption::kTimeout, "--timeout", "", ProgramOption::kValue, "MS",
         "give up on an answer after MS milliseconds with nothing\n"
         "arriving (default 5100; --fixed keeps its 50 x 100 ms)"},
        {ProgramOption::kTailWait, "--tail-wait", "", ProgramOption::kValue, "MS",
         "for a device that sends more after an answer (a line end,\n"
         "the frame again) up to MS milliseconds later: wait that long\n"
         "after each answer before the next command (0 to 5100; bytes\n"
         "that follow an answer within a few milliseconds are dropped\n"
         "without it)"},
        {ProgramOption::kTrace, "--trace", "", ProgramOption::kAttachedValue, "FILE",
         "write every byte sent and received, with its time, to\n"
         "standard error or FILE"},
        {ProgramOption::kList, "--list", "", ProgramOption::kNoValue, "",
         "the machine's serial ports, one a line (to a pipe: name, device,\n"
         "driver, USB vendor:product, serial number, product, by tabs)"},
        {ProgramOption::kFind, "--find", "", ProgramOption::kNoValue, "",
         "send VR (the bytes 02 56 52 03) to every listed port that is\n"
         "free, up to 128 at once, and print the ports that answer with\n"
         "their answers (wait: --timeout, default 300 ms). It sends to devices\n"
         "that may be no controller; it never opens the system console,\n"
         "and a port another program holds is refused before any byte\n"
         "goes out. Exit 0 when a controller answered, 1 when none did"},
        {ProgramOption::kHelp, "--help", "-h", ProgramOption::kNoValue, "", kHelpText},
        {ProgramOption::kVersion, "--version", "-V", ProgramOption::kNoValue, "", kVersionText},
        {ProgramOption::kEndOfOptions, "--", "", ProgramOption::kNoValue, "",
         "what follows is the port and commands, even if it begins with -"},
    };
    return table;
}

const OptionTable& DemoOptions() {
    static const OptionTable table{
        {ProgramOption::kTrace, "--trace", "", ProgramOption::kAttachedValue, "FILE",
         "write every byte sent and received, with its time, to FILE,\n"
         "or to standard error where that is not the terminal"},
        {ProgramOption::kHelp, "--help", "-h", ProgramOption::kNoValue, "", kHelpText},
        {ProgramOption::kVersion, "--version", "-V", ProgramOption::kNoValue, "", kVersionText},
        {ProgramOption::kEndOfOptions, "--", "", ProgramOption::kNoValue, "",
         "what follows is the port, even if it begins with -"},
    };
    return table;
}

std::string OptionHelp(const OptionTable& table) {
    constexpr size_t kLabelWidth = 15;
    std::string text;
    for (const ProgramOption& option : table) {
        const std::string label = Label(option);
        // Pads the label to 15 columns: "-h, --help" has 10 characters and gets 5 spaces. The min
        // keeps the unsigned subtraction from wrapping and leaves at least one space after a
        // longer label.
        std::string line =
            "  " + label + std::string(kLabelWidth - std::min(kLabelWidth - 1, label.size()), ' ');
        for (const char c : std::string(option.help)) {
            line += c;
            if (c == '\n') {
                // Continuation lines start under the first one: two columns of indent plus the
                // label's width.
                line += std::string(kLabelWidth + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

// Goes through the arguments from left to right and returns the first error, or "" on success.
// Handlers run as it goes, so what they did for earlier arguments stands when a later one fails.
std::string ParseOptions(const std::vector<std::string>& args, const OptionTable& table,
                         const OptionHandler& onOption, const OperandHandler& onOperand) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string error;
        std::string value;
        bool hasValue = false;
        const ProgramOption* option = nullptr;
        if (optionsEnded || !IsOption(arg)) {
            error = onOperand(arg);
        } else if ((option = Find(table, arg, value, hasValue)) == nullptr) {
            return "unknown option " + arg;
        } else if (option->id == ProgramOption::kEndOfOptions) {
            optionsEnded = true;
        } else {
            // Only a kValue option takes the next argument, whatever it looks like: "--timeout
            // --list" makes "--list" the value. A kAttachedValue option leaves it alone, so in
            // "--trace FILE" the second word is an operand.
            if (!hasValue && option->value == ProgramOption::kValue && i + 1 < args.size()) {
                value = args[++i];
                hasValue = true;
            }
            // A null pointer tells the handler that no value was given, even for a kValue option
            // that came last. The string lives only for this round of the loop, so a handler must
            // copy what it keeps.
            error = onOption(*option, hasValue ? &value : nullptr);
        }
        // Tested before the general error check, which would otherwise return the marker as an
        // error text.
        if (error == kStopParsing) {
            return "";
        }
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

}  // namespace vorn::app
