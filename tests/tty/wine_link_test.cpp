// SPDX-License-Identifier: MIT
// The Win32 link on a real serial port: under Wine, a pseudo-terminal with
// vorn-sim at its far end. VORN_TEST_PORT names the port (COMn), and
// VORN_TEST_MISSING_PORT the number of one that does not exist.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "link_calls.h"
#include "vorn/serio.h"

namespace {

using namespace std::chrono_literals;
using vorn::CString;
using vorn::test::Ask;
using vorn::test::Exchange;
using vorn::test::Narrow;

// The ports the build hands out: the test's own, and one nobody listens on.
CString TestPort() {
    // TestPort takes the whole name from its variable, such as COM5, while MissingPort takes only
    // the digits.
    const char* port = std::getenv("VORN_TEST_PORT");
    // getenv gives null for an unset variable, which std::string must not be given. Pointer and
    // size fall back to the same empty text, so they agree.
    return vorn::FromAnsiBytes(port ? port : "", std::string(port ? port : "").size());
}

// The prefix is added here, so the variable must hold the number alone: 77 gives COM77.
std::string MissingPort() {
    const char* port = std::getenv("VORN_TEST_MISSING_PORT");
    return std::string("COM") + (port ? port : "");
}

TEST(WineLink, AnswersCommands) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    EXPECT_EQ(Narrow(link.Device()), "\\\\.\\" + Narrow(TestPort()));
    const Exchange version = Ask(link, L"VR");
    EXPECT_EQ(version.code, 0) << version.message;
    EXPECT_EQ(version.answer, "VORN LC-4 V2.10");
    const Exchange off = Ask(link, L"LC A 0");
    EXPECT_EQ(off.code, 0) << off.message;
    EXPECT_EQ(off.answer, "LC A 0 OK");
    EXPECT_EQ(link.Close(), 0);
}

TEST(WineLink, AnswersCommandsAsSoonAsComplete) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    // Twenty exchanges follow each other without a pause, so bytes left over from one answer would
    // show in the next. A failed exchange ends the test at once, a wrong text lets the loop go on.
    for (int i = 0; i < 20; ++i) {
        const Exchange version = Ask(link, L"VR");
        ASSERT_EQ(version.code, 0) << version.message;
        EXPECT_EQ(version.answer, "VORN LC-4 V2.10");
    }
    const Exchange on = Ask(link, L"LC A 1");
    EXPECT_EQ(on.code, 0) << on.message;
    EXPECT_EQ(on.answer, "LC A 1 OK");
    EXPECT_EQ(link.Close(), 0);
}

// Wine does not enforce share mode 0; the port's lock keeps a second link
// of ours out all the same.
TEST(WineLink, SecondLinkOnTheSamePortIsRefused) {
    CVORNSerio first;
    ASSERT_EQ(first.Open(TestPort()), 0);
    CVORNSerio second;
    EXPECT_EQ(second.Open(TestPort()), -1001);
}

TEST(WineLink, PortThatDoesNotExist) {
    CVORNSerio link;
    // The name is kept in a variable because its bytes are passed by pointer and length and are
    // needed again for the expected message.
    const std::string missing = MissingPort();
    EXPECT_EQ(link.Open(vorn::FromAnsiBytes(missing.data(), missing.size())), -1001);
    // rfind with position 0 can match only at the start, so this compares the first line alone,
    // its newline included. What the system adds after it may differ between systems.
    EXPECT_EQ(Narrow(link.LastErrorText())
                  .rfind("++ Error -1001: Couldn't open port \\\\.\\" + missing + "\n", 0),
              0u)
        << Narrow(link.LastErrorText());
}

TEST(WineLinkSilent, NoAnswerAfterAbout5SecondsInEitherMode) {
    for (const auto mode :
         {CVORNSerio::kReceiveFixedSchedule, CVORNSerio::kReceiveAsSoonAsComplete}) {
        // Each mode gets a link of its own, whose scope ends before the next one opens the same
        // port.
        CVORNSerio link;
        link.SetReceiveMode(mode);
        ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
        // The clock starts after Open, so only the exchange is measured.
        const auto start = std::chrono::steady_clock::now();
        const Exchange version = Ask(link, L"VR");
        EXPECT_EQ(version.code, -1014) << version.message;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the link did not give up early. The upper one leaves 2.5
        // seconds for slow scheduling.
        EXPECT_GE(elapsed, 5000ms) << "mode " << mode;
        EXPECT_LT(elapsed, 7500ms) << "mode " << mode;
    }
}

// A cancel from another thread ends an ask on a silent device within a few
// milliseconds, in either mode, and the message names the device.
TEST(WineLinkSilent, ACancelFromAnotherThreadEndsTheAsk) {
    for (const auto mode :
         {CVORNSerio::kReceiveFixedSchedule, CVORNSerio::kReceiveAsSoonAsComplete}) {
        CVORNSerio link;
        link.SetReceiveMode(mode);
        ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancelledAt = std::chrono::steady_clock::now();
            link.Cancel();
        });
        const Exchange version = Ask(link, L"VR");
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(version.code, -1016) << version.message;
        EXPECT_EQ(version.message, "++ Error -1016: Cancelled on " + Narrow(link.Device()));
        // Wide: Wine on a loaded machine may be slow to run the ask again.
        EXPECT_LT(ended - cancelledAt, 500ms) << "mode " << mode;
    }
}

TEST(WineLinkSplit, AnswerInPiecesWithPauses) {
    for (const auto mode :
         {CVORNSerio::kReceiveFixedSchedule, CVORNSerio::kReceiveAsSoonAsComplete}) {
        CVORNSerio link;
        link.SetReceiveMode(mode);
        ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
        // The pauses must not end the answer: both modes have to return the whole text, not its
        // first piece.
        const Exchange version = Ask(link, L"VR");
        EXPECT_EQ(version.code, 0) << version.message;
        EXPECT_EQ(version.answer, "VORN LC-4 V2.10");
    }
}

TEST(WineLinkHangUpMid, BrokenLineInTheMiddleOfAnAnswer) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    // The first exchange must succeed, or the error expected below could come from a line that
    // never worked.
    const Exchange version = Ask(link, L"VR");
    ASSERT_EQ(version.code, 0) << version.message;
    const auto start = std::chrono::steady_clock::now();
    const Exchange off = Ask(link, L"LC A 0");
    // The code depends on which call meets the break first: -1007 is a failed write, -1012 a read
    // refused at once, -1011 a read that failed while pending.
    EXPECT_TRUE(off.code == -1007 || off.code == -1012 || off.code == -1011)
        << off.code << " " << off.message;
    // Silence takes at least 5 seconds to be reported, so staying under 3 shows that the break
    // itself was noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

// Over a null-modem pair the far end's hang-up is only silence: the answers stop.
TEST(WineLinkNullModemHangUp, TheLineGoesQuiet) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    const Exchange version = Ask(link, L"VR");
    ASSERT_EQ(version.code, 0) << version.message;
    const Exchange off = Ask(link, L"LC A 0");
    // No call fails here, so the result is the code for a missing answer and not one of the read
    // or write failures.
    EXPECT_EQ(off.code, -1014) << off.message;
}

TEST(WineLinkNullModemHangUpMid, HalfAnAnswerIsAPartialAnswer) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    const Exchange version = Ask(link, L"VR");
    ASSERT_EQ(version.code, 0) << version.message;
    const Exchange off = Ask(link, L"LC A 0");
    EXPECT_EQ(off.code, -1014) << off.message;
    // The code is the same as for complete silence. Only the message shows that the first four
    // characters of "LC A 0 OK" had arrived.
    EXPECT_NE(off.message.find("response=\"LC A\""), std::string::npos) << off.message;
}

// No receive mode is set, so this covers the link's default one, where the mid-answer case above
// uses the fast one.
TEST(WineLinkHangUp, BrokenLineIsAnErrorNotAHang) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    const Exchange version = Ask(link, L"VR");
    ASSERT_EQ(version.code, 0) << version.message;
    ::Sleep(1000);  // the emulator hangs up a moment after its first answer
    // Taken after the sleep, so that its second does not count against the limit.
    const auto start = std::chrono::steady_clock::now();
    const Exchange off = Ask(link, L"LC A 0");
    EXPECT_TRUE(off.code == -1007 || off.code == -1012 || off.code == -1011)
        << off.code << " " << off.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    // Closing has to succeed even though the line is already gone.
    EXPECT_EQ(link.Close(), 0);
}

}  // namespace
