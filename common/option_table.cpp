// SPDX-License-Identifier: MIT
#include "option_table.h"

#include <algorithm>

namespace vorn {

// ParseOptions compares this by content, so the leading control byte is what keeps it apart from a
// worded usage error. The hex escape ends at the s; a word starting with a to f would be swallowed
// into it.
const char kStopParsing[] = "\x01stop";
const char kHelpText[] = "this text";
const char kVersionText[] = "the version";

// The search starts after the first dash and needs one character that is no digit: "-h" and "--"
// are options, "-" and "-5" are operands, and "-1.5" is an option because of its dot.
bool IsOption(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-' &&
           argument.find_first_not_of("0123456789", 1) != std::string::npos;
}

namespace {

// The label of an option as --help and usage lines write it.
std::string Label(const ProgramOption& option) {
    std::string label = *option.shortName ? std::string(option.shortName) + ", " : "";
    label += option.name;
    if (option.value == ProgramOption::kValue) {
        label += std::string(" ") + option.valueName;
    } else if (option.value == ProgramOption::kAttachedValue) {
        label += std::string("[=") + option.valueName + "]";
    }
    return label;
}

// The first match in table order wins. `value` is written only when `hasValue` comes back true,
// and "--timeout=" counts as having a value, an empty one. The short name matches only alone, so
// "-h=1" finds nothing.
const ProgramOption* Find(const OptionTable& table, const std::string& arg, std::string& value,
                          bool& hasValue) {
    for (const ProgramOption& option : table) {
        if (arg == option.name || (*option.shortName && arg == option.shortName)) {
            hasValue = false;
            return &option;
        }
        // With the "=" included in the prefix, "--timeouts=5" cannot pass for "--timeout".
        const std::string withValue = std::string(option.name) + "=";
        if (arg.rfind(withValue, 0) == 0) {
            hasValue = true;
            value = arg.substr(withValue.size());
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

std::string OptionHelp(const OptionTable& table, size_t labelWidth, size_t gap) {
    constexpr size_t kLineWidth = 79;
    const size_t kLabelWidth = labelWidth;
    std::string text;
    for (const ProgramOption& option : table) {
        const std::string label = Label(option);
        const std::string help = option.help;
        // Only the first line has to fit beside the label; later ones start at the text column
        // anyway.
        const size_t firstLine = help.find('\n') == std::string::npos ? help.size() : help.find('\n');
        // A label wider than its column has its text `gap` after it, or on
        // the next line where that would run past the line's width.
        std::string line = "  " + label;
        // With the defaults, "--timeout MS" is 12 wide and 12 + 1 fits in 15, so 3 spaces follow
        // it.
        if (label.size() + gap <= kLabelWidth) {
            line += std::string(kLabelWidth - label.size(), ' ');
        } else if (2 + label.size() + gap + firstLine <= kLineWidth) {
            line += std::string(gap, ' ');
        } else {
            line += "\n" + std::string(kLabelWidth + 2, ' ');
        }
        for (const char c : help) {
            line += c;
            if (c == '\n') {
                line += std::string(kLabelWidth + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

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
        } else if (option->value == ProgramOption::kNoValue && hasValue) {
            return std::string(option->name) + " takes no value";
        } else if (option->id == ProgramOption::kEndOfOptions) {
            // Reached only if the table lists an entry with this id; without one, "--" is an
            // unknown option.
            optionsEnded = true;
        } else {
            // The next word is taken whatever it looks like, even with a leading dash, and the
            // increment keeps it from being read again as an operand.
            if (!hasValue && option->value == ProgramOption::kValue && i + 1 < args.size()) {
                value = args[++i];
                hasValue = true;
            }
            // The pointer is to a local of this round, so a handler must copy the value to keep
            // it.
            error = onOption(*option, hasValue ? &value : nullptr);
        }
        // Tested before the general check, which would otherwise return the marker as a usage
        // error.
        if (error == kStopParsing) {
            return "";
        }
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

}  // namespace vorn
