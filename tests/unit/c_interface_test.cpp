// SPDX-License-Identifier: MIT
// The C interface over a scripted transport: every code of the link comes
// out of it with the link's whole message and the system's number, nothing
// thrown across it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "link_on.h"
#include "named_case.h"

namespace vorn::test {
namespace {

// One failure of the link and what a C caller must see of it. The script prepares the transport
// before the link takes it over, and the command decides whether the failure is expected from the
// open or from the ask.
struct CCase : NamedCase {
    std::function<void(CFakeTransport&)> script;
    // Null means that the open itself must fail. The exception is the row whose message holds
    // -1010: it opens normally and the test builds a command of 254 bytes for it.
    const char* command;
    int code;
    // Zero where the link decides by itself and no system call failed, as for a command too long,
    // a frame byte in it or a missing answer.
    unsigned long systemError;
    const char* message;  // its beginning
};

// The rows with a failure in opening, timeouts or settings have no command, since no link comes
// out of them. The others need a working link first. NoAnswer and FrameByte both have an empty
// script: the first fails because no read brings anything, the second because 0x03 would end the
// frame inside the command.
const CCase kCases[] = {
    {{"PortMissing"},
     [](CFakeTransport& p) { p.failures[Step::kOpen] = 2; },
     nullptr,
     -1001,
     2,
     "++ Error -1001: Couldn't open port \\\\.\\COM3\nThe system cannot find the file"},
    {{"TimeoutsRefused"},
     [](CFakeTransport& p) { p.failures[Step::kTimeouts] = 87; },
     nullptr,
     -1002,
     87,
     "++ Error -1002: Couldn't set timeout values for \\\\.\\COM3"},
    {{"SettingsRefused"},
     [](CFakeTransport& p) { p.failures[Step::kWriteSettings] = 87; },
     nullptr,
     -1003,
     87,
     "++ Error -1003: Couldn't set baud rate or number of bits"},
    {{"SettingsUnreadable"},
     [](CFakeTransport& p) { p.failures[Step::kReadSettings] = 1117; },
     nullptr,
     -1004,
     1117,
     "++ Error -1004: Couldn't set timeout values for"},
    {{"WriteTimedOut"},
     [](CFakeTransport& p) { p.writes.push_back({WriteOutcome::kPendingTimeout}); },
     "VR",
     -1006,
     997,
     "++ Error -1006: WriteFile timed out"},
    {{"WriteFailed"},
     [](CFakeTransport& p) {
         // The system's number 31 has to come out unchanged in system_error, and the message has
         // to say that 0 bytes were written.
         p.writes.push_back({WriteOutcome::kRefused, 31});
     },
     "VR",
     -1007,
     31,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0"},
    {{"ReadTimedOut"},
     [](CFakeTransport& p) {
         // The read starts and stays pending, so the time-out is reported as -1009 and not as a
         // missing answer.
         p.AddReads({{ReadEvent::kPendingTimeout, {'x'}}});
     },
     "VR",
     -1009,
     997,
     "++ Error -1009: ReadFile timed out on \\\\.\\COM3"},
    {{"TooLong"},
     [](CFakeTransport&) {},
     nullptr,
     -1010,
     0,
     "++ Error -1010: Command of 254 bytes is too long"},
    {{"ReadFailed"},
     [](CFakeTransport& p) {
         // This read is accepted and fails later, while the one in ReadRefused fails when it is
         // requested. Both messages read alike after the code, so -1011 and -1012 are what tells
         // them apart.
         p.AddReads({{ReadEvent::kPendingFails, {'x'}, 31}});
     },
     "VR",
     -1011,
     31,
     "++ Error -1011: Failed on ReadFile to \\\\.\\COM3"},
    {{"ReadRefused"},
     [](CFakeTransport& p) {
         p.AddReads({{ReadEvent::kRequestFails, {'x'}, 5}});
     },
     "VR",
     -1012,
     5,
     "++ Error -1012: Failed on ReadFile to \\\\.\\COM3"},
    {{"FrameByte"},
     [](CFakeTransport&) {},
     "VR\x03",
     -1013,
     0,
     "++ Error -1013: Command holds a frame byte"},
    {{"NoAnswer"},
     [](CFakeTransport&) {},
     "VR",
     -1014,
     0,
     "++ Error -1014: Incomplete or no response from VORN on \\\\.\\COM3"},
};

class CInterfaceTest : public ::testing::TestWithParam<CCase> {};

TEST_P(CInterfaceTest, EveryCodeComesOutWithItsMessage) {
    const CCase& c = GetParam();
    auto owned = std::make_unique<CFakeTransport>();
    // The reference is taken before the move below. It stays good because the move hands over the
    // pointer, not the object.
    CFakeTransport& port = *owned;
    c.script(port);
    // Zeroed first, so that a field the call leaves alone compares as 0 or empty text and not as
    // garbage.
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    // The search for -1010 catches the one row that has no command but still needs an open link.
    // With a null command alone it would land in the else branch and fail.
    if (c.command != nullptr || std::string(c.message).find("-1010") != std::string::npos) {
        ASSERT_NE(link, nullptr) << error.message;
        // 254 is one byte more than the longest command a frame takes.
        const std::string command = c.command != nullptr ? c.command : std::string(254, 'x');
        char answer[512];
        size_t length = 0;
        EXPECT_EQ(
            vorn_ask(link, command.data(), command.size(), answer, sizeof answer, &length, &error),
            c.code);
        vorn_close(link);
    } else {
        EXPECT_EQ(link, nullptr);
    }
    // The error comes from VornOpenOn or from vorn_ask, whichever failed. vorn_close takes no
    // error argument, so calling it in between does not disturb the result.
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.system_error, c.systemError);
    // Only the beginning is compared, so a row can leave out the values and system text that
    // follow.
    EXPECT_EQ(std::string(error.message).rfind(c.message, 0), 0u) << error.message;
    // Each code must also have a text of its own, without any link at hand.
    EXPECT_STRNE(vorn_error_text(c.code), "unknown code");
}

INSTANTIATE_TEST_SUITE_P(CInterface, CInterfaceTest, ::testing::ValuesIn(kCases), CaseName);

// A tail later than the link watches for fails the next ask in the fast mode.
TEST(CInterface, ALateTailComesOutAsItsCode) {
    auto owned = std::make_unique<CFakeTransport>();
    // The literals are split because a hex escape takes as many hex digits as follow: "\x02a"
    // would be the single byte 0x2a. In order, the script gives the first answer, a poll that
    // finds nothing, a second frame arriving unnoticed, and the answer meant for the second ask.
    owned->AddReads({Data("\x02"
                          "a\x03"),
                     Empty(),
                     {ReadEvent::kCameUnseen, {0x02, 'a', 0x03}},
                     Data("\x02"
                          "b\x03")});
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    // An ASSERT, because the codes below hold for this mode only.
    ASSERT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error), 0);
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error), 0);
    // The text is built from the length reported, not from a terminator.
    EXPECT_EQ(std::string(answer, length), "a");
    // The late frame is found by the second ask. It fails instead of returning the old "a" as its
    // own answer.
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error), -1015);
    // The 3 bytes are the late frame: 0x02, 'a' and 0x03.
    EXPECT_EQ(
        std::string(error.message).rfind("++ Error -1015: VORN on \\\\.\\COM3 sent 3 bytes", 0), 0u)
        << error.message;
    EXPECT_STRNE(vorn_error_text(-1015), "unknown code");
    vorn_close(link);
}

// What the answer's buffer cannot hold is told, never written past it.
TEST(CInterface, AnAnswerTooLongForItsBufferIsToldAndCut) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->AddReads(
        {Data("\x02"
              "VORN LC-4\x03")});
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    // The fifth byte is a guard: the call is told of four, so the '!' must survive.
    char answer[5] = {'-', '-', '-', '-', '!'};
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, 4, &length, &error), VORN_TOO_SMALL);
    // The length is that of the whole answer, "VORN LC-4", although only 4 bytes were copied. A
    // caller can learn from it how much room is needed.
    EXPECT_EQ(length, 9u);
    // All four bytes hold text, so a cut answer has no terminator and must be read by its size.
    EXPECT_EQ(std::string(answer, 5), "VORN!");
    vorn_close(link);
}

// Texts cross as UTF-8 both ways: the port's name goes in, the link's
// message with that name in it comes out. What is no well-formed UTF-8
// comes back as U+FFFD, one for each byte that begins nothing.
struct CTextCase : NamedCase {
    const char* text;
    // Equal to the text where that is well formed. Elsewhere each bad byte has become the three
    // bytes ef bf bd.
    const char* shown;
};

// The well-formed rows include the first and last characters of each length, such as c2 80 and df
// bf for two bytes. In the others bytes are replaced one by one, not by sequence: CutOff has e2 82
// before the x and f0 9f 98 after it, which gives two replacements, the x and three more. An
// overlong form, a surrogate and a value past U+10FFFF are refused in the same way, so the three
// bytes of Surrogate give three replacements.
const CTextCase kTexts[] = {
    {{"OneByte"}, "a\x7f", "a\x7f"},
    {{"TwoBytes"}, "a\xc2\x80\xc3\xa4\xdf\xbf", "a\xc2\x80\xc3\xa4\xdf\xbf"},
    {{"ThreeBytes"},
     "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf",
     "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
    {{"FourBytes"},
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    {{"StrayBytes"}, "\xff\x80x\xfe", "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd"},
    {{"ContinuationFirst"}, "\xbf\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
    {{"CutOff"},
     "\xe2\x82x\xf0\x9f\x98",
     "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {{"Overlong"},
     "\xc0\x80\xe0\x80\xaf",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {{"Surrogate"}, "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {{"BeyondUnicode"},
     "\xf4\x90\x80\x80\xf8\x88",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
};

class CTextTest : public ::testing::TestWithParam<CTextCase> {};

TEST_P(CTextTest, CrossesAsUtf8) {
    const CTextCase& c = GetParam();
    auto owned = std::make_unique<CFakeTransport>();
    // The open is made to fail because its message repeats the port's name, so one call shows both
    // directions.
    owned->failures[Step::kOpen] = 2;
    vorn_error error{};
    const std::string name = std::string("/dev/") + c.text;
    EXPECT_EQ(VornOpenOn(std::move(owned), name.c_str(), &error), nullptr);
    // The newline is part of what is compared, so a byte too many after the name fails as well as
    // one too few.
    const std::string expected =
        std::string("++ Error -1001: Couldn't open port \\\\.\\/dev/") + c.shown + "\n";
    EXPECT_EQ(std::string(error.message).substr(0, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(CInterface, CTextTest, ::testing::ValuesIn(kTexts), CaseName);

// Every entry point checks its arguments before it does anything, says
// which it needs, and takes the edges of each range.
TEST(CInterface, ArgumentsAreCheckedAtTheirEdges) {
    // Where unsigned long has 32 bits (Windows), no budget is beyond them.
    const unsigned long kBeyond32Bits =
        sizeof(unsigned long) > 4 ? static_cast<unsigned long>(0xFFFFFFFFull + 1) : 0;
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::make_unique<CFakeTransport>(), "COM3", &error);
    ASSERT_NE(link, nullptr);
    char answer[8];
    size_t length = 99;
    // The calls run while the array is being filled, from top to bottom, and all share one error.
    // Where unsigned long has 32 bits, the row for a budget beyond them passes 0 and repeats the
    // row above it.
    const struct {
        const char* what;
        int code;
    } checks[] = {
        {"ask without a link", vorn_ask(nullptr, "VR", 2, answer, 8, &length, &error)},
        {"ask without the command", vorn_ask(link, nullptr, 2, answer, 8, &length, &error)},
        {"ask without the buffer", vorn_ask(link, "VR", 2, nullptr, 8, &length, &error)},
        {"ask without the length", vorn_ask(link, "VR", 2, answer, 8, nullptr, &error)},
        {"a mode of none", vorn_set_receive_mode(link, 2, &error)},
        {"no quiet budget", vorn_set_quiet_budget(link, 0, &error)},
        {"a budget beyond 32 bits", vorn_set_quiet_budget(link, kBeyond32Bits, &error)},
        {"a tail wait beyond 5100 ms", vorn_set_tail_wait(link, 5101, &error)},
        {"a trace without a link", vorn_set_trace(nullptr, nullptr, nullptr, &error)},
        {"a list without its count", vorn_list_ports(nullptr, 0, nullptr, &error)},
        {"a list without room", vorn_list_ports(nullptr, 3, &length, &error)},
        {"a find without time", vorn_find(0, nullptr, 0, &length, &error)},
        {"a find of more than an hour", vorn_find(3600001, nullptr, 0, &length, &error)},
    };
    for (const auto& check : checks) {
        EXPECT_EQ(check.code, VORN_BAD_ARGUMENT) << check.what;
    }
    // Each call overwrites the error, so this is the message of the last row. A row added after it
    // changes the text expected here.
    EXPECT_EQ(std::string(error.message),
              "vorn: vorn_find needs 1 to 3600000 ms, room for the ports found and their count");

    // The edges themselves are taken, and a success leaves no error behind.
    error.system_error = 5;
    // The 5 planted just before must be gone afterwards. Without it, a call that never touched the
    // error would pass too.
    EXPECT_EQ(vorn_set_quiet_budget(link, 1, &error), 0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.system_error, 0u);
    EXPECT_STREQ(error.message, "");
    EXPECT_EQ(vorn_set_quiet_budget(link, 0xFFFFFFFFul, &error), 0);
    // The longest tail wait taken: 5101 was refused above.
    EXPECT_EQ(vorn_set_tail_wait(link, 5100, &error), 0);
    EXPECT_EQ(vorn_set_tail_wait(link, 0, &error), 0);
    EXPECT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_FIXED, &error), 0);
    // With a link given, a null callback is accepted, and so is a null error.
    EXPECT_EQ(vorn_set_trace(link, nullptr, nullptr, nullptr), 0);
    vorn_close(link);

    // A port number out of range is refused with what is wrong with it.
    EXPECT_EQ(vorn_open("99999999999", &error), nullptr);
    EXPECT_EQ(error.code, VORN_BAD_ARGUMENT);
    // The prefix is six characters long, so the size check that follows requires some explanation
    // after it.
    EXPECT_EQ(std::string(error.message).rfind("vorn: ", 0), 0u) << error.message;
    EXPECT_GT(std::string(error.message).size(), 6u);
}

// The trace callback hears each event of an exchange with its bytes, a
// tail dropped with its count, and the closing.
TEST(CInterface, TheTraceHearsEachEvent) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->AddReads(
        {Data("\x02"
              "a\x03\r\n")});
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    // The trace writes here through its context pointer until vorn_close has returned, so the
    // vector must live at least that long.
    std::vector<std::string> heard;
    // A lambda without captures converts to the plain function pointer the C interface takes. That
    // is why the vector comes in through the context.
    const vorn_trace_fn hear = [](void* context, int event, const void* bytes, size_t length) {
        auto& events = *static_cast<std::vector<std::string>*>(context);
        std::string line = std::to_string(event) + ":";
        // A tail is written as its count, with " late" added if its bytes come along. This
        // exchange expects ":2", a count without bytes.
        if (event == VORN_TRACE_TAIL_DROPPED) {
            line += std::to_string(length) + (bytes != nullptr ? " late" : "");
        } else if (bytes != nullptr) {
            // Appended by length, since received bytes may hold a zero.
            line.append(static_cast<const char*>(bytes), length);
        }
        events.push_back(line);
    };
    ASSERT_EQ(vorn_set_trace(link, hear, &heard, &error), 0);
    char answer[8];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error), 0) << error.message;
    // Closed before the comparison, because the last expected event comes from closing.
    vorn_close(link);
    // The line is cleared first, then VR goes out between its frame bytes. The read is reported
    // whole, 0x02 a 0x03 CR LF, and the CR and LF after the frame are then counted as the 2
    // dropped bytes.
    const std::vector<std::string> expected = {
        std::to_string(VORN_TRACE_PURGED) + ":",
        std::to_string(VORN_TRACE_SENT) + ":\x02VR\x03",
        std::to_string(VORN_TRACE_RECEIVED) + ":\x02" + "a\x03\r\n",
        std::to_string(VORN_TRACE_TAIL_DROPPED) + ":2",
        std::to_string(VORN_TRACE_CLOSED) + ":",
    };
    std::vector<std::string> kept;  // empty polls come as the line takes them
    // The number of empty polls is left out of the test. The order of all other events still
    // counts.
    for (const std::string& event : heard) {
        if (event != std::to_string(VORN_TRACE_NOTHING_WAITING) + ":") {
            kept.push_back(event);
        }
    }
    EXPECT_EQ(kept, expected);
}

// An empty command with no buffer for an answer is a command like any
// other: the link sends the empty frame and waits for its answer.
TEST(CInterface, AnEmptyCommandIsSent) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->AddReads({Data("\x02\x03")});
    // Kept to look at the frames sent. The link owns the transport, so they are read before it is
    // closed.
    CFakeTransport& port = *owned;
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    // Starts at 99, so the 0 expected below must have been written by the call.
    size_t length = 99;
    // A null command is fine with length 0, whereas the argument test has it refused with length
    // 2. The same goes for the answer's buffer.
    EXPECT_EQ(vorn_ask(link, nullptr, 0, nullptr, 0, &length, &error), 0) << error.message;
    EXPECT_EQ(length, 0u);
    // An ASSERT, since the next line reads the first frame.
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(std::string(port.frames[0].begin(), port.frames[0].end()), "\x02\x03");
    vorn_close(link);
}

}  // namespace
}  // namespace vorn::test
