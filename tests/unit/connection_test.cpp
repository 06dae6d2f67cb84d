// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "named_case.h"

namespace vorn::test {
namespace {

// Checks how the link opens, closes and reports errors, with a fake transport standing in for the
// serial port. A test scripts failures by step in port.failures, drives the link, then compares
// the return code, the link's error fields and the calls the port recorded. The failure table runs
// one open test per step; the tests after it cover repeated opens and closes, the wording of
// system errors, and the states in which the link must leave its port alone. Many tests empty
// port.calls midway, so what they compare is only what happened after that point.
struct OpenFailure : vorn::test::NamedCase {
    Step step;
    uint32_t error;
    int32_t code;
    const wchar_t* message;
};

// Each step a transport may fail at, with the link's code and message.
const OpenFailure kOpenFailures[] = {
    {{"NoSuchPort"},
     Step::kOpen,
     2,
     -1001,
     L"++ Error -1001: Couldn't open port \\\\.\\COM3\nThe system cannot find the file specified."},
    {{"TimeoutsRefused"},
     Step::kTimeouts,
     87,
     -1002,
     L"++ Error -1002: Couldn't set timeout values for \\\\.\\COM3\nThe parameter is incorrect."},
    {{"SettingsUnreadable"},
     Step::kReadSettings,
     1117,
     -1004,
     L"++ Error -1004: Couldn't set timeout values for \\\\.\\COM3\nThe request could not be "
     L"performed because of an I/O device error."},
    {{"SettingsRefused"},
     Step::kWriteSettings,
     87,
     -1003,
     L"++ Error -1003: Couldn't set baud rate or number of bits on \\\\.\\COM3\nThe parameter is "
     L"incorrect."},
};

// Joins the link fixture to a table row, so each row runs with a link and port of its own.
class OpenFailureTest : public LinkTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ReturnsCodeWithMessageAndHoldsNothing) {
    const OpenFailure& c = GetParam();
    port.failures[c.step] = c.error;

    EXPECT_EQ(link.Open(L"COM3"), c.code);
    EXPECT_EQ(link.LastError(), c.code);
    EXPECT_EQ(link.SystemError(), c.error);
    EXPECT_EQ(Narrow(link.LastErrorText()), Narrow(c.message));
    // The link asks for one open whichever step fails, and no "close" follows: a port that fails
    // at its timeouts or settings has to drop its own handle.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"path", "open"}));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(port.handle);

    // The failed attempt held nothing back, so the next one can succeed.
    port.failures.clear();
    EXPECT_EQ(link.Open(L"COM3"), 0);
    EXPECT_TRUE(link.IsOpen());
}

// The names become part of the test names, so gtest needs them unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Link, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         vorn::test::CaseName);

// The caller gives only "COM3"; the port is asked for the device path first, and the open then
// uses that path.
TEST_F(LinkTest, OpenAsksForTheLine) {
    OpenCom3();
    EXPECT_EQ(port.calls, (std::vector<std::string>{"path", "open"}));
    EXPECT_EQ(port.path, "\\\\.\\COM3");
    EXPECT_EQ(port.baud, 115200u);
    EXPECT_EQ(port.dataBits, 8u);
    EXPECT_EQ(port.queueBytes, 10000u);
    EXPECT_EQ(Narrow(link.Device()), "\\\\.\\COM3");
    EXPECT_TRUE(link.IsOpen());
}

TEST_F(LinkTest, OpenTwiceKeepsTheFirstPortAndPath) {
    OpenCom3();
    const size_t callsAfterFirst = port.calls.size();
    // Zero here does not mean COM12 is open: an open link answers success without calling the
    // port, and Device() still names COM3.
    EXPECT_EQ(link.Open(L"COM12"), 0);
    EXPECT_EQ(Narrow(link.Device()), "\\\\.\\COM3");
    EXPECT_EQ(port.calls.size(), callsAfterFirst);
}

TEST_F(LinkTest, TwoDigitPortNamesTakeTheSamePathForm) {
    ASSERT_EQ(link.Open(L"COM12"), 0);
    EXPECT_EQ(Narrow(link.Device()), "\\\\.\\COM12");
}

TEST_F(LinkTest, ErrorFieldResetRules) {
    // The 2 set here outlives the next successful Open, so only the code tells a caller whether
    // the last attempt failed; the system number and the text may be left from an earlier one.
    port.failures[Step::kOpen] = 2;
    link.Open(L"COM3");
    const CString message = link.LastErrorText();

    // Open clears the code but keeps the system number; a success keeps the message.
    port.failures.clear();
    EXPECT_EQ(link.Open(L"COM3"), 0);
    EXPECT_EQ(link.LastError(), 0);
    EXPECT_EQ(link.SystemError(), 2u);
    EXPECT_EQ(link.LastErrorText(), message);

    // Close clears both numbers.
    EXPECT_EQ(link.Close(), 0);
    EXPECT_EQ(link.LastError(), 0);
    EXPECT_EQ(link.SystemError(), 0u);
    EXPECT_EQ(link.LastErrorText(), message);
}

TEST_F(LinkTest, CloseOnANeverOpenedLinkChangesNothing) {
    EXPECT_EQ(link.Close(), 0);
    EXPECT_TRUE(link.LastErrorText().IsEmpty());
    EXPECT_TRUE(port.calls.empty());

    // Nor after a failed Open: the message stays, nothing is released twice.
    port.failures[Step::kOpen] = 2;
    link.Open(L"COM3");
    const CString message = link.LastErrorText();
    // Without this check the comparison after Close could pass with two empty texts.
    ASSERT_FALSE(message.IsEmpty());
    // The failed Open has logged its own calls, which would hide whether Close made one.
    port.calls.clear();
    EXPECT_EQ(link.Close(), 0);
    EXPECT_EQ(link.LastErrorText(), message);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(LinkTest, CloseClosesOnce) {
    OpenCom3();
    port.calls.clear();
    EXPECT_EQ(link.Close(), 0);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"close"}));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Close(), 0);
    EXPECT_EQ(port.calls.size(), 1u);
}

TEST_F(LinkTest, FailedCloseKeepsAHandleTheSystemStillHolds) {
    OpenCom3();
    port.failures[Step::kClose] = 6;
    // The system's text ends in a line break, while the message expected below does not: the link
    // cuts it off.
    port.systemTexts[6] = L"The handle is invalid.\r\n";
    EXPECT_EQ(link.Close(), -1005);
    EXPECT_EQ(link.SystemError(), 6u);
    EXPECT_EQ(Narrow(link.LastErrorText()),
              "++ Error -1005: Couldn't close port \\\\.\\COM3 properly\nThe handle is invalid.");
    EXPECT_TRUE(link.IsOpen());
}

TEST_F(LinkTest, FailedCloseForgetsADescriptorTheSystemLetGo) {
    // The port now loses its handle although its close fails. The link must then count as closed,
    // because a second close of a released POSIX descriptor could hit another file that has since
    // been given the same number.
    port.keepsHandleWhenCloseFails = false;
    OpenCom3();
    port.failures[Step::kClose] = 5;
    EXPECT_EQ(link.Close(), -1005);
    EXPECT_FALSE(link.IsOpen());
    port.calls.clear();
    EXPECT_EQ(link.Close(), 0);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(LinkTest, SystemTextIsTheFirstLineOnly) {
    port.systemTexts[1] = L"First line.\r\nSecond line.\r\n";
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(1)), "First line.");
}

TEST_F(LinkTest, SystemTextFallbackShowsLow16BitsAndTheLookupError) {
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(12345)),
              "No translation found for error code 12345, Formatmessage: 317");
    // 0x12345 is 74565, and its low 16 bits are 74565 - 65536 = 9029.
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(0x12345u)),
              "No translation found for error code 9029, Formatmessage: 317");
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(0xFFFFFFFFu)),
              "No translation found for error code 65535, Formatmessage: 317");
    // The lookup's own error is printed as the signed number it is.
    port.describeFailure = 0x80070005u;
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(12345)),
              "No translation found for error code 12345, Formatmessage: -2147024891");
}

// Where the system has no text for a number (Winsock's under Wine), what
// the port knows of it still follows.
TEST_F(LinkTest, WhatThePortKnowsOfANumberFollowsTheFallback) {
    port.meanings[10060] = "no connection within 3 s";
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(10060)),
              "No translation found for error code 10060, Formatmessage: 317: no connection "
              "within 3 s");
    // Once the system has a text of its own, that text stands alone and the port's meaning is not
    // added.
    port.systemTexts[10060] = L"A connection attempt failed.\r\n";
    EXPECT_EQ(Narrow(link.LookupSystemErrorText(10060)), "A connection attempt failed.");
}

TEST(LinkLifetime, DestructorClosesTheConnection) {
    auto owned = std::make_unique<CFakeTransport>();
    // Fetched before the transport moves into the link, because the log is read after the link is
    // gone.
    const auto log = owned->log;
    {
        vorn::test::CLinkOn link(std::move(owned));
        ASSERT_EQ(link.Open(L"COM1"), 0);
        log->clear();
    }
    EXPECT_EQ(*log, (std::vector<std::string>{"close"}));
}

// The link sends and reads only while it has opened its port and the port
// still has its handle: a port already open when given to a link not yet
// opened, or one that lost its handle under an open link, is not used.
TEST_F(LinkTest, ALinkUsesItsPortOnlyWhileBothAreOpen) {
    const struct {
        const char* state;
        bool linkOpened;
    } kStates[] = {{"the port open, the link not", false}, {"the link open, the port not", true}};
    for (const auto& row : kStates) {
        SCOPED_TRACE(row.state);
        if (row.linkOpened) {
            OpenCom3();
            // Takes the handle away behind the link's back, so the link still believes it is open.
            port.handle = false;
        } else {
            port.handle = true;
        }
        port.calls.clear();
        EXPECT_EQ(Raised([&] { link.SendCmd(L"VR"); }).m_nCode, vorn::kErrNotOpen);
        uint8_t buffer[600] = {};
        EXPECT_EQ(Raised([&] { link.ReadData(buffer); }).m_nCode, vorn::kErrNotOpen);
        EXPECT_EQ(link.Close(), 0);
        // The streamed front() is evaluated only when the check fails, and then there is at least
        // one call to show.
        EXPECT_TRUE(port.calls.empty()) << port.calls.front();
        link.Abandon();
        // Both rows share one link and port, so the handle set for the first must be gone before
        // the second opens the link.
        port.handle = false;
    }
}

}  // namespace
}  // namespace vorn::test
