// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "demo.h"
#include "fake_console.h"
#include "fake_transport.h"
#include "link_calls.h"
#include "named_case.h"
#include "rows_used.h"
#include "visible.h"

namespace vorn::app {
namespace {

using vorn::test::CFakeConsole;
using vorn::test::Narrow;

// Runs the demo program's parts against a scripted console and link: the key-driven conversation,
// the port prompt, the command line, the filter for control characters and the count of screen
// rows used. The fake console feeds keys from a string and records every print, clear, cursor move
// and key wait as an event, so a test compares a whole session as one list. The fake link looks up
// a Reply for each command, where a null error pointer means that the step succeeds, and keeps the
// commands it was sent. The last demo tests join RunDemo to a real link over a fake transport.
struct Reply {
    const wchar_t* sendError = nullptr;
    const wchar_t* receiveError = nullptr;
    const wchar_t* answer = L"";
};

// Failures are thrown, not returned, so the conversation must catch them. SendCmd picks the reply
// and GetResponse plays out the rest of it, which ties each answer to the command sent last.
class CFakeLink final : public CVornio {
public:
    std::map<std::wstring, Reply> replies;
    std::vector<std::string> sent;

    int32_t Close() override { return 0; }
    bool IsOpen() override { return true; }
    int32_t SendCmd(CString command) override {
        // Recorded before the throw, so a command that fails to go out is still listed in sent.
        sent.push_back(Narrow(command));
        // A command without a scripted reply gets a default one: no error and an empty answer. The
        // reply is stored before the send error is thrown, so a caller that asks for the answer
        // anyway meets the same command's receiveError.
        m_current = replies[command.Str()];
        if (m_current.sendError != nullptr) {
            throw CVORNRs232IoError(-1007, m_current.sendError);
        }
        return 0;
    }
    int32_t GetResponse(CString& answer) override {
        // Emptied before the throw, so a failed read leaves no answer from an earlier command to
        // be printed.
        answer.Empty();
        if (m_current.receiveError != nullptr) {
            throw CVORNRs232IoError(-1014, m_current.receiveError);
        }
        answer = m_current.answer;
        return 0;
    }

private:
    Reply m_current;
};

// One drawing of the menu, up to and including its wait for a key, so an expected session holds
// one copy for each key read at the menu. It starts by moving the cursor to the top and does not
// clear the screen.
const std::vector<std::string> kMenu = {
    "<cursor 0,0>",
    "<attr 15>",
    "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
    "+   Sample program for interfacing the VORN light controller    +\n",
    "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
    "\n",
    "\n",
    "Please press the key for the desired function\n",
    "\n",
    "(0) Switch illumination off\n",
    "(1) Switch illumination on\n",
    "(q) Quit the sample program\n",
    "\n",
    "<key>",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class ConversationTest : public ::testing::Test {
protected:
    ConversationTest() {
        // The default answers for the commands the demo sends; a test replaces just the entry it
        // wants to fail or change.
        link.replies[L"VR"] = {nullptr, nullptr, L"VORN 2.1"};
        link.replies[L"LC A 0"] = {nullptr, nullptr, L"off"};
        link.replies[L"IY A 200"] = {nullptr, nullptr, L"iy"};
        link.replies[L"LC A 1"] = {nullptr, nullptr, L"on"};
    }

    // Each call gets a new console but keeps the fixture's link, so link.sent adds up over several
    // runs in one test. When the keys run out, the console reports the end of input.
    std::vector<std::string> Run(const std::string& keys) {
        CFakeConsole console(keys);
        CString command;
        CString answer;
        RunConversation(link, console, command, answer);
        return console.events;
    }

    CFakeLink link;
};

// The event at `index`, or a failure (not a crash) when there are fewer.
std::string At(const std::vector<std::string>& events, size_t index) {
    if (index >= events.size()) {
        // ADD_FAILURE lets the test go on and can be used here, while gtest's ASSERT macros need a
        // function that returns void.
        ADD_FAILURE() << "only " << events.size() << " events, wanted #" << index;
        return "";
    }
    return events[index];
}

// The opening of a session whose first key is an ordinary one: that key only passes the start
// prompt and is not taken as a menu choice.
const std::vector<std::string> kStart = {"Received response: VORN 2.1\n", "Press key to start!\n",
                                         "<key>", "<clear>"};

TEST_F(ConversationTest, WholeSessionInOrder) {
    // The space passes the start prompt, 1 sends two commands, 0 sends one, x and Q only redraw,
    // and q ends: five keys after the space, hence five menus.
    const auto events = Run(" 10xQq");
    EXPECT_EQ(
        events,
        Join({kStart,
              kMenu,
              {"<clear>", "<cursor 0,12>", "\nReceived response: iy\n", "Received response: on\n"},
              kMenu,
              {"<clear>", "<cursor 0,12>", "Received response: off\n"},
              kMenu,  // x: nothing
              kMenu,  // Q: not q
              kMenu,
              {"<clear>"}}));
    EXPECT_EQ(link.sent, (std::vector<std::string>{"VR", "IY A 200", "LC A 1", "LC A 0"}));
}

TEST_F(ConversationTest, InitialCommandFailuresArePrintedAndTheMenuStillStarts) {
    // Both steps fail, and both errors are printed: after the failed send the answer is still
    // asked for, and an empty response line follows. The light actions differ, as they stop at
    // their first failure.
    link.replies[L"VR"] = {L"no write", L"no answer", L""};
    const auto events = Run(" q");
    EXPECT_EQ(events, Join({{"Error sending command 'VR': no write",
                             "Error getting response 'VR': no answer", "Received response: \n",
                             "Press key to start!\n", "<key>", "<clear>"},
                            kMenu,
                            {"<clear>"}}));
}

// A light action whose command fails: what it prints after the cursor is
// placed, and the commands that went out. A failed step abandons the rest.
struct ActionFailure : vorn::test::NamedCase {
    char key;
    const wchar_t* command;
    Reply reply;
    std::vector<std::string> printed;
    std::vector<std::string> sent;
};

// A reply lists the send error, the receive error and the answer, in that order. The sent lists
// start with VR because every conversation asks for it first. A failure at IY A 200 leaves LC A 1
// out of the list; when LC A 1 itself fails, the answer to IY A 200 has already been printed.
const ActionFailure kActionFailures[] = {
    {{"OffNotSent"},
     '0',
     L"LC A 0",
     {L"w", nullptr, L""},
     {"Error sending command 'LC A 0': w"},
     {"VR", "LC A 0"}},
    {{"OffNotAnswered"},
     '0',
     L"LC A 0",
     {nullptr, L"r", L""},
     {"Error getting response 'LC A 0': r"},
     {"VR", "LC A 0"}},
    {{"IntensityNotSent"},
     '1',
     L"IY A 200",
     {L"gone", nullptr, L""},
     {"Error sending command 'IY A 200': gone"},
     {"VR", "IY A 200"}},
    {{"IntensityNotAnswered"},
     '1',
     L"IY A 200",
     {nullptr, L"++ Error -1014: silent", L""},
     {"Error getting response 'IY A 200': ++ Error -1014: silent"},
     {"VR", "IY A 200"}},
    {{"OnNotAnswered"},
     '1',
     L"LC A 1",
     {nullptr, L"r1", L""},
     {"\nReceived response: iy\n", "Error getting response 'LC A 1': r1"},
     {"VR", "IY A 200", "LC A 1"}},
};

class ActionFailureTest : public ConversationTest,
                          public ::testing::WithParamInterface<ActionFailure> {};

TEST_P(ActionFailureTest, IsPrintedAndTheMenuComesBack) {
    const ActionFailure& c = GetParam();
    link.replies[c.command] = c.reply;
    std::vector<std::string> action = {"<clear>", "<cursor 0,12>"};
    action.insert(action.end(), c.printed.begin(), c.printed.end());
    // The keys are a space to start, the action under test and q, so the second menu shows that
    // the failure did not end the session.
    EXPECT_EQ(Run(std::string(" ") + c.key + "q"),
              Join({kStart, kMenu, action, kMenu, {"<clear>"}}));
    EXPECT_EQ(link.sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Demo, ActionFailureTest, ::testing::ValuesIn(kActionFailures),
                         vorn::test::CaseName);

TEST_F(ConversationTest, KeysThatAreNoCharacterRedrawTheMenu) {
    // The two bytes act differently: \xfe just draws the menu again, while \xff, a redraw request,
    // clears the screen first.
    EXPECT_EQ(Run(" \xfe\xffq"), Join({kStart, kMenu, kMenu, {"<clear>"}, kMenu, {"<clear>"}}));
    EXPECT_EQ(link.sent, (std::vector<std::string>{"VR"}));
}

TEST_F(ConversationTest, RedrawWhileWaitingToStartIsNoKeyPress) {
    // \xff makes the program wait for a key again without repeating the prompt; the space after it
    // is what starts the session.
    EXPECT_EQ(Run("\xff q"), Join({{"Received response: VORN 2.1\n", "Press key to start!\n",
                                    "<key>", "<key>", "<clear>"},
                                   kMenu,
                                   {"<clear>"}}));
}

TEST_F(ConversationTest, AnswersAndErrorsReachTheConsoleAsItMustShowThem) {
    // Printed raw, the escape sequence would clear a terminal and the carriage return would move
    // the cursor back over the line.
    link.replies[L"VR"] = {nullptr, nullptr, L"a\x1b[2Jb\rc"};
    link.replies[L"LC A 0"] = {nullptr, L"++ Error -1014: on x\nresponse=\"\x1b]0;t\x07\"", L""};
    const auto events = Run(" 0q");
    EXPECT_EQ(At(events, 0), "Received response: a\\x1b[2Jb\\x0dc\n");
    // Skips the start, the first menu and the action's clear and cursor events: 4 + 14 + 2 = 20,
    // the index of the printed error. The line feed inside the message stays as it is.
    EXPECT_EQ(At(events, kStart.size() + kMenu.size() + 2),
              "Error getting response 'LC A 0': ++ Error -1014: on x\nresponse=\"\\x1b]0;t\\x07\"");
}

TEST(Visible, ControlCharactersAreShownAndTheFormReadsBack) {
    EXPECT_EQ(Visible(L"plain text, tab\tand\nline feed").Str(),
              L"plain text, tab\tand\nline feed");
    // Control characters above 0x7f are shown too: 0x9b does on its own what ESC [ does on some
    // terminals. Each takes exactly two hex digits, so 0x01 becomes \x01.
    EXPECT_EQ(Visible(L"\x1b[31m\r\x7f\x9b\x85\x01").Str(), L"\\x1b[31m\\x0d\\x7f\\x9b\\x85\\x01");
    EXPECT_EQ(Visible(L"caf\u00e9 \u4e2d").Str(), L"caf\u00e9 \u4e2d");
    // A backslash that could be taken for the start of the form is doubled.
    EXPECT_EQ(Visible(L"\\x41 \\\\.\\COM3").Str(), L"\\\\x41 \\\\.\\COM3");
    // So is a run of them before a control character's form, or before an x.
    EXPECT_EQ(Visible(L"\\\x01").Str(), L"\\\\\\x01");
    // Two backslashes before an x become four, so halving the run gives the text back.
    EXPECT_EQ(Visible(L"\\\\x").Str(), L"\\\\\\\\x");
}

TEST_F(ConversationTest, EndOfInputEndsAsQWould) {
    // With no input at all the session ends at the start prompt, after its clear, and no menu is
    // drawn.
    EXPECT_EQ(Run(""), (std::vector<std::string>{"Received response: VORN 2.1\n",
                                                 "Press key to start!\n", "<key>", "<clear>"}));
    EXPECT_EQ(Run(" 0"), Join({kStart,
                               kMenu,
                               {"<clear>", "<cursor 0,12>", "Received response: off\n"},
                               kMenu,
                               {"<clear>"}}));
}

struct PortCase : vorn::test::NamedCase {
    std::string input;
    int port;
    std::string rest;  // what is left for the keys
};
// Blank lines are skipped, then one line is read to its end, whether or not it holds a number. "3x
// q\n0" gives 3 and leaves "0"; "abc\nq" gives the default and leaves "q". Numbers beyond int stop
// at its limits: -2147483649 becomes -2147483648, written as -2147483647 - 1 because 2147483648
// does not fit an int. In the last row the 7 and 4095 x's make up the 4096 bytes, so q is left.
const PortCase kPorts[] = {
    {{"Plain"}, "7\nabc", 7, "abc"},
    {{"EmptyLinesSkipped"}, "\n\n  \t12\n1", 12, "1"},
    {{"TrailingCharactersIgnored"}, "3x q\n0", 3, "0"},
    {{"LetterLeavesOne"}, "abc\nq", 1, "q"},
    {{"EndOfInputLeavesOne"}, "", 1, ""},
    {{"OnlyBlanksThenEnd"}, " \n \n", 1, ""},
    {{"Negative"}, "-3\n", -3, ""},
    {{"Plus"}, "+5\n", 5, ""},
    {{"ZeroIsUsed"}, "0\n", 0, ""},
    {{"SignAloneLeavesOne"}, "-\nq", 1, "q"},
    {{"LargestInt"}, "2147483647\n", 2147483647, ""},
    {{"TooLargeIsClamped"}, "99999999999999999999\n", 2147483647, ""},
    {{"TooSmallIsClamped"}, "-2147483649\n", -2147483647 - 1, ""},
    {{"FarTooSmallIsClamped"}, "-21474836470\n", -2147483647 - 1, ""},
    {{"NoNewlineAtEnd"}, "4", 4, ""},
    {{"NoPathCanBeTyped"}, "../../tmp/x\n", 1, ""},
    {{"NoPathAfterTheNumber"}, "3/../../x\n", 3, ""},
    {{"ComNameReadAsItsNumber"}, "COM7\nq", 7, "q"},
    {{"ComNameInSmallLetters"}, " com12\n", 12, ""},
    {{"ComAloneLeavesOne"}, "COM\nq", 1, "q"},
    {{"OtherWordLeavesOne"}, "CAM7\n", 1, ""},
    // A line read 4096 bytes far, however long it goes on: the rest is the keys'.
    {{"ReadNoFurtherThan4096Bytes"}, "7" + std::string(4095, 'x') + "q", 7, "q"},
};

class PortNumberTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortNumberTest, ReadsLikeScanfAndConsumesTheLine) {
    CFakeConsole console(GetParam().input);
    // The 1 is the default handed back when the line holds no number, as the rows ending in
    // "LeavesOne" expect.
    EXPECT_EQ(ReadPortNumber(console, 1), GetParam().port);
    // Anything left over from the port line would be taken as menu keys, so the rest must start
    // after it.
    EXPECT_EQ(console.Rest(), GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(Demo, PortNumberTest, ::testing::ValuesIn(kPorts), vorn::test::CaseName);

struct DemoArgsCase : vorn::test::NamedCase {
    std::vector<std::string> args;
    DemoInvocation::Action action;
    std::wstring port;  // "" for none
    std::string error;
};
// A bare number becomes a COM name, while other names and paths pass through as typed. 4294967303
// is 2^32 + 7 and would turn into port 7 if it were cut to 32 bits, so it must be refused. "-1" is
// reported as a bad port number, not as an unknown option, and "-x" is a port only after "--". In
// "--trace t.log 7" the file name counts as the port, which makes 7 the second one.
const DemoArgsCase kDemoArgs[] = {
    {{"None"}, {}, DemoInvocation::kRun, L"", ""},
    {{"Number"}, {"7"}, DemoInvocation::kRun, L"COM7", ""},
    {{"Name"}, {"ttyUSB0"}, DemoInvocation::kRun, L"ttyUSB0", ""},
    {{"Path"}, {"/dev/serial/by-id/x"}, DemoInvocation::kRun, L"/dev/serial/by-id/x", ""},
    {{"AfterDashes"}, {"--", "-x"}, DemoInvocation::kRun, L"-x", ""},
    {{"Help"}, {"7", "-h"}, DemoInvocation::kHelp, L"", ""},
    {{"Version"}, {"--version"}, DemoInvocation::kVersion, L"", ""},
    {{"Unknown"}, {"--fast"}, DemoInvocation::kBadUsage, L"", "unknown option --fast"},
    {{"TraceToStandardError"}, {"7", "--trace"}, DemoInvocation::kRun, L"COM7", ""},
    {{"TraceToAFile"}, {"--trace=t.log", "7"}, DemoInvocation::kRun, L"COM7", ""},
    {{"TraceValueNeverApart"},
     {"--trace", "t.log", "7"},
     DemoInvocation::kBadUsage,
     L"",
     "one PORT only, not also '7'"},
    {{"TraceEmptyFile"},
     {"--trace=", "7"},
     DemoInvocation::kBadUsage,
     L"",
     "--trace= needs a file name"},
    {{"TwoPorts"}, {"7", "8"}, DemoInvocation::kBadUsage, L"", "one PORT only, not also '8'"},
    {{"OutOfRange"},
     {"4294967303"},
     DemoInvocation::kBadUsage,
     L"",
     "PORT must be a whole number from 0 to 2147483647, or a port name or path, not "
     "'4294967303'"},
    {{"Negative"},
     {"-1"},
     DemoInvocation::kBadUsage,
     L"",
     "PORT must be a whole number from 0 to 2147483647, or a port name or path, not '-1'"},
};

class DemoArgsTest : public ::testing::TestWithParam<DemoArgsCase> {};

TEST_P(DemoArgsTest, ReadsTheCommandLine) {
    const DemoArgsCase& c = GetParam();
    const DemoInvocation got = ParseDemoCommandLine(c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.error, c.error);
    // Only a run needs a port, so for help, version and bad usage the port fields are not
    // compared. An empty expected port stands for none given.
    if (c.action == DemoInvocation::kRun) {
        EXPECT_EQ(got.hasPort, !c.port.empty());
        EXPECT_EQ(got.port.Str(), c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoArgsTest, ::testing::ValuesIn(kDemoArgs), vorn::test::CaseName);

// Input that never ends its line is read only so far; blank lines before
// the number cost nothing, and a number read wins however long its line is.
TEST(Demo, PortPromptReadsANumberWhateverComesAroundIt) {
    // More line breaks than the 4096 bytes a line may take, so the 7 after them is found only if
    // blank lines do not count towards that limit.
    std::string blankLines;
    for (int i = 0; i < 4100; ++i) {
        blankLines += "\n";
    }
    const struct {
        std::string input;
        int port;
        size_t rest;  // bytes left for the menu
    } cases[] = {
        {std::string(100000, '\0') + "\nq", 1, 100002 - kMostPromptBytes},
        {"7" + std::string(100000, 'x') + "\nq", 7, 100003 - kMostPromptBytes},
        {std::string(100000, ' ') + "\nq", 1, 0},
        {blankLines + "7\nq", 7, 1},
        {std::string(5000, ' ') + "12 more\n1", 12, 1},
    };
    for (const auto& c : cases) {
        CFakeConsole console(c.input);
        EXPECT_EQ(ReadPortNumber(console, 1), c.port);
        EXPECT_EQ(console.Rest().size(), c.rest);
    }
}

TEST(Demo, FailedOpenPrintsTheLinkMessageAndEndsWithZero) {
    auto port = std::make_unique<vorn::test::CFakeTransport>();
    port->failures[vorn::test::Step::kOpen] = 2;
    vorn::test::CLinkOn link(std::move(port));
    CFakeConsole console("12\n");
    // The result is zero although the port did not open; only the printed message tells the user.
    // The typed 12 reaches the link as COM12, and no conversation follows.
    EXPECT_EQ(RunDemo(console, link), 0);
    EXPECT_EQ(console.events,
              (std::vector<std::string>{
                  "please enter the desired COM-Port number to open:",
                  "Error occurred opening serial interface: \n++ Error -1001: Couldn't open port "
                  "\\\\.\\COM12\nThe system cannot find the file specified.\n"}));
}

TEST(Demo, OpenedPortIsAnnouncedInGreenThenClosed) {
    auto owned = std::make_unique<vorn::test::CFakeTransport>();
    // Taken before the move, after which owned is null; the link keeps the transport alive.
    vorn::test::CFakeTransport& port = *owned;
    // One framed answer, V1 between 0x02 and 0x03, serves the VR command that starts the
    // conversation.
    port.AddReads({vorn::test::Data("\x02V1\x03")});
    vorn::test::CLinkOn link(std::move(owned));
    // The prompt uses up this whole line, so the start prompt meets the end of input and the
    // session ends by itself.
    CFakeConsole console("3\n");
    EXPECT_EQ(RunDemo(console, link), 0);
    // Stops the test before begin() + 5 could run past the end of a shorter list.
    ASSERT_GE(console.events.size(), 5u);
    const std::vector<std::string> head(console.events.begin(), console.events.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "please enter the desired COM-Port number to open:", "<attr 10>",
                        "Successfully opened serial interface: COM3\n", "Received response: V1\n",
                        "Press key to start!\n"}));
    EXPECT_FALSE(link.IsOpen());
}

}  // namespace
// The row below what was written on a cleared screen, wherever the cursor
// went since: the menu drawn again at the top moves it no higher.
TEST(RowsUsed, IsTheRowBelowWhatWasWrittenSinceTheScreenWasCleared) {
    vorn::app::CRowsUsed rows;
    rows.Wrote(L"before the clear\n");
    EXPECT_EQ(rows.Next(), -1) << "the screen is not the program's yet";
    rows.Cleared();
    EXPECT_EQ(rows.Next(), 0);
    rows.CursorAt(12);
    rows.Wrote(L"Received response: IY A 200 OK\n");
    rows.Wrote(L"Received response: LC A 1 OK\n");
    // Writing starts at row 12 and two ended lines fill rows 12 and 13, so 14 is free.
    EXPECT_EQ(rows.Next(), 14);
    rows.Wrote(L"a line not ended");
    // The unfinished line occupies row 14, so the next free row is 15 even without a line break.
    EXPECT_EQ(rows.Next(), 15);
    rows.CursorAt(0);
    rows.Wrote(L"menu\nmenu\nmenu\n");
    // The three menu lines end at row 3, but the lowest row reached since the clear still counts.
    EXPECT_EQ(rows.Next(), 15);
    rows.Cleared();
    EXPECT_EQ(rows.Next(), 0);
}

}  // namespace vorn::app
