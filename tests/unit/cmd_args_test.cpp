// SPDX-License-Identifier: MIT
// vorn-cmd's command line, as its parser reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_args.h"
#include "link_calls.h"
#include "named_case.h"
#include "program_options.h"

namespace vorn::cmd {
namespace {

// One command line and what the parser must make of it. Rows are filled by position, so one that
// sets only the last field has to spell out the defaults before it, as the tail-wait rows do with
// false, 0 and "".
struct ArgsCase : vorn::test::NamedCase {
    std::vector<std::string> args;
    Invocation::Action action;
    // A bare number becomes COMn, so 7 is expected as COM7, while a device path stays as it was
    // given.
    std::string port;                   // for kRun: the name Open gets
    std::vector<std::string> commands;  // for kRun
    bool fixed = false;
    // Stays 0 when no time-out is given, and also when the one given is refused.
    long timeoutMs = 0;
    // Compared for every row, so a command line that is accepted must leave it empty.
    std::string error = "";  // for kBadUsage
    long tailWaitMs = 0;
};

// Options may stand before or after the port, and the last of a repeated one wins: --timeout 250
// followed by --timeout=300 gives 300. After -- everything is a command, so --help is sent and not
// obeyed. 4294967303 is 2^32 + 7: cut to 32 bits it would quietly open COM7, so it has to be
// refused. Limits are tried on both sides where a step more or less matters, such as 253 and 254
// bytes of command or 5100 and 5101 ms of tail wait.
const ArgsCase kArgs[] = {
    {{"NumberIsCom"}, {"7", "VR"}, Invocation::kRun, "COM7", {"VR"}},
    {{"DevicePath"}, {"/dev/ttyUSB0", "VR"}, Invocation::kRun, "/dev/ttyUSB0", {"VR"}},
    {{"FixedBefore"}, {"--fixed", "7", "VR"}, Invocation::kRun, "COM7", {"VR"}, true},
    {{"FixedAfter"}, {"7", "VR", "--fixed"}, Invocation::kRun, "COM7", {"VR"}, true},
    {{"TimeoutBothForms"},
     {"--timeout", "250", "7", "--timeout=300", "VR"},
     Invocation::kRun,
     "COM7",
     {"VR"},
     false,
     300},
    {{"DashesEndTheOptions"},
     {"7", "--", "--help", "-V"},
     Invocation::kRun,
     "COM7",
     {"--help", "-V"}},
    {{"NoCommandsReadsStandardInput"}, {"7"}, Invocation::kRun, "COM7", {}},
    {{"HelpAnywhere"}, {"7", "VR", "-h"}, Invocation::kHelp, "", {}},
    {{"Version"}, {"-V"}, Invocation::kVersion, "", {}},
    {{"List"}, {"--list"}, Invocation::kList, "", {}},
    {{"FindWithTimeout"}, {"--find", "--timeout", "50"}, Invocation::kFind, "", {}, false, 50},
    {{"UnknownAfterVersionInOrder"},
     {"--zzz"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "unknown option --zzz"},
    {{"PortBeyond32Bits"},
     {"4294967303", "VR"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "PORT must be a whole number from 0 to 2147483647, or a port name or path, not '4294967303'"},
    {{"LargestPort"}, {"2147483647"}, Invocation::kRun, "COM2147483647", {}},
    {{"PlusSign"}, {"+7"}, Invocation::kRun, "COM7", {}},
    {{"PlusSignAndTenDigits"}, {"+1234567890"}, Invocation::kRun, "COM1234567890", {}},
    {{"NegativePort"},
     {"-3"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "PORT must be a whole number from 0 to 2147483647, or a port name or path, not '-3'"},
    {{"NoPort"},
     {"--fixed"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "say which port (the number n of COMn, a port name or a device path)"},
    {{"TimeoutOutOfRange"},
     {"--timeout", "3600001", "7"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--timeout needs a whole number of milliseconds from 10 to 3600000, not '3600001'"},
    {{"TimeoutThatWasMeantForThePort"},
     {"--timeout", "7", "VR"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--timeout needs a whole number of milliseconds from 10 to 3600000, not '7' (to name port "
     "7, give the time-out first: --timeout MS 7)"},
    {{"ShortestTimeout"}, {"--timeout=10", "7"}, Invocation::kRun, "COM7", {}, false, 10},
    {{"FixedMeansNothingToFind"},
     {"--find", "--fixed"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--fixed sets how commands wait for their answers; --list and --find send none of yours"},
    {{"TimeoutWithoutValue"},
     {"7", "--timeout"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--timeout needs a number of milliseconds"},
    {{"CommandTooLong"},
     {"7", std::string(254, 'x')},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "command 1 is 254 bytes long, at most 253 fit a frame; nothing was sent"},
    {{"LongestCommand"},
     {"7", std::string(253, 'x')},
     Invocation::kRun,
     "COM7",
     {std::string(253, 'x')}},
    {{"TailWaitBothForms"},
     {"--tail-wait", "40", "7", "--tail-wait=80", "VR"},
     Invocation::kRun,
     "COM7",
     {"VR"},
     false,
     0,
     "",
     80},
    {{"TailWaitOfNoneAndLongest"},
     {"--tail-wait=0", "--tail-wait", "5100", "7"},
     Invocation::kRun,
     "COM7",
     {},
     false,
     0,
     "",
     5100},
    {{"TailWaitBeyondTheAnswerWindow"},
     {"--tail-wait", "5101", "7"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--tail-wait needs a whole number of milliseconds from 0 to 5100, not '5101'"},
    {{"ListTakesNoPort"},
     {"--list", "7"},
     Invocation::kBadUsage,
     "",
     {},
     false,
     0,
     "--list and --find take no port or command, not '7'"},
};

class CmdArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CmdArgsTest, ReadsTheCommandLine) {
    const ArgsCase& c = GetParam();
    const Invocation got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.error, c.error);
    // Checked whatever the action is, because --find takes a time-out as well.
    EXPECT_EQ(got.quietBudgetMs, c.timeoutMs);
    EXPECT_EQ(got.tailWaitMs, c.tailWaitMs);
    // Port, mode and commands are compared for a run only. The other rows leave them empty as
    // placeholders, not as a promise about the parser.
    if (c.action == Invocation::kRun) {
        EXPECT_EQ(vorn::test::Narrow(got.port), c.port);
        EXPECT_EQ(got.fixed, c.fixed);
        EXPECT_EQ(got.commands, c.commands);
    }
}

INSTANTIATE_TEST_SUITE_P(Cmd, CmdArgsTest, ::testing::ValuesIn(kArgs), vorn::test::CaseName);

// The options' help: each option as it is written, its help in a column
// of its own, continued lines under it.
TEST(CmdHelp, ListsEachOptionAsItIsWritten) {
    const std::string help = vorn::app::OptionHelp(vorn::app::CmdOptions());
    // A leading newline ties a text to the start of its line. The help column begins after 17
    // characters: --trace[=FILE] leaves one space before it, --fixed leaves eight, and the
    // continued line is indented by all 17. The newline after "this text" shows that nothing
    // follows on that line.
    for (const char* line : {
             "  --fixed        wait for answers on the controller's fixed schedule",
             "\n                 pauses) instead of returning",
             "\n  --timeout MS   give up on an answer after MS milliseconds",
             "\n  --trace[=FILE] write every byte sent and received",
             "\n  -h, --help     this text\n",
         }) {
        EXPECT_NE(help.find(line), std::string::npos) << line << "\nin:\n" << help;
    }
}

TEST(CmdInput, LongLineKeepsItsFirstBytesAndTheRestIsDropped) {
    const std::string input = std::string(100000, 'x') + "\nVR\r\n";
    size_t at = 0;
    // Returns int so that EOF stays distinct from the bytes. The input is plain ASCII, so no
    // character can turn negative and be taken for the end.
    auto next = [&]() -> int { return at < input.size() ? input[at++] : EOF; };
    std::string line;
    ASSERT_TRUE(NextCommandLine(next, line));
    // The line is cut at kMostLineBytes and still counts as read.
    EXPECT_EQ(line, std::string(kMostLineBytes, 'x'));
    // The rest of the long line must have been consumed up to its newline, or this call would
    // return more x's. The CR before the second newline is not part of the command.
    ASSERT_TRUE(NextCommandLine(next, line));
    EXPECT_EQ(line, "VR");
    // The newline at the very end starts no further, empty line.
    EXPECT_FALSE(NextCommandLine(next, line));
}

TEST(CmdInput, ControlBytesOtherThanTabMakeNoCommand) {
    // npos means that no control byte was found. Otherwise the result is the index of the first
    // one, so 0x1a after VR gives 2.
    EXPECT_EQ(ControlByteAt("LC\tA 0"), std::string::npos);
    EXPECT_EQ(ControlByteAt("VR\x1a"), 2u);
    // The length is given because a string made from the literal alone would end before the zero
    // byte.
    EXPECT_EQ(ControlByteAt(std::string("a\0", 2)), 1u);
    EXPECT_EQ(ControlByteAt("a\x7f"), 1u);
    // The two UTF-8 bytes of the accented letter are above 0x7f. Where char is signed they are
    // negative, so a plain comparison with 0x20 would wrongly take them for control bytes.
    EXPECT_EQ(ControlByteAt("caf\xc3\xa9"), std::string::npos);
}

}  // namespace
}  // namespace vorn::cmd
