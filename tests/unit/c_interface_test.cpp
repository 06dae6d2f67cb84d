// SPDX-License-Identifier: MIT
// The C interface over a scripted transport: every code of the link comes
// out of it with the link's whole message and the system's number, nothing
// thrown across it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "link_on.h"
#include "named_case.h"

namespace vorn::test {
namespace {

struct CCase : NamedCase {
    std::function<void(CFakeTransport&)> script;
    const char* command;
    int code;
    unsigned long systemError;
    const char* message;  // its beginning
    // Words the code's short text shares with the link's message (nullptr
    // where the message, as the controller's tools have always shown it,
    // reads like another code's).
    const char* gist;
};

const CCase kCases[] = {
    {{"PortMissing"},
     [](CFakeTransport& p) { p.failures[Step::kOpen] = 2; },
     nullptr,
     -1001,
     2,
     "++ Error -1001: Couldn't open port \\\\.\\COM3\nThe system cannot find the file",
     "open"},
    {{"TimeoutsRefused"},
     [](CFakeTransport& p) { p.failures[Step::kTimeouts] = 87; },
     nullptr,
     -1002,
     87,
     "++ Error -1002: Couldn't set timeout values for \\\\.\\COM3",
     "timeout"},
    {{"SettingsRefused"},
     [](CFakeTransport& p) { p.failures[Step::kWriteSettings] = 87; },
     nullptr,
     -1003,
     87,
     "++ Error -1003: Couldn't set baud rate or number of bits",
     "baud rate or number of bits"},
    {{"SettingsUnreadable"},
     [](CFakeTransport& p) { p.failures[Step::kReadSettings] = 1117; },
     nullptr,
     -1004,
     1117,
     "++ Error -1004: Couldn't set timeout values for",
     nullptr},
    {{"WriteTimedOut"},
     [](CFakeTransport& p) { p.writes.push_back({WriteOutcome::kPendingTimeout}); },
     "VR",
     -1006,
     997,
     "++ Error -1006: WriteFile timed out",
     "timed out"},
    {{"WriteFailed"},
     [](CFakeTransport& p) {
         // The system's number 31 has to come out unchanged in system_error, and the message has
         // to say that 0 bytes were written.
         p.writes.push_back({WriteOutcome::kRefused, 31});
     },
     "VR",
     -1007,
     31,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0",
     "failed"},
    {{"ReadTimedOut"},
     [](CFakeTransport& p) {
         // The read starts and stays pending, so the time-out is reported as -1009 and not as a
         // missing answer.
         p.AddReads({{ReadEvent::kPendingTimeout, {'x'}}});
     },
     "VR",
     -1009,
     997,
     "++ Error -1009: ReadFile timed out on \\\\.\\COM3",
     "timed out"},
    {{"TooLong"},
     [](CFakeTransport&) {},
     nullptr,
     -1010,
     0,
     "++ Error -1010: Command of 254 bytes is too long",
     "too long"},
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
     "++ Error -1011: Failed on ReadFile to \\\\.\\COM3",
     "failed"},
    {{"ReadRefused"},
     [](CFakeTransport& p) {
         p.AddReads({{ReadEvent::kRequestFails, {'x'}, 5}});
     },
     "VR",
     -1012,
     5,
     "++ Error -1012: Failed on ReadFile to \\\\.\\COM3",
     "failed"},
    {{"FrameByte"},
     [](CFakeTransport&) {},
     "VR\x03",
     -1013,
     0,
     "++ Error -1013: Command holds a frame byte",
     "frame byte"},
    {{"NoAnswer"},
     [](CFakeTransport&) {},
     "VR",
     -1014,
     0,
     "++ Error -1014: Incomplete or no response from VORN on \\\\.\\COM3",
     "incomplete or no response"},
};

// A text in lower case without hyphens, to hold a code's short text to the
// link's message: "time-outs" and "timeout values" share "timeout".
std::string Plain(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '-') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
    }
    return out;
}

class CInterfaceTest : public ::testing::TestWithParam<CCase> {};

TEST_P(CInterfaceTest, EveryCodeComesOutWithItsMessage) {
    const CCase& c = GetParam();
    auto owned = std::make_unique<CFakeTransport>();
    CFakeTransport& port = *owned;
    c.script(port);
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    if (c.command != nullptr || std::string(c.message).find("-1010") != std::string::npos) {
        ASSERT_NE(link, nullptr) << error.message;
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
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.system_error, c.systemError);
    EXPECT_EQ(std::string(error.message).rfind(c.message, 0), 0u) << error.message;
    EXPECT_STRNE(vorn_error_text(c.code), "unknown code");
    if (c.gist != nullptr) {
        EXPECT_NE(Plain(vorn_error_text(c.code)).find(c.gist), std::string::npos)
            << vorn_error_text(c.code);
        EXPECT_NE(Plain(error.message).find(c.gist), std::string::npos) << error.message;
    }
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

// Texts cross as UTF-8 both ways, in any locale (the tests run in the C
// locale): the port's name goes in, the link's message with that name in it
// comes out. A name that is no well-formed UTF-8 opens nothing, and the
// message shows each byte that begins nothing as \xNN.
struct CTextCase : NamedCase {
    const char* text;
    const char* shown;
    const wchar_t* wide;  // the name the link opens
};

const CTextCase kTexts[] = {
    {{"OneByte"}, "a\x7f", "a\x7f", L"a\x7f"},
    {{"TwoBytes"},
     "a\xc2\x80\xc3\xa4\xdf\xbf",
     "a\xc2\x80\xc3\xa4\xdf\xbf",
     L"a\u0080\u00e4\u07ff"},
    {{"ThreeBytes"},
     "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf",
     "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf",
     L"\u0800\u20ac\uffff"},
    {{"FourBytes"},
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
     L"\U00010000\U0001f600\U0010ffff"},
    {{"StrayBytes"}, "\xff\x80x\xfe", nullptr, nullptr},
    {{"ContinuationFirst"}, "\xbf\x80", nullptr, nullptr},
    {{"CutOff"}, "\xe2\x82x\xf0\x9f\x98", nullptr, nullptr},
    {{"Overlong"}, "\xc0\x80\xe0\x80\xaf", nullptr, nullptr},
    {{"Surrogate"}, "\xed\xa0\x80", nullptr, nullptr},
    {{"BeyondUnicode"}, "\xf4\x90\x80\x80\xf8\x88", nullptr, nullptr},
};

// What a message shows of bytes that are no UTF-8: \xNN for each.
std::string Escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

class CTextTest : public ::testing::TestWithParam<CTextCase> {};

TEST_P(CTextTest, CrossesAsUtf8) {
    const CTextCase& c = GetParam();
    auto owned = std::make_unique<CFakeTransport>();
    const auto calls = owned->log;
    const auto opened = owned->openedDevice;
    owned->failures[Step::kOpen] = 2;
    vorn_error error{};
    const std::string name = std::string("/dev/") + c.text;
    EXPECT_EQ(VornOpenOn(std::move(owned), name.c_str(), &error), nullptr);
    EXPECT_EQ(error.code, -1001);
    if (c.shown != nullptr) {
        EXPECT_EQ(*opened, std::wstring(L"\\\\.\\/dev/") + c.wide);
        const std::string expected =
            std::string("++ Error -1001: Couldn't open port \\\\.\\/dev/") + c.shown + "\n";
        EXPECT_EQ(std::string(error.message).substr(0, expected.size()), expected);
    } else {
        EXPECT_EQ(std::count(calls->begin(), calls->end(), "open"), 0);
        EXPECT_EQ(std::string(error.message), "++ Error -1001: Couldn't open port /dev/" +
                                                  Escaped(c.text) +
                                                  "\nthe name is not valid UTF-8");
    }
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

// Every code has its name and short text, from the one table.
TEST(CInterface, EveryCodeHasANameAndAText) {
    for (int code = -1001; code >= -1017; --code) {
        ASSERT_NE(vorn_error_name(code), nullptr) << code;
        EXPECT_EQ(std::string(vorn_error_name(code)).rfind("VORN_ERR_", 0), 0u);
        EXPECT_STRNE(vorn_error_text(code), "unknown code") << code;
    }
    EXPECT_STREQ(vorn_error_name(VORN_ERR_NO_RESPONSE), "VORN_ERR_NO_RESPONSE");
    EXPECT_EQ(VORN_ERR_NO_RESPONSE, -1014);
    EXPECT_EQ(VORN_ERR_CANCELLED, -1016);
    EXPECT_STREQ(vorn_error_text(-1009), "the read timed out");
    EXPECT_STREQ(vorn_error_text(-1011), "the read failed");
    EXPECT_STREQ(vorn_error_text(-1012), "the read request failed at once");
    EXPECT_STREQ(vorn_error_name(VORN_IN_CALLBACK), "VORN_IN_CALLBACK");
    EXPECT_STREQ(vorn_error_name(0), "VORN_OK");
    EXPECT_EQ(vorn_error_name(-1018), nullptr);
    EXPECT_STREQ(vorn_error_text(-1018), "unknown code");
    EXPECT_STREQ(vorn_error_name(-1017), "VORN_ERR_QUEUE_FULL");
    EXPECT_EQ(std::to_string(VORN_VERSION_MAJOR) + "." + std::to_string(VORN_VERSION_MINOR) + "." +
                  std::to_string(VORN_VERSION_PATCH),
              vorn_version());
}

// A trace callback that calls into the link it traces is refused, and the
// outer call goes on unharmed: its answer is its own.
struct Reentry {
    vorn_link* link = nullptr;
    std::vector<int> codes;
};
void CallBackIn(void* context, int event, const void*, size_t) {
    auto* reentry = static_cast<Reentry*>(context);
    if (event != VORN_TRACE_SENT && event != VORN_TRACE_RECEIVED) {
        return;
    }
    vorn_error error{};
    char answer[16];
    size_t length = 0;
    reentry->codes.push_back(
        vorn_ask(reentry->link, "X", 1, answer, sizeof answer, &length, &error));
    reentry->codes.push_back(vorn_close_checked(reentry->link, &error));
    reentry->codes.push_back(vorn_set_trace(reentry->link, nullptr, nullptr, &error));
    reentry->codes.push_back(vorn_set_quiet_budget(reentry->link, 5, &error));
    vorn_close(reentry->link);  // refused as well: the link stays open
}

TEST(CInterface, ACallFromTheLinksOwnCallbackIsRefused) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->AddReads({Data("\x02"
                          "a\x03"),
                     Data("\x02"
                          "b\x03")});
    const auto frames = owned->log;
    vorn_error error{};
    Reentry reentry;
    reentry.link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(reentry.link, nullptr);
    ASSERT_EQ(vorn_set_trace(reentry.link, CallBackIn, &reentry, &error), 0);
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(reentry.link, "VR", 2, answer, sizeof answer, &length, &error), 0);
    EXPECT_EQ(std::string(answer, length), "a");
    ASSERT_FALSE(reentry.codes.empty());
    for (const int code : reentry.codes) {
        EXPECT_EQ(code, VORN_IN_CALLBACK);
    }
    EXPECT_EQ(std::count(frames->begin(), frames->end(), "write"), 1);
    ASSERT_EQ(vorn_set_trace(reentry.link, nullptr, nullptr, &error), 0);
    EXPECT_EQ(vorn_ask(reentry.link, "VR", 2, answer, sizeof answer, &length, &error), 0);
    EXPECT_EQ(std::string(answer, length), "b");
    EXPECT_EQ(vorn_close_checked(reentry.link, &error), 0);
}

// A length is checked before anything is read of the command: one far past
// the buffer given comes back as too long, having copied nothing.
TEST(CInterface, ACommandsLengthIsCheckedFirst) {
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::make_unique<CFakeTransport>(), "COM3", &error);
    ASSERT_NE(link, nullptr);
    const char command[2] = {'V', 'R'};
    char answer[16];
    size_t length = 0;
    for (const size_t huge : {size_t{254}, size_t{1} << 30, size_t{1} << 62, SIZE_MAX}) {
        EXPECT_EQ(vorn_ask(link, command, huge, answer, sizeof answer, &length, &error), -1010);
        EXPECT_EQ(std::string(error.message),
                  "++ Error -1010: Command of " + std::to_string(huge) +
                      " bytes is too long for \\\\.\\COM3, at most 253 fit a frame");
    }
    vorn_close(link);
}

// vorn_close_checked tells what vorn_close cannot: a port that did not
// close cleanly. The link is freed either way.
TEST(CInterface, ACloseThatFailedIsTold) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->failures[Step::kClose] = 1117;
    owned->keepsHandleWhenCloseFails = false;
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(vorn_close_checked(link, &error), VORN_ERR_CLOSE_PORT);
    EXPECT_EQ(error.system_error, 1117u);
    EXPECT_EQ(
        std::string(error.message).rfind("++ Error -1005: Couldn't close port \\\\.\\COM3", 0), 0u)
        << error.message;
    EXPECT_EQ(vorn_close_checked(nullptr, &error), 0);
}

// vorn_cancel ends the ask under way; the ask's late answer is not the next one's.
TEST(CInterface, ACancelEndsTheAsk) {
    auto owned = std::make_unique<CFakeTransport>();
    CFakeTransport& port = *owned;
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error), 0);
    port.onWait = [link] { vorn_cancel(link); };
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "A", 1, answer, sizeof answer, &length, &error), VORN_ERR_CANCELLED);
    EXPECT_EQ(std::string(error.message), "++ Error -1016: Cancelled on \\\\.\\COM3");
    port.onWait = nullptr;
    port.AddReads({Data("\x02OK A\x03"), Data("\x02OK B\x03")});
    EXPECT_EQ(vorn_ask(link, "B", 1, answer, sizeof answer, &length, &error), 0);
    EXPECT_EQ(std::string(answer, length), "OK B");
    vorn_cancel(nullptr);
    vorn_close(link);
}

// A link of the C interface on a fake port that the test scripts.
struct CFakeLink {
    CFakeLink() {
        auto owned = std::make_unique<CFakeTransport>();
        port = owned.get();
        link = VornOpenOn(std::move(owned), "COM3", &error);
    }
    CFakeTransport* port = nullptr;
    vorn_link* link = nullptr;
    vorn_error error{};
};

// A cancel that comes once the command is written, before the wait for its
// answer has begun, ends that ask all the same.
TEST(CInterface, ACancelBetweenTheCommandAndItsAnswerEndsTheAsk) {
    CFakeLink fake;
    CFakeTransport& port = *fake.port;
    vorn_error& error = fake.error;
    vorn_link* link = fake.link;
    ASSERT_NE(link, nullptr);
    port.AddReads({Data("\x02OK A\x03")});
    const vorn_trace_fn cancelAtSent = [](void* context, int event, const void*, size_t) {
        if (event == VORN_TRACE_SENT) {
            vorn_cancel(static_cast<vorn_link*>(context));
        }
    };
    ASSERT_EQ(vorn_set_trace(link, cancelAtSent, link, &error), 0);
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "A", 1, answer, sizeof answer, &length, &error), VORN_ERR_CANCELLED);
    ASSERT_EQ(vorn_set_trace(link, nullptr, nullptr, &error), 0);
    port.AddReads({Data("\x02OK B\x03")});
    EXPECT_EQ(vorn_ask(link, "B", 1, answer, sizeof answer, &length, &error), 0) << error.message;
    EXPECT_EQ(std::string(answer, length), "OK B");
    vorn_close(link);
}

// vorn_close from another thread while an ask waits on a silent device
// cancels that ask, waits for it to return, then closes and frees the link.
TEST(CInterface, CloseDuringAnAskOnAnotherThreadEndsItFirst) {
    CFakeLink fake;
    CFakeTransport& port = *fake.port;
    vorn_error& error = fake.error;
    vorn_link* link = fake.link;
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error), 0);
    std::atomic<bool> waiting{false};
    const auto log = port.log;
    // The device is silent for real: each wait lasts until the cancel, 5 s at most.
    port.onWait = [&] {
        waiting = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!port.CancelRaised() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    int asked = 0;
    vorn_error askError{};
    std::thread asker([&] {
        char answer[16];
        size_t length = 0;
        asked = vorn_ask(link, "A", 1, answer, sizeof answer, &length, &askError);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!waiting && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorn_close_checked(link, &error), 0) << error.message;
    const auto took = std::chrono::steady_clock::now() - start;
    asker.join();
    EXPECT_EQ(asked, VORN_ERR_CANCELLED) << askError.message;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(log->back(), "close");
}

// A poke during an ask runs the interrupt callback on the asking thread and
// the ask goes on to its answer; a callback that cancels ends the ask.
TEST(CInterface, APokeRunsTheInterruptCallbackAndTheAskGoesOn) {
    for (const bool cancels : {false, true}) {
        SCOPED_TRACE(cancels ? "the callback cancels" : "the callback returns");
        CFakeLink fake;
        CFakeTransport& port = *fake.port;
        vorn_error& error = fake.error;
        vorn_link* link = fake.link;
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error), 0);
        struct Seen {
            vorn_link* link;
            bool cancels;
            std::thread::id on;
            int calls = 0;
            int refused = 0;
            int askRefused = 0;
            size_t askLength = 1;
        } seen{link, cancels, {}, 0, 0, 0, 1};
        ASSERT_EQ(vorn_set_interrupt(
                      link,
                      [](void* context) {
                          auto& s = *static_cast<Seen*>(context);
                          s.on = std::this_thread::get_id();
                          ++s.calls;
                          vorn_error inner{};
                          // Only a cancel may come from inside.
                          s.refused = vorn_set_tail_wait(s.link, 10, &inner);
                          char buffer[8];
                          s.askRefused =
                              vorn_ask(s.link, "X", 1, buffer, sizeof buffer, &s.askLength, &inner);
                          if (s.cancels) {
                              vorn_cancel(s.link);
                          }
                      },
                      &seen, &error),
                  0);
        // The poke comes from "another thread" as the ask waits, and the
        // wait wakes for it as the port's real waits do.
        port.AddReads({Empty(), Empty(), Data("\x02OK\x03")});
        bool poked = false;
        port.onWait = [&] {
            if (!poked) {
                poked = true;
                vorn_poke(link);
            }
        };
        std::thread::id asker = std::this_thread::get_id();
        char answer[16];
        size_t length = 0;
        const int code = vorn_ask(link, "A", 1, answer, sizeof answer, &length, &error);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.on, asker);
        EXPECT_EQ(seen.refused, VORN_IN_CALLBACK);
        EXPECT_EQ(seen.askRefused, VORN_IN_CALLBACK);
        EXPECT_EQ(seen.askLength, 0u);
        if (cancels) {
            EXPECT_EQ(code, VORN_ERR_CANCELLED);
        } else {
            EXPECT_EQ(code, 0) << error.message;
            EXPECT_EQ(std::string(answer, length), "OK");
        }
        vorn_close(link);
    }
}

// A poke with no call under way has no effect on the next call.
TEST(CInterface, APokeWithNothingUnderWayIsNotHeardLater) {
    CFakeLink fake;
    ASSERT_NE(fake.link, nullptr);
    ASSERT_EQ(vorn_set_receive_mode(fake.link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &fake.error), 0);
    int calls = 0;
    ASSERT_EQ(
        vorn_set_interrupt(
            fake.link, [](void* context) { ++*static_cast<int*>(context); }, &calls, &fake.error),
        0);
    vorn_poke(fake.link);
    fake.port->onWait = [] {};  // each wait settles the wake, as the real ones do
    fake.port->AddReads({Empty(), Data("\x02OK\x03")});
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(fake.link, "A", 1, answer, sizeof answer, &length, &fake.error), 0);
    EXPECT_EQ(calls, 0);
    vorn_close(fake.link);
}

// vorn_new and vorn_connect: the trace set between them hears the open.
// vorn_abandon lets the port go without touching it.
TEST(CInterface, ALinkSetUpBeforeItOpensAndOneAbandoned) {
    vorn_error error{};
    vorn_link* link = vorn_new(&error);
    ASSERT_NE(link, nullptr);
    std::vector<int> events;
    ASSERT_EQ(vorn_set_trace(
                  link,
                  [](void* context, int event, const void*, size_t) {
                      static_cast<std::vector<int>*>(context)->push_back(event);
                  },
                  &events, &error),
              0);
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "A", 1, answer, sizeof answer, &length, &error), VORN_ERR_NOT_OPEN);
    error.system_error = 99;
    EXPECT_EQ(vorn_connect(link, "\xff", &error), VORN_ERR_OPEN_PORT);
    EXPECT_EQ(error.system_error, 0u);  // nothing was opened: no system number
    EXPECT_EQ(vorn_connect(nullptr, "COM3", &error), VORN_BAD_ARGUMENT);
    vorn_close(link);

    auto owned = std::make_unique<CFakeTransport>();
    const auto log = owned->log;
    link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    vorn_abandon(link);
    EXPECT_EQ(std::count(log->begin(), log->end(), "close"), 0);
    EXPECT_EQ(log->back(), "abandon");
    vorn_abandon(nullptr);
}

}  // namespace
}  // namespace vorn::test
