// SPDX-License-Identifier: MIT
// The emulator's options and answer rules, without a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "answer.h"
#include "named_case.h"
#include "options.h"

namespace vorn::sim {
namespace {

// Turns command-line flags into options and options into planned answers, and compares both with
// expected values. A row's flags go through Parse, the resulting options build a CAnswerRules, and
// Next gives one AnswerPlan per command, whose frame, cuts, delay and hang-up are then checked.
// Other tables feed Parse bad arguments and compare its whole error text, and the last tests read
// the usage text and the listening address. Parse needs a place to listen, which differs by build,
// so WithWhere supplies one where the case is about something else.
struct RuleCase : vorn::test::NamedCase {
    std::vector<std::string> flags;
    std::vector<std::string> commands;
    // For each command: the frame sent ("" when none), then "|hangup" when the line drops after.
    std::vector<std::string> plans;
};
// Where the emulator listens, in this build's own terms.
std::vector<std::string> Where() {
    if (BuildLine() == Line::kComPort) {
        return {"--com", "5"};
    }
    return {"--link", "/tmp/x"};
}

bool PseudoTerminalBuild() {
    return BuildLine() == Line::kPseudoTerminal;
}

// The place goes in front so that a case's own flags stay last. A row ending in a bare "--delay"
// then really has no value after it, instead of taking the next argument as one.
std::vector<std::string> WithWhere(std::vector<std::string> flags) {
    std::vector<std::string> args = Where();
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
}

// Kept apart from the text because a hex escape takes in all hex digits that follow: "\x02ERR"
// would begin with the single byte 0x2E. Both strings must also stay above kRules, whose
// initializer reads them, since globals in one file are initialized in order.
const std::string S = "\x02";
const std::string E = "\x03";

// Plans pair with commands by position, so both lists need the same length. Only the first '=' in
// an --answer value separates command from text: "VR=custom=1" answers VR with "custom=1". With
// --hangup-after 1 and --hangup-mid-answer, the first command is answered whole and the second
// gets the first 5 bytes of its 11-byte frame before the line drops.
const RuleCase kRules[] = {
    {{"Defaults"},
     {},
     {"VR", "LC A 0", "IY A 200", "LC A 1", "XX"},
     {S + "VORN LC-4 V2.10" + E, S + "LC A 0 OK" + E, S + "IY A 200 OK" + E, S + "LC A 1 OK" + E,
      S + "ERR" + E}},
    {{"SetAnswer"},
     {"--answer", "VR=custom=1", "--answer=XX=yes"},
     {"VR", "XX"},
     {S + "custom=1" + E, S + "yes" + E}},
    {{"LengthAnswers"},
     {"--length-answers"},
     {"LEN 0 1", "VR"},
     {S + E, S + "VORN LC-4 V2.10" + E}},
    {{"Silent"}, {"--silent"}, {"VR", "VR"}, {"", ""}},
    {{"BadFirstByte"}, {"--bad-first-byte"}, {"VR"}, {"\nVORN LC-4 V2.10" + E}},
    {{"NoEtx"}, {"--no-etx"}, {"VR"}, {S + "VORN LC-4 V2.10"}},
    {{"TooLong"}, {"--too-long"}, {"VR"}, {S + "VORN LC-4 V2.10" + std::string(585, 'L') + E}},
    {{"Double"}, {"--double"}, {"VR"}, {S + "VORN LC-4 V2.10" + E + S + "SECOND" + E}},
    {{"HangUpAtTheFirstCommand"}, {"--hangup-after", "0"}, {"VR"}, {"|hangup"}},
    {{"HangUpAfterOne"}, {"--hangup-after", "1"}, {"VR"}, {S + "VORN LC-4 V2.10" + E + "|hangup"}},
    {{"HangUpMidAnswer"},
     {"--hangup-after", "1", "--hangup-mid-answer"},
     {"VR", "LC A 0"},
     {S + "VORN LC-4 V2.10" + E, S + "LC A" + "|hangup"}},
};

class AnswerRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AnswerRulesTest, PlansEachAnswer) {
    const ParseResult parsed = Parse(WithWhere(GetParam().flags));
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    // One object serves the whole row, because --hangup-after depends on how many commands came
    // before. A new object per command would start that count again.
    CAnswerRules rules(parsed.options);
    std::vector<std::string> plans;
    for (const std::string& command : GetParam().commands) {
        const AnswerPlan plan = rules.Next(command);
        // Folds the plan into one string, so a hang-up without an answer ("|hangup") differs from
        // one that follows a frame.
        plans.push_back((plan.send ? plan.frame : "") + (plan.hangUp ? "|hangup" : ""));
    }
    EXPECT_EQ(plans, GetParam().plans);
}

INSTANTIATE_TEST_SUITE_P(Sim, AnswerRulesTest, ::testing::ValuesIn(kRules), vorn::test::CaseName);

TEST(AnswerRules, SplitCutsTheFrameWithPauses) {
    const ParseResult parsed =
        Parse(WithWhere({"--split", "3", "--split-pause", "40", "--delay", "7"}));
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CAnswerRules rules(parsed.options);
    const AnswerPlan plan = rules.Next("LC A 0");  // 11 bytes: pieces of 4, 4, 3
    // The delay comes before the frame and is held apart from the cuts, which are pauses inside
    // it.
    EXPECT_EQ(plan.delayMs, 7);
    // A cut is a byte offset from the frame's start, its first control byte included, and the
    // pause there. 11 bytes in 3 pieces round up to 4 a piece, giving cuts at 4 and 8.
    EXPECT_EQ(plan.cuts, (std::vector<std::pair<size_t, long>>{{4, 40}, {8, 40}}));
    // A frame that the pieces divide has no empty piece at its end.
    const ParseResult evenly =
        Parse(WithWhere({"--split", "3", "--split-pause", "40", "--answer", "X=1234567890"}));
    ASSERT_EQ(evenly.outcome, ParseOutcome::kRun) << evenly.error;
    CAnswerRules evenRules(evenly.options);
    const AnswerPlan even = evenRules.Next("X");  // 12 bytes: pieces of 4
    EXPECT_EQ(even.frame.size(), 12u);
    // A third cut would fall at 12, the frame's end, and leave nothing to send after it.
    EXPECT_EQ(even.cuts, (std::vector<std::pair<size_t, long>>{{4, 40}, {8, 40}}));
}

TEST(AnswerRules, RandomCutsAreRepeatableAndInsideTheFrame) {
    const ParseResult parsed = Parse(WithWhere({"--split-random", "5"}));
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun);
    CAnswerRules first(parsed.options);
    CAnswerRules second(parsed.options);
    // Both start at the opposite end of the range, so only pauses actually seen can move them. If
    // no cuts came at all, they would stay at 15 and 0 and the checks after the loop would fail.
    long shortest = 15;
    long longest = 0;
    for (int i = 0; i < 200; ++i) {
        const AnswerPlan a = first.Next("VR");
        // Both objects get one call per round and so stay in step; an extra call on either could
        // shift its random sequence against the other's.
        EXPECT_EQ(a.cuts, second.Next("VR").cuts);
        EXPECT_TRUE(std::is_sorted(a.cuts.begin(), a.cuts.end()));
        for (const auto& [at, pause] : a.cuts) {
            // A cut at 0 or at the frame's size would make an empty piece.
            EXPECT_GT(at, 0u);
            EXPECT_LT(at, a.frame.size());
            shortest = std::min(shortest, pause);
            longest = std::max(longest, pause);
        }
    }
    // The pauses span 0 to 15 ms, both ends.
    EXPECT_EQ(shortest, 0);
    EXPECT_EQ(longest, 15);
}

TEST(AnswerRules, LengthAnswersStopAt4096Bytes) {
    const ParseResult parsed = Parse(WithWhere({"--length-answers"}));
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun);
    CAnswerRules rules(parsed.options);
    // The 2 added bytes are the frame's start and end bytes, which the length asked for does not
    // count. 4096 is still given in full, while 5000 is cut to 4096.
    EXPECT_EQ(rules.Next("LEN 4095 1").frame.size(), 4095u + 2);
    EXPECT_EQ(rules.Next("LEN 4096 1").frame.size(), 4096u + 2);
    EXPECT_EQ(rules.Next("LEN 5000 1").frame.size(), 4096u + 2);
    // Every seed, 0 too, gives printable text of many characters, and
    // another seed another text.
    const std::string zero = rules.Next("LEN 64 0").frame;
    const std::string one = rules.Next("LEN 64 1").frame;
    EXPECT_GT(std::set<char>(zero.begin() + 1, zero.end() - 1).size(), 10u) << zero;
    EXPECT_NE(zero, one);
    for (const char c : zero.substr(1, 64)) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second.
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    }
}

// The error is the complete message, compared exactly, so rewording one in the parser means
// changing its row here.
struct ParseCase : vorn::test::NamedCase {
    std::vector<std::string> args;
    std::string error;
};
// Number rows sit just outside the range: 3600001 is one above the limit and 0 one below the
// smallest split. The "-1" row also shows that a value starting with '-' is taken as the option's
// value, not as another option.
const ParseCase kBadArgs[] = {
    {{"DelayTooLong"},
     {"--delay", "3600001"},
     "--delay needs a whole number from 0 to 3600000, not '3600001'"},
    {{"SplitZero"}, {"--split", "0"}, "--split needs a whole number from 1 to 4096, not '0'"},
    {{"HangupAfterNegative"},
     {"--hangup-after", "-1"},
     "--hangup-after needs a whole number from 0 to 2147483647, not '-1'"},
    {{"DelayWithoutValue"}, {"--delay"}, "--delay needs a whole number"},
    {{"AnswerWithoutEquals"}, {"--answer", "VR"}, "--answer needs CMD=TEXT"},
    {{"Unknown"}, {"--fast"}, "unknown option --fast"},
    {{"SwitchWithValue"}, {"--silent=1"}, "--silent takes no value"},
    {{"StrayArgument"}, {"extra"}, "unexpected argument extra"},
};

// Where the pseudo-terminal build listens.
const ParseCase kBadWhere[] = {
    {{"NothingSaysWhere"}, {"--silent"}, "say where to listen with --port, --link or --listen"},
    {{"TwoPlaces"},
     {"--port", "3", "--listen", "5000"},
     "say where to listen once, with --port, --link or --listen"},
    {{"ListenPortTooLarge"},
     {"--listen", "127.0.0.1:65536"},
     "--listen needs a whole number from 0 to 65535, not '65536'"},
    {{"ListenHostMissing"},
     {"--listen", ":5000"},
     "--listen needs a HOST before the ':', not ':5000'"},
    {{"ListenHostEmptyBrackets"},
     {"--listen", "[]:5000"},
     "--listen needs a HOST before the ':', not '[]:5000'"},
    {{"LogWithoutFile"}, {"--port", "3", "--log"}, "--log needs a file name"},
    {{"TelnetWithoutListening"},
     {"--port", "3", "--rfc2217"},
     "--rfc2217 needs --listen [HOST:]PORT"},
    {{"LinkWithoutPath"}, {"--link"}, "--link needs a path"},
    {{"PortTooLarge"},
     {"--port", "2147483648"},
     "--port needs a whole number from 0 to 2147483647, not '2147483648'"},
    {{"PortNotANumber"},
     {"--port", "7x"},
     "--port needs a whole number from 0 to 2147483647, not '7x'"},
};

class ParseErrorTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseErrorTest, SaysWhatIsWrong) {
    const ParseResult parsed = Parse(WithWhere(GetParam().args));
    EXPECT_EQ(parsed.outcome, ParseOutcome::kError);
    EXPECT_EQ(parsed.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Sim, ParseErrorTest, ::testing::ValuesIn(kBadArgs), vorn::test::CaseName);

// Separate from ParseErrorTest, though the parameter type is the same, because these rows must
// reach Parse without a place added.
class WhereErrorTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WhereErrorTest, SaysWhatIsWrong) {
    // The expected messages name --port and --link, so they hold for the pseudo-terminal build
    // alone. GTEST_SKIP returns from the test body.
    if (!PseudoTerminalBuild()) {
        GTEST_SKIP() << "the COM port build listens with --com";
    }
    // Adding a place here would spoil the rows: "--silent" alone would no longer lack one.
    const ParseResult parsed = Parse(GetParam().args);
    EXPECT_EQ(parsed.outcome, ParseOutcome::kError);
    EXPECT_EQ(parsed.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Sim, WhereErrorTest, ::testing::ValuesIn(kBadWhere), vorn::test::CaseName);

TEST(SimOptions, HelpListsEveryFlag) {
    const std::string usage = Usage();
    for (const Flag& flag : AllFlags()) {
        EXPECT_NE(usage.find("--" + flag.name), std::string::npos) << flag.name;
    }
    // Its first line names the ways it listens; a help of several lines
    // goes on under its column.
    const std::string first =
        PseudoTerminalBuild()
            ? "usage: vorn-sim (--port N | --link PATH | --listen [HOST:]PORT) [options]\n"
            : "usage: vorn-sim (--com N | --listen [HOST:]PORT) [options]\n";
    // Searching backwards from position 0 can match only at 0, so this tests that the text starts
    // with the line.
    EXPECT_EQ(usage.rfind(first, 0), 0u) << usage;
    EXPECT_NE(usage.find("--listen [HOST:]PORT"), std::string::npos);
    EXPECT_NE(usage.find("\n                     "), std::string::npos);
    // Where it listens, then how it answers.
    EXPECT_LT(usage.find("  --listen [HOST:]PORT"), usage.find("Answers, faults and the log:"));
    // The two leading spaces pick the option's own entry in the list. A missing heading gives
    // npos, the largest value, and fails this check too.
    EXPECT_GT(usage.find("  --silent"), usage.find("Answers, faults and the log:"));
    // Its help in a column of its own, or two spaces after a flag too long for it.
    EXPECT_NE(usage.find("\n  --silent           never answer\n"), std::string::npos) << usage;
    // Indent and flag already fill 21 characters, the width at which the help for --silent begins,
    // so two spaces follow instead of padding.
    EXPECT_NE(usage.find("\n  --hangup-mid-answer  with --hangup-after"), std::string::npos)
        << usage;
}

// Where it listens, host and port.
TEST(SimOptions, ListensWhereItIsTold) {
    const struct {
        std::vector<std::string> args;
        const char* host;
        const char* port;
    } cases[] = {{{"--listen", "4000"}, "127.0.0.1", "4000"},
                 {{"--listen", "[::1]:0"}, "::1", "0"},
                 {{"--listen", "0.0.0.0:2217"}, "0.0.0.0", "2217"}};
    for (const auto& c : cases) {
        const ParseResult parsed = Parse(c.args);
        ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
        EXPECT_EQ(parsed.options.listenHost, c.host);
        EXPECT_EQ(parsed.options.listenPort, c.port);
    }
}

}  // namespace
}  // namespace vorn::sim
