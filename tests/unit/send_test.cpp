// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "link_fixture.h"
#include "named_case.h"

namespace vorn::test {
namespace {

// Checks what sending a command does on the port and what it raises when the command cannot go
// out. Commands go through a link whose port is scripted: a test sets failures or queues write
// outcomes before the send, then compares the recorded calls and frames and the error kept by the
// link. Refusals made before the port is touched are told apart from writes that fail on the way
// by an empty call list. Frames are compared byte for byte, with STX and ETX around the command.
std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

struct FrameCase : vorn::test::NamedCase {
    std::wstring command;
    std::string frame;
};

// The empty command still makes a frame of two bytes, and 253 characters with STX and ETX make
// 255. A hex escape swallows every hex digit after it, so a command starting with A to F would
// need its literal split after \x02.
const FrameCase kFrames[] = {
    {{"VR"}, L"VR", "\x02VR\x03"},
    {{"LightOff"}, L"LC A 0", "\x02LC A 0\x03"},
    {{"Intensity"}, L"IY A 200", "\x02IY A 200\x03"},
    {{"Empty"}, L"", "\x02\x03"},
    {{"LongestThatFits"}, std::wstring(253, L'x'), "\x02" + std::string(253, 'x') + "\x03"},
};

// LinkTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class FrameTest : public LinkTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, PurgesThenWritesOneFrame) {
    OpenCom3();
    // Drops whatever the opening recorded, so the list compared below holds the send alone.
    port.calls.clear();
    EXPECT_EQ(link.SendCmd(GetParam().command), 0);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"purge", "write"}));
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(port.frames[0], Bytes(GetParam().frame));
}

INSTANTIATE_TEST_SUITE_P(Link, FrameTest, ::testing::ValuesIn(kFrames), vorn::test::CaseName);

TEST_F(LinkTest, SendOnANeverOpenedLinkRaisesNotOpenWithAnEmptyPath) {
    const CVORNRs232IoError error = Raised([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(error.m_nCode, -1008);
    // The path stands between two spaces in the message. With no path tried yet both spaces
    // remain, hence the double one.
    EXPECT_EQ(Narrow(error.m_strMessage),
              "++ Error -1008: Cannot do a SendCmd, Device  not opened");
    EXPECT_EQ(link.LastErrorText(), error.m_strMessage);
    EXPECT_EQ(link.SystemError(), 0u);
    EXPECT_TRUE(port.calls.empty());
    // Bytes the same as text.
    const CVORNRs232IoError bytes = Raised([&] { link.SendCmdBytes("VR"); });
    EXPECT_EQ(bytes.m_nCode, -1008);
    EXPECT_EQ(Narrow(bytes.m_strMessage),
              "++ Error -1008: Cannot do a SendCmd, Device  not opened");
    EXPECT_TRUE(port.calls.empty());
}

// One that nobody catches as the link's own is still a std::exception: a
// catch-all for those, or the runtime's report of an uncaught one, prints
// the message, in the locale's encoding.
TEST_F(LinkTest, TheErrorIsAStdExceptionWhoseWhatIsTheMessage) {
    try {
        link.SendCmd(L"VR");
        // Reached only when SendCmd returns without raising; FAIL then leaves the test.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), Narrow(link.LastErrorText()));
        EXPECT_NE(std::string(error.what()).find("-1008"), std::string::npos) << error.what();
    }
    const CVORNRs232IoError copy = Raised([&] { link.SendCmd(L"VR"); });
    const CVORNRs232IoError second = copy;  // by value, as it is caught
    EXPECT_STREQ(second.what(), Narrow(copy.m_strMessage).c_str());
}

TEST_F(LinkTest, SendAfterAFailedOpenNamesThePathTried) {
    port.failures[Step::kOpen] = 2;
    link.Open(L"COM9");
    port.calls.clear();
    const CVORNRs232IoError error = Raised([&] { link.SendCmd(L"VR"); });
    // The path comes from the open that failed: the link keeps it although the port never opened.
    EXPECT_EQ(Narrow(error.m_strMessage),
              "++ Error -1008: Cannot do a SendCmd, Device \\\\.\\COM9 not opened");
    // The open was scripted to fail with 2, yet the number is 0 here: a refusal that made no
    // system call does not carry an older number along.
    EXPECT_EQ(link.SystemError(), 0u);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(LinkTest, CommandTooLongForAFrameIsRefusedBeforeAnythingHappens) {
    OpenCom3();
    port.calls.clear();
    // One more than the longest command that fits. The message counts the command's 254 bytes,
    // without STX and ETX.
    const CVORNRs232IoError error = Raised([&] { link.SendCmd(std::wstring(254, L'x')); });
    EXPECT_EQ(error.m_nCode, -1010);
    EXPECT_EQ(Narrow(error.m_strMessage),
              "++ Error -1010: Command of 254 bytes is too long for \\\\.\\COM3, at most 253 "
              "fit a frame");
    EXPECT_EQ(link.SystemError(), 0u);
    EXPECT_TRUE(port.calls.empty());
    EXPECT_TRUE(link.IsOpen());
}

TEST_F(LinkTest, CommandWithAFrameByteIsRefusedBeforeAnythingHappens) {
    OpenCom3();
    // Positions count from 1 and name the first frame byte: in the first command ETX is the third
    // character, so 3, and the STX after it is not mentioned. The last command needs its length of
    // 4, since the literal would otherwise end at the NUL and leave a plain VR.
    for (const auto& [text, position] : std::vector<std::pair<std::wstring, int>>{
             {L"VR\x03\x02LC A 1", 3}, {L"\x02VR", 1}, {std::wstring(L"VR\0x", 4), 3}}) {
        port.calls.clear();
        // A lambda cannot capture a structured binding before C++20, so the command gets an
        // ordinary name first.
        const std::wstring& command = text;
        const CVORNRs232IoError error = Raised([&] { link.SendCmd(command); });
        EXPECT_EQ(error.m_nCode, -1013);
        EXPECT_EQ(Narrow(error.m_strMessage),
                  "++ Error -1013: Command holds a frame byte (STX, ETX or NUL) at byte " +
                      std::to_string(position) + " and is not sent to \\\\.\\COM3");
        EXPECT_EQ(link.SystemError(), 0u);
        EXPECT_TRUE(port.calls.empty());
    }
}

// Bytes given as bytes go out unconverted, under the same frame rules.
TEST_F(LinkTest, CommandBytesGoOutAsTheyAre) {
    OpenCom3();
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // escape \x80.
    link.SendCmdBytes(
        "A\xff\x80"
        "B");
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(port.frames[0], (std::vector<uint8_t>{0x02, 'A', 0xff, 0x80, 'B', 0x03}));
    EXPECT_EQ(Raised([&] { link.SendCmdBytes(std::string(254, 'x')); }).m_nCode, -1010);
    EXPECT_EQ(Raised([&] { link.SendCmdBytes(std::string("VR\0x", 4)); }).m_nCode, -1013);
    // Still the one frame from the first send: neither refused command reached the port.
    EXPECT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(CVORNSerio::FitOfCommand(std::string(253, 'x')), CVORNSerio::kCommandFits);
    size_t at = 0;
    // The offset given back counts from 0, so ETX after LC is at 2, while the error message would
    // call it byte 3.
    EXPECT_EQ(CVORNSerio::FitOfCommand("LC\x03", &at), CVORNSerio::kCommandHoldsFrameByte);
    EXPECT_EQ(at, 2u);
}

TEST_F(LinkTest, SuccessfulSendKeepsTheLastFailure) {
    OpenCom3();
    Raised([&] { link.SendCmd(std::wstring(300, L'x')); });
    const CString message = link.LastErrorText();
    port.writes.push_back({WriteOutcome::kPendingDone});
    EXPECT_EQ(link.SendCmd(L"VR"), 0);
    EXPECT_EQ(link.LastError(), -1010);
    EXPECT_EQ(link.LastErrorText(), message);
    // The error code and text stay from the refused command, but the system number follows the
    // latest write, which pended before it finished.
    EXPECT_EQ(link.SystemError(), kIoPending);
}

struct WriteFailure : vorn::test::NamedCase {
    WriteOutcome outcome;
    int32_t code;
    uint32_t sysError;
    const char* message;
};

// Only the timeout gives -1006, with no system text. The others give -1007 with the byte count and
// the text of the system number, whether the write was refused at once or failed after pending. A
// write that completes with 0 bytes is a failure too.
const WriteFailure kWriteFailures[] = {
    {{"PendingTooLong"},
     {WriteOutcome::kPendingTimeout},
     -1006,
     997,
     "++ Error -1006: WriteFile timed out\n\\\\.\\COM3"},
    {{"PendingThenFailed"},
     {WriteOutcome::kPendingFails, 31, 0},
     -1007,
     31,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0\nA device attached "
     "to the system is not functioning."},
    {{"PendingThenNothingWritten"},
     {WriteOutcome::kPendingDone, 121, 0},
     -1007,
     121,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0\nThe semaphore "
     "timeout period has expired."},
    {{"RefusedAtOnce"},
     {WriteOutcome::kRefused, 31},
     -1007,
     31,
     "++ Error -1007: Failed on WriteFile to \\\\.\\COM3, num bytes written 0\nA device attached "
     "to the system is not functioning."},
};

class WriteFailureTest : public LinkTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteFailureTest, RaisesWithMessageAndStaysOpen) {
    const WriteFailure& c = GetParam();
    OpenCom3();
    // Must be queued before the send, which uses it up as the result of its write.
    port.writes.push_back(c.outcome);
    const CVORNRs232IoError error = Raised([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(error.m_nCode, c.code);
    EXPECT_EQ(link.LastError(), c.code);
    EXPECT_EQ(link.SystemError(), c.sysError);
    EXPECT_EQ(Narrow(error.m_strMessage), c.message);
    EXPECT_EQ(error.m_strMessage, link.LastErrorText());
    EXPECT_TRUE(link.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Link, WriteFailureTest, ::testing::ValuesIn(kWriteFailures),
                         vorn::test::CaseName);

TEST_F(LinkTest, PendingWriteWaitsAtMost1000MsAndCountsPartialAsSuccess) {
    OpenCom3();
    // The frame is 8 bytes, 6 of command and 2 around it, and only 2 are reported written. That
    // still returns 0; a count of 0 would raise -1007.
    port.writes.push_back({WriteOutcome::kPendingDone, 0, 2});
    EXPECT_EQ(link.SendCmd(L"LC A 0"), 0);
    EXPECT_TRUE(port.Called("wait write 1000"));
    EXPECT_EQ(link.SystemError(), kIoPending);
}

}  // namespace
}  // namespace vorn::test
