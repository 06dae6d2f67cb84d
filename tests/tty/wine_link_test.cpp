// The Win32 link on a real serial port: under Wine, a pseudo-terminal with
// vorn-sim at its far end. VORN_TEST_PORT names the port (COM20 ...).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "vorn/serio.h"

namespace {

using namespace std::chrono_literals;

std::string Narrow(const CString& text) {
    return vorn::ToAnsiBytes(text);
}

CString TestPort() {
    const char* port = std::getenv("VORN_TEST_PORT");
    return vorn::FromAnsiBytes(port ? port : "COM20", std::string(port ? port : "COM20").size());
}

bool UnderWine() {
    // Wine's own export, absent on Windows.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

int32_t Code(CVORNSerio& link, const wchar_t* command, CString& answer) {
    try {
        link.SendCmd(command);
        link.GetResponse(answer);
        return 0;
    } catch (CVORNRs232IoError error) {
        answer = error.m_strMessage;
        return error.m_nCode;
    }
}

TEST(WineLink, AnswersCommands) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    EXPECT_EQ(Narrow(link.Device()), "\\\\.\\" + Narrow(TestPort()));
    CString answer;
    EXPECT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
    EXPECT_EQ(Narrow(answer), "VORN LC-4 V2.10");
    EXPECT_EQ(Code(link, L"LC A 0", answer), 0) << Narrow(answer);
    EXPECT_EQ(Narrow(answer), "LC A 0 OK");
    EXPECT_EQ(link.Close(), 0);
}

TEST(WineLink, AnswersCommandsAsSoonAsComplete) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    CString answer;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
        EXPECT_EQ(Narrow(answer), "VORN LC-4 V2.10");
    }
    EXPECT_EQ(Code(link, L"LC A 1", answer), 0) << Narrow(answer);
    EXPECT_EQ(Narrow(answer), "LC A 1 OK");
    EXPECT_EQ(link.Close(), 0);
}

TEST(WineLink, SecondLinkOnTheSamePortIsRefused) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine does not enforce share mode 0; this runs on Windows only";
    }
    CVORNSerio first;
    ASSERT_EQ(first.Open(TestPort()), 0);
    CVORNSerio second;
    EXPECT_EQ(second.Open(TestPort()), -1001);
}

TEST(WineLink, PortThatDoesNotExist) {
    CVORNSerio link;
    EXPECT_EQ(link.Open(L"COM77"), -1001);
    EXPECT_EQ(
        Narrow(link.LastErrorText()).rfind("++ Error -1001: Couldn't open port \\\\.\\COM77\n", 0),
        0u)
        << Narrow(link.LastErrorText());
}

TEST(WineLinkSilent, NoAnswerAfterAbout5SecondsInEitherMode) {
    for (const auto mode :
         {CVORNSerio::kReceiveFixedSchedule, CVORNSerio::kReceiveAsSoonAsComplete}) {
        CVORNSerio link;
        link.SetReceiveMode(mode);
        ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
        CString answer;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Code(link, L"VR", answer), -1014) << Narrow(answer);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 5000ms) << "mode " << mode;
        EXPECT_LT(elapsed, 7500ms) << "mode " << mode;
    }
}

TEST(WineLinkSplit, AnswerInPiecesWithPauses) {
    for (const auto mode :
         {CVORNSerio::kReceiveFixedSchedule, CVORNSerio::kReceiveAsSoonAsComplete}) {
        CVORNSerio link;
        link.SetReceiveMode(mode);
        ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
        CString answer;
        EXPECT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
        EXPECT_EQ(Narrow(answer), "VORN LC-4 V2.10");
    }
}

TEST(WineLinkHangUpMid, BrokenLineInTheMiddleOfAnAnswer) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    CString answer;
    ASSERT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
    const auto start = std::chrono::steady_clock::now();
    const int32_t code = Code(link, L"LC A 0", answer);
    EXPECT_TRUE(code == -1007 || code == -1012 || code == -1011) << code << " " << Narrow(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

// Over a null-modem pair the far end's hang-up is only silence: the answers stop.
TEST(WineLinkNullModemHangUp, TheLineGoesQuiet) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    CString answer;
    ASSERT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
    EXPECT_EQ(Code(link, L"LC A 0", answer), -1014) << Narrow(answer);
}

TEST(WineLinkNullModemHangUpMid, HalfAnAnswerIsAPartialAnswer) {
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    CString answer;
    ASSERT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
    EXPECT_EQ(Code(link, L"LC A 0", answer), -1014) << Narrow(answer);
    EXPECT_NE(Narrow(answer).find("response=\"LC A\""), std::string::npos) << Narrow(answer);
}

TEST(WineLinkHangUp, BrokenLineIsAnErrorNotAHang) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(TestPort()), 0) << Narrow(link.LastErrorText());
    CString answer;
    ASSERT_EQ(Code(link, L"VR", answer), 0) << Narrow(answer);
    ::Sleep(1000);  // the emulator hangs up a moment after its first answer
    const auto start = std::chrono::steady_clock::now();
    const int32_t code = Code(link, L"LC A 0", answer);
    EXPECT_TRUE(code == -1007 || code == -1012 || code == -1011) << code << " " << Narrow(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_EQ(link.Close(), 0);
}

}  // namespace
