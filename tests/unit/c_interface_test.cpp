// SPDX-License-Identifier: MIT
// The C interface over a scripted transport: every code of the link comes
// out of it with the link's whole message and the system's number, nothing
// thrown across it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
};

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
         p.writes.push_back({WriteOutcome::kRefused, 31});
     },
     "VR",
     -1007,
     31,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0"},
    {{"ReadTimedOut"},
     [](CFakeTransport& p) {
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
}

INSTANTIATE_TEST_SUITE_P(CInterface, CInterfaceTest, ::testing::ValuesIn(kCases), CaseName);

// A tail later than the link watches for fails the next ask in the fast mode.
TEST(CInterface, ALateTailComesOutAsItsCode) {
    auto owned = std::make_unique<CFakeTransport>();
    owned->AddReads({Data("\x02"
                          "a\x03"),
                     Empty(),
                     {ReadEvent::kCameUnseen, {0x02, 'a', 0x03}},
                     Data("\x02"
                          "b\x03")});
    vorn_error error{};
    vorn_link* link = VornOpenOn(std::move(owned), "COM3", &error);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error), 0);
    char answer[16];
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error), 0);
    EXPECT_EQ(std::string(answer, length), "a");
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error), -1015);
    EXPECT_EQ(
        std::string(error.message).rfind("++ Error -1015: VORN on \\\\.\\COM3 sent 3 bytes", 0), 0u)
        << error.message;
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
    char answer[5] = {'-', '-', '-', '-', '!'};
    size_t length = 0;
    EXPECT_EQ(vorn_ask(link, "VR", 2, answer, 4, &length, &error), VORN_TOO_SMALL);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(std::string(answer, 5), "VORN!");
    vorn_close(link);
}

}  // namespace
}  // namespace vorn::test
