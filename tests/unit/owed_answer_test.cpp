// SPDX-License-Identifier: MIT
// An answer is owed after an ask that ended before its ETX was read, until
// that ETX comes or the device's answer window has passed since the command
// was written; the next command, and Close, wait for it and for nothing more.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link_calls.h"
#include "named_case.h"
#include "timed_device.h"
#include "vorn/serio.h"

namespace vorn::test {
namespace {

const std::string kStx = "\x02";
const std::string kEtx = "\x03";
constexpr uint64_t kMs = 1000;
constexpr uint64_t kWindowUs = CVORNSerio::kMaxQuietMs * kMs;

// A device that answers "OK <command>" `delayMs` after each command; in
// two pieces, the second 20 ms after the first, when `split`.
std::shared_ptr<CTimedLine> AnsweringAfter(uint64_t delayMs, bool split = false) {
    auto line = std::make_shared<CTimedLine>();
    line->rule = [delayMs, split](const std::string& command) {
        if (split) {
            return std::vector<Arrival>{{delayMs * kMs, kStx + "OK "},
                                        {(delayMs + 20) * kMs, command + kEtx}};
        }
        return std::vector<Arrival>{{delayMs * kMs, kStx + "OK " + command + kEtx}};
    };
    return line;
}

std::unique_ptr<CLinkOn> LinkOn(const std::shared_ptr<CTimedLine>& line,
                                CVORNSerio::EReceiveMode mode, uint32_t timeoutMs) {
    auto link = std::make_unique<CLinkOn>(std::make_unique<CTimedDevicePort>(line));
    link->SetReceiveMode(mode);
    link->SetQuietBudget(timeoutMs);
    EXPECT_EQ(link->Open(L"COM3"), 0);
    return link;
}

struct SlowDeviceCase : NamedCase {
    CVORNSerio::EReceiveMode mode;
    uint64_t delayMs;
    uint32_t timeoutMs;
    bool split;  // the answer in two pieces
};

std::vector<SlowDeviceCase> SlowDeviceCases() {
    std::vector<SlowDeviceCase> cases;
    static std::deque<std::string> names;  // a row's name lives as long as the test program
    constexpr auto kFixedMode = CVORNSerio::kReceiveFixedSchedule;
    for (const auto mode : {kFixedMode, CVORNSerio::kReceiveAsSoonAsComplete}) {
        for (const uint64_t delay : {300u, 450u, 1000u, 1200u}) {
            for (const uint32_t timeout : {50u, 100u, 200u}) {
                for (const bool split : {false, true}) {
                    SlowDeviceCase one;
                    names.push_back(std::string(mode == kFixedMode ? "Fixed" : "Fast") + "Delay" +
                                    std::to_string(delay) + "Timeout" + std::to_string(timeout) +
                                    (split ? "InPieces" : ""));
                    one.name = names.back().c_str();
                    one.mode = mode;
                    one.delayMs = delay;
                    one.timeoutMs = timeout;
                    one.split = split;
                    cases.push_back(one);
                }
            }
        }
    }
    return cases;
}

class SlowDeviceTest : public ::testing::TestWithParam<SlowDeviceCase> {};

// Whatever the device's delay against the time-out, an ask gets its own
// command's answer or fails; on one link, and on a link opened on the same
// port right after the first is closed. A command goes out only once the
// answer owed before it has come, and no later than that.
TEST_P(SlowDeviceTest, EveryAnswerIsItsOwnCommands) {
    const SlowDeviceCase& c = GetParam();
    const auto line = AnsweringAfter(c.delayMs, c.split);
    const uint64_t lastPieceMs = c.delayMs + (c.split ? 20 : 0);
    std::vector<std::wstring> asked = {L"A", L"B", L"C", L"D", L"E", L"F"};
    {
        const auto link = LinkOn(line, c.mode, c.timeoutMs);
        for (const std::wstring& command : asked) {
            const Exchange got = Ask(*link, command.c_str());
            if (got.code == 0) {
                EXPECT_EQ(got.answer, "OK " + Narrow(CString(command)));
            } else {
                EXPECT_EQ(got.code, -1014) << got.message;
                EXPECT_EQ(got.answer, "");
            }
        }
        EXPECT_EQ(link->Close(), 0);
    }
    const auto next = LinkOn(line, c.mode, c.timeoutMs);
    const Exchange first = Ask(*next, L"G");
    EXPECT_TRUE(first.code == -1014 || first.answer == "OK G") << first.answer;

    ASSERT_EQ(line->writes.size(), asked.size() + 1);
    // A fixed schedule finds an answer within a poll and its pause.
    const uint64_t slackUs = c.mode == CVORNSerio::kReceiveFixedSchedule ? 200 * kMs : 5 * kMs;
    for (size_t i = 1; i < line->writes.size(); ++i) {
        const uint64_t gapUs = line->writes[i].first - line->writes[i - 1].first;
        EXPECT_GE(gapUs, lastPieceMs * kMs) << "before " << line->writes[i].second;
        EXPECT_LE(gapUs, lastPieceMs * kMs + slackUs) << "before " << line->writes[i].second;
    }
}

INSTANTIATE_TEST_SUITE_P(OwedAnswer, SlowDeviceTest, ::testing::ValuesIn(SlowDeviceCases()),
                         CaseName);

// A device whose answer breaks the frame rules: how long the next command
// waits after the ask that failed (or passed) on it.
struct FaultCase : NamedCase {
    CVORNSerio::EReceiveMode mode;
    uint32_t timeoutMs;
    std::vector<Arrival> answer;
    int code;  // of the ask
    // The next command goes out at most this long after the ask ended or,
    // where 0, at the end of the answer window after the first command.
    uint64_t waitUs;
};

const std::string k600(600, 'a');
constexpr auto kFixed = CVORNSerio::kReceiveFixedSchedule;
constexpr auto kFast = CVORNSerio::kReceiveAsSoonAsComplete;
constexpr uint32_t kDefault = CVORNSerio::kMaxQuietMs;
constexpr uint64_t kAtWindowEnd = 0;
// The watch for the rest of a tail seen at once: the line's window and the calls.
constexpr uint64_t kTailWatchUs = 3 * kMs;

const FaultCase kFaults[] = {
    {{"FixedBadFirstByte"}, kFixed, kDefault, {{10 * kMs, "\nVORN" + kEtx}}, -1014, kMs},
    {{"FastBadFirstByte"}, kFast, kDefault, {{10 * kMs, "\nVORN" + kEtx}}, -1014, kMs},
    {{"FixedTooLong"}, kFixed, kDefault, {{10 * kMs, kStx + k600 + kEtx}}, -1014, kMs},
    {{"FastTooLong"}, kFast, kDefault, {{10 * kMs, kStx + k600 + kEtx}}, -1014, kMs},
    // The ETX comes after the read that found the answer too long.
    {{"FastTooLongEtxLater"},
     kFast,
     kDefault,
     {{10 * kMs, kStx + k600}, {30 * kMs, kEtx}},
     -1014,
     30 * kMs},
    {{"FixedDouble"},
     kFixed,
     kDefault,
     {{10 * kMs, kStx + "OK" + kEtx + kStx + "OK" + kEtx}},
     0,
     kTailWatchUs},
    {{"FastDouble"},
     kFast,
     kDefault,
     {{10 * kMs, kStx + "OK" + kEtx + kStx + "OK" + kEtx}},
     0,
     kTailWatchUs},
    // The whole window has passed while the ask waited for the ETX.
    {{"FixedNoEtx"}, kFixed, kDefault, {{10 * kMs, kStx + "partial"}}, -1014, kMs},
    {{"FastNoEtx"}, kFast, kDefault, {{10 * kMs, kStx + "partial"}}, -1014, kMs},
    {{"FixedSilent"}, kFixed, kDefault, {}, -1014, kMs},
    // A short time-out: the rest of the window, and nothing past it.
    {{"FastShortTimeoutNoEtx"}, kFast, 200, {{10 * kMs, kStx + "partial"}}, -1014, kAtWindowEnd},
    {{"FastShortTimeoutSilent"}, kFast, 200, {}, -1014, kAtWindowEnd},
    // A time-out longer than the fixed schedule's is the window.
    {{"FastLongTimeoutSilent"}, kFast, 8000, {}, -1014, kMs},
};

class FaultDeviceTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultDeviceTest, TheNextCommandWaitsOnlyForWhatIsOwed) {
    const FaultCase& c = GetParam();
    auto line = std::make_shared<CTimedLine>();
    bool first = true;
    line->rule = [&](const std::string& command) {
        if (first) {
            first = false;
            return c.answer;
        }
        return std::vector<Arrival>{{kMs, kStx + "OK " + command + kEtx}};
    };
    const auto link = LinkOn(line, c.mode, c.timeoutMs);
    const Exchange faulty = Ask(*link, L"A");
    EXPECT_EQ(faulty.code, c.code) << faulty.message;
    const uint64_t endedUs = line->nowUs;
    const Exchange next = Ask(*link, L"B");
    EXPECT_EQ(next.code, 0) << next.message;
    EXPECT_EQ(next.answer, "OK B");
    ASSERT_EQ(line->writes.size(), 2u);
    if (c.waitUs == kAtWindowEnd) {
        const uint64_t afterFirstUs = line->writes[1].first - line->writes[0].first;
        EXPECT_GE(afterFirstUs, kWindowUs);
        EXPECT_LE(afterFirstUs, kWindowUs + kMs);
    } else {
        EXPECT_LE(line->writes[1].first - endedUs, c.waitUs);
    }
}

INSTANTIATE_TEST_SUITE_P(OwedAnswer, FaultDeviceTest, ::testing::ValuesIn(kFaults), CaseName);

// Close, and DropLateAnswer before it, let the owed answer come, so that
// the next program on the port does not get it; after a cancel, which says
// the caller is done waiting, neither waits.
TEST(OwedAnswer, CloseAndDropLateAnswerWaitUnlessTheAskWasCancelled) {
    const std::pair<const char*, std::function<void(CVORNSerio&)>> settles[] = {
        {"Close", [](CVORNSerio& link) { EXPECT_EQ(link.Close(), 0); }},
        {"DropLateAnswer", [](CVORNSerio& link) { WithoutError([&] { link.DropLateAnswer(); }); }},
    };
    for (const auto& [name, settle] : settles) {
        for (const bool cancelled : {false, true}) {
            SCOPED_TRACE(std::string(name) + (cancelled ? ", cancelled" : ", timed out"));
            const auto line = AnsweringAfter(300);
            auto port = std::make_unique<CTimedDevicePort>(line);
            CTimedDevicePort& device = *port;
            CLinkOn link(std::move(port));
            link.SetReceiveMode(kFast);
            link.SetQuietBudget(100);
            ASSERT_EQ(link.Open(L"COM3"), 0);
            if (cancelled) {
                device.onWait = [&] { link.Cancel(); };  // as from another thread, mid-ask
            }
            const uint64_t sentUs = line->nowUs;
            EXPECT_EQ(Ask(link, L"A").code, cancelled ? -1016 : -1014);
            device.onWait = nullptr;
            settle(link);
            EXPECT_EQ(line->nowUs - sentUs >= 300 * kMs, !cancelled);
            EXPECT_LT(line->nowUs - sentUs, 305 * kMs);
        }
    }
}

// A line that never stops sending holds the next command no longer than
// twice the window after the unanswered one.
TEST(OwedAnswer, AnEndlessAnswerEndsTheWaitAllTheSame) {
    auto line = std::make_shared<CTimedLine>();
    line->rule = [](const std::string&) {
        std::vector<Arrival> flood;
        for (uint64_t at = 0; at < 60 * 1000 * kMs; at += 50 * kMs) {
            flood.push_back({at + kMs, std::string(64, 'x')});
        }
        return flood;
    };
    const auto link = LinkOn(line, kFast, 200);
    EXPECT_EQ(Ask(*link, L"A").code, -1014);
    WithoutError([&] { link->SendCmd(L"B"); });
    ASSERT_EQ(line->writes.size(), 2u);
    EXPECT_LE(line->writes[1].first - line->writes[0].first, 2 * kWindowUs + 60 * kMs);
}

}  // namespace
}  // namespace vorn::test
