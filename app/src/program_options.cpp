// SPDX-License-Identifier: MIT
#include "program_options.h"

namespace vorn::app {

// Builds the table on the first call and hands out the same object on each later one. The function
// only describes the options: the defaults and ranges in the help texts (5100 ms, 300 ms, 0 to
// 5100) are plain words here, so editing one changes what is printed, not how long anything waits.
const OptionTable& CmdOptions() {
    // Fields are matched by position, with "" holding the place of a short name or value name an
    // option lacks. Adjacent literals join into one help text, so a comma dropped between two
    // string fields merges them and shifts the rest.
    static const OptionTable table{
        {kFixed, "--fixed", "", ProgramOption::kNoValue, "",
         "wait for answers on the controller's fixed schedule (100 ms\n"
         "pauses) instead of returning as soon as an answer is complete"},
        {kTimeout, "--timeout", "", ProgramOption::kValue, "MS",
         "give up on an answer after MS milliseconds with nothing\n"
         "arriving (default 5100; --fixed keeps its 50 x 100 ms)"},
        {kTailWait, "--tail-wait", "", ProgramOption::kValue, "MS",
         "for a device that sends more after an answer (a line end,\n"
         "the frame again) up to MS milliseconds later: wait that long\n"
         "after each answer before the next command (0 to 5100; bytes\n"
         "that follow an answer within a few milliseconds are dropped\n"
         "without it)"},
        {kTrace, "--trace", "", ProgramOption::kAttachedValue, "FILE",
         "write every byte sent and received, with its time, to\n"
         "standard error or FILE"},
        {kList, "--list", "", ProgramOption::kNoValue, "",
         "the machine's serial ports, one a line (to a pipe: name, device,\n"
         "driver, USB vendor:product, serial number, product, by tabs)"},
        {kFind, "--find", "", ProgramOption::kNoValue, "",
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

// Shares kTrace and its attached-value kind with CmdOptions(), but with its own help text, so a
// change to that option's form belongs in both tables.
const OptionTable& DemoOptions() {
    static const OptionTable table{
        {kTrace, "--trace", "", ProgramOption::kAttachedValue, "FILE",
         "write every byte sent and received, with its time, to FILE,\n"
         "or to standard error where that is not the terminal"},
        {ProgramOption::kHelp, "--help", "-h", ProgramOption::kNoValue, "", kHelpText},
        {ProgramOption::kVersion, "--version", "-V", ProgramOption::kNoValue, "", kVersionText},
        {ProgramOption::kEndOfOptions, "--", "", ProgramOption::kNoValue, "",
         "what follows is the port, even if it begins with -"},
    };
    // The reference stays good until static objects are destroyed at exit.
    return table;
}

}  // namespace vorn::app
