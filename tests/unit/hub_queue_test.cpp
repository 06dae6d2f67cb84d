// SPDX-License-Identifier: MIT
// The hub's own rules, without a port: asks in turn and in order within a
// bound, raw frames split as the controller's line carries them, the
// command line, the back-off.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ask_queue.h"
#include "controller.h"
#include "frame_splitter.h"
#include "hub_options.h"
#include "named_case.h"
#include "request_memory.h"

namespace vorn::hub {
namespace {

using namespace std::chrono_literals;

Ask AskOf(AskerId asker, const std::string& command) {
    Ask ask;
    ask.asker = asker;
    ask.commands = {command};
    ask.reply = [](const Outcome&) {};
    return ask;
}

// Askers take turns, each one's asks in its own order, however many one
// queued first; one asker holds at most half the places, so that a burst
// leaves room for the others; past the bound an ask is refused, not dropped.
TEST(HubQueue, AskersTakeTurnsInTheirOwnOrderWithinTheBound) {
    CAskQueue queue(8);
    EXPECT_EQ(queue.Share(), 4u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.Push(AskOf(1, "a" + std::to_string(i))));
    }
    EXPECT_FALSE(queue.Push(AskOf(1, "a4"))) << "past its share";
    ASSERT_TRUE(queue.Push(AskOf(2, "b0")));
    ASSERT_TRUE(queue.Push(AskOf(2, "b1")));
    ASSERT_TRUE(queue.Push(AskOf(3, "c0")));
    ASSERT_TRUE(queue.Push(AskOf(3, "c1")));
    EXPECT_FALSE(queue.Push(AskOf(4, "d0"))) << "past the bound";
    EXPECT_EQ(queue.Depth(), 8u);
    std::vector<std::string> order;
    while (std::optional<Ask> next = queue.Pop(0ms)) {
        order.push_back(next->commands.at(0));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1", "a2", "a3"}));
    EXPECT_EQ(queue.Depth(), 0u);
    EXPECT_EQ(CAskQueue(1).Share(), 1u) << "a queue of one still takes one";
    EXPECT_EQ(CAskQueue(5).Share(), 3u);
}

// What was taken out at a stop leaves no trace: an asker that asks again
// is served as a new one.
TEST(HubQueue, AnAskerServedAgainAfterEverythingWasTakenOut) {
    CAskQueue queue(8);
    ASSERT_TRUE(queue.Push(AskOf(1, "a0")));
    ASSERT_TRUE(queue.Push(AskOf(1, "a1")));
    EXPECT_EQ(queue.TakeAll().size(), 2u);
    EXPECT_EQ(queue.Depth(), 0u);
    ASSERT_TRUE(queue.Push(AskOf(1, "a2")));
    std::optional<Ask> next = queue.Pop(0ms);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->commands.at(0), "a2");
}

// An ask whose asker went away before its turn is never sent.
TEST(HubQueue, AnAskWhoseAskerHasGoneIsDropped) {
    CAskQueue queue(8);
    Ask gone = AskOf(1, "gone");
    gone.gone->store(true);
    ASSERT_TRUE(queue.Push(Ask(gone)));
    ASSERT_TRUE(queue.Push(AskOf(2, "kept")));
    std::optional<Ask> next = queue.Pop(0ms);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->commands.at(0), "kept");
    EXPECT_FALSE(queue.Pop(0ms).has_value());
}

// A wait ends when an ask comes, when its time is up, or at Close.
TEST(HubQueue, APopWaitsForAnAskOrItsTimeOrTheClose) {
    CAskQueue queue(4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.Pop(50ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        queue.Close();
    });
    EXPECT_FALSE(queue.Pop(10s).has_value());
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(queue.Push(AskOf(1, "late")));
}

struct SplitCase : test::NamedCase {
    std::vector<std::string> pieces;
    std::vector<std::string> commands;
    size_t stray;
    size_t overlong;
};
const SplitCase kSplits[] = {
    {{"Whole"}, {"\x02VR\x03"}, {"VR"}, 0, 0},
    {{"InPieces"}, {"\x02V", "R\x03\x02LC", " A 1\x03"}, {"VR", "LC A 1"}, 0, 0},
    {{"BytesBeforeStx"}, {"xy\r\n\x02VR\x03"}, {"VR"}, 4, 0},
    {{"FrameLeftOpen"}, {"\x02VR\x02LC A 0\x03"}, {"LC A 0"}, 3, 0},
    {{"Overlong"}, {"\x02" + std::string(254, 'x') + "\x03\x02VR\x03"}, {"VR"}, 0, 1},
    {{"LongestFits"}, {"\x02" + std::string(253, 'x') + "\x03"}, {std::string(253, 'x')}, 0, 0},
    {{"Empty"}, {"\x02\x03"}, {""}, 0, 0},
};
class HubSplitTest : public ::testing::TestWithParam<SplitCase> {};
TEST_P(HubSplitTest, PassesOnlyWholeFramesWithinTheBound) {
    CFrameSplitter splitter;
    std::vector<std::string> commands;
    size_t stray = 0;
    size_t overlong = 0;
    for (const std::string& piece : GetParam().pieces) {
        const CFrameSplitter::Result result = splitter.Feed(piece.data(), piece.size());
        commands.insert(commands.end(), result.commands.begin(), result.commands.end());
        stray += result.strayBytes;
        overlong += result.overlongFrames;
    }
    EXPECT_EQ(commands, GetParam().commands);
    EXPECT_EQ(stray, GetParam().stray);
    EXPECT_EQ(overlong, GetParam().overlong);
}
INSTANTIATE_TEST_SUITE_P(Hub, HubSplitTest, ::testing::ValuesIn(kSplits), test::CaseName);

struct EntryCase : test::NamedCase {
    const char* text;
    const char* error;  // its beginning; "" when it is a good one
    const char* port;
    const char* host;
    const char* listen;
};
const EntryCase kEntries[] = {
    {{"Plain"}, "lamp=7", "", "COM7", "", ""},
    {{"PortName"}, "lamp=COM12", "", "COM12", "", ""},
    {{"NumberTooLarge"}, "lamp=99999999999", "the port of lamp: ", "", "", ""},
    {{"WithRawPort"},
     "lamp-1=/dev/ttyUSB0@127.0.0.1:4001",
     "",
     "/dev/ttyUSB0",
     "127.0.0.1",
     "4001"},
    {{"Network"}, "a_b=socket://10.0.0.7:4001@[::1]:0", "", "socket://10.0.0.7:4001", "::1", "0"},
    {{"NoEquals"}, "lamp", "--controller takes NAME=PORT", "", "", ""},
    {{"SlashInName"}, "a/b=7", "a controller's NAME is", "", "", ""},
    {{"DotsInName"}, "..=7", "a controller's NAME is", "", "", ""},
    {{"LongName"},
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=7",
     "a controller's NAME is",
     "",
     "",
     ""},
    {{"NoPort"}, "lamp=", "no PORT", "", "", ""},
    {{"BadRawPort"}, "lamp=7@127.0.0.1:70000", "the raw port of lamp must be", "", "", ""},
    {{"NoRawHost"}, "lamp=7@:4001", "the raw port of lamp is HOST:PORT", "", "", ""},
};
class HubEntryTest : public ::testing::TestWithParam<EntryCase> {};
TEST_P(HubEntryTest, ReadsAController) {
    const EntryCase& c = GetParam();
    ControllerEntry entry;
    const std::string error = ParseControllerEntry(c.text, entry);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    if (*c.error == '\0') {
        EXPECT_EQ(entry.settings.port, c.port);
        EXPECT_EQ(entry.listenHost, c.host);
        EXPECT_EQ(entry.listenPort, c.listen);
    }
}
INSTANTIATE_TEST_SUITE_P(Hub, HubEntryTest, ::testing::ValuesIn(kEntries), test::CaseName);

// A hub is named after its computer unless told: the host's first label,
// what a hub's name may not hold made '-'.
TEST(HubOptions, AHubIsNamedAfterItsHost) {
    EXPECT_EQ(HubNameOfHost("cell-7.plant.example"), "cell-7");
    EXPECT_EQ(HubNameOfHost("line 3+4"), "line-3-4");
    EXPECT_EQ(HubNameOfHost(std::string(80, 'h')), std::string(64, 'h'));
    EXPECT_EQ(HubNameOfHost(""), "vorn-hub");
    EXPECT_EQ(CheckHubName(HubNameOfHost("x\xc3\xa9y.local")), "");
}

TEST(HubOptions, TwoControllersOnOnePortAreRefused) {
    const HubOptions twice = ParseHubCommandLine({"--controller", "a=7", "--controller", "b=7"});
    EXPECT_EQ(twice.action, HubOptions::kBadUsage);
    EXPECT_EQ(twice.error, "a and b are on one port, COM7: a port has one owner");
    // A number and its COM name are one port.
    EXPECT_EQ(ParseHubCommandLine({"--controller", "a=7", "--controller", "b=COM7"}).action,
              HubOptions::kBadUsage);
    // None at all is told once the configuration file has had its say.
    EXPECT_EQ(ParseHubCommandLine({}).action, HubOptions::kRun);
    EXPECT_EQ(CheckControllers(ParseHubCommandLine({})).rfind("no controller given", 0), 0u);
    // A file with none is a hub waiting to be configured.
    HubOptions fromFile;
    fromFile.configRead = "/etc/vorn/hub.toml";
    EXPECT_EQ(CheckControllers(fromFile), "");
    const HubOptions good =
        ParseHubCommandLine({"--fixed", "--timeout=300", "--controller=a=7"});
    ASSERT_EQ(good.action, HubOptions::kRun) << good.error;
    EXPECT_TRUE(good.controllers[0].settings.fixed);
    EXPECT_EQ(good.controllers[0].settings.timeoutMs, 300u);
}

TEST(HubController, BacksOffASecondFirstThenTwiceAsLongUpTo30Seconds) {
    EXPECT_EQ(CController::BackOff(1), 1000ms);
    EXPECT_EQ(CController::BackOff(2), 2000ms);
    EXPECT_EQ(CController::BackOff(5), 16000ms);
    EXPECT_EQ(CController::BackOff(6), 30000ms);
    EXPECT_EQ(CController::BackOff(1000), 30000ms);
}

// An offline controller answers at once, with what keeps it offline.
TEST(HubController, AnOfflineControllerAnswersAtOnce) {
    ControllerSettings settings;
    settings.name = "lamp";
    settings.port = "/nonexistent/COM1";
    CController controller(settings);
    controller.Start();
    std::this_thread::sleep_for(100ms);
    Answer got;
    Ask ask = AskOf(1, "VR");
    ask.reply = [&got](const Outcome& outcome) { got = outcome.Last(); };
    controller.Submit(ask);
    EXPECT_EQ(got.code, -1001);
    EXPECT_EQ(got.message.rfind("++ Error -1001: Couldn't open port /nonexistent/COM1", 0), 0u)
        << got.message;
    EXPECT_FALSE(controller.Online());
    const auto start = std::chrono::steady_clock::now();
    controller.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A full queue answers at once that it is full, and every ask, taken or
// not, is counted and timed by the controller itself.
TEST(HubController, AFullQueueAnswersAtOnceAndEveryAskIsCounted) {
    ControllerSettings settings;
    settings.name = "lamp";
    settings.port = "/nonexistent/COM1";
    settings.queueCapacity = 2;
    CController controller(settings);  // not started: asks wait for the port's first try
    std::vector<Answer> answers;
    for (int i = 0; i < 3; ++i) {
        Ask ask = AskOf(static_cast<AskerId>(i + 1), "VR");
        ask.reply = [&answers](const Outcome& outcome) { answers.push_back(outcome.Last()); };
        controller.Submit(ask);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, -1017);
    EXPECT_EQ(answers[0].message, "++ Error -1017: vorn-hub: lamp's queue is full (2 asks wait): "
                                  "ask again later");
    EXPECT_EQ(controller.Depth(), 2u);
    EXPECT_EQ(controller.Asks(), 1u);
    EXPECT_EQ(controller.Errors(), (std::map<int32_t, uint64_t>{{-1017, 1}}));
    EXPECT_EQ(controller.AskTimes().count, 1u);
    EXPECT_EQ(controller.AskTimes().buckets[0], 1u) << "answered within a millisecond";
    controller.Stop();  // those waiting are answered that they were not sent
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].code, -1016);
    EXPECT_EQ(answers[2].code, -1016);
    EXPECT_EQ(controller.Asks(), 3u);
    EXPECT_EQ(controller.AskTimes().count, 3u);
    Ask late = AskOf(9, "VR");
    late.reply = [&answers](const Outcome& outcome) { answers.push_back(outcome.Last()); };
    controller.Submit(late);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[3].code, -1016) << "a stopped controller takes no ask";
}

Outcome OutcomeOf(const std::string& bytes) {
    Outcome outcome;
    outcome.answers.push_back(Answer{0, bytes, ""});
    return outcome;
}

// A request seen again within the window is told apart from a new one,
// with the first one's outcome once it has one; beyond the window or the
// bound in bytes it is forgotten, the oldest first.
TEST(HubRequestMemory, TellsARequestSeenAgainWithinTheWindowAndTheBound) {
    using namespace std::chrono_literals;
    // What a one-byte key costs unanswered: the key twice, and the entry.
    constexpr size_t kOneKey = 2 + CRequestMemory::kEntryOverhead;
    CRequestMemory memory(60s, 3 * kOneKey);
    const auto start = CRequestMemory::Clock::now();
    Outcome got;
    EXPECT_EQ(memory.Take("a", start, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(memory.Bytes(), kOneKey);
    EXPECT_EQ(memory.Take("a", start + 1s, got), CRequestMemory::Seen::kUnderWay);
    memory.Answered("a", OutcomeOf("LC A 1 OK"));
    EXPECT_EQ(memory.Take("a", start + 59s, got), CRequestMemory::Seen::kAnswered);
    ASSERT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(got.Last().bytes, "LC A 1 OK");
    EXPECT_EQ(memory.Take("a", start + 60s, got), CRequestMemory::Seen::kNew) << "a minute on";

    EXPECT_EQ(memory.Take("b", start + 61s, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(memory.Take("c", start + 61s, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(memory.Size(), 3u);
    EXPECT_EQ(memory.Take("d", start + 61s, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(memory.Size(), 3u) << "at most three";
    EXPECT_EQ(memory.Take("a", start + 62s, got), CRequestMemory::Seen::kNew) << "the oldest went";
    EXPECT_EQ(memory.Take("d", start + 62s, got), CRequestMemory::Seen::kUnderWay);

    memory.Forget("d");  // not run after all
    EXPECT_EQ(memory.Take("d", start + 63s, got), CRequestMemory::Seen::kNew);
    // A window on, what was forgotten and what was kept are gone alike.
    memory.Forget("a");
    EXPECT_EQ(memory.Take("e", start + 200s, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(memory.Size(), 1u);
    EXPECT_EQ(memory.Bytes(), kOneKey) << "what was forgotten is no longer counted";
}

// Large correlation data and answers count by their size: a few large
// requests push the old out, and the memory never holds more than its bound.
TEST(HubRequestMemory, IsBoundedByBytesNotByCount) {
    using namespace std::chrono_literals;
    constexpr size_t kMost = 256 * 1024;
    CRequestMemory memory(60s, kMost);
    const auto start = CRequestMemory::Clock::now();
    Outcome got;
    for (int i = 0; i < 100; ++i) {
        const std::string key = std::to_string(i) + std::string(60000, 'k');
        ASSERT_EQ(memory.Take(key, start, got), CRequestMemory::Seen::kNew);
        memory.Answered(key, OutcomeOf(std::string(500, 'a')));
        ASSERT_LE(memory.Bytes(), kMost) << i;
    }
    EXPECT_EQ(memory.Size(), kMost / (2 * 60002));
    const std::string newest = "99" + std::string(60000, 'k');
    EXPECT_EQ(memory.Take(newest, start, got), CRequestMemory::Seen::kAnswered);
    const std::string oldest = "0" + std::string(60000, 'k');
    EXPECT_EQ(memory.Take(oldest, start, got), CRequestMemory::Seen::kNew) << "the oldest went";
    // An answer larger than what is left pushes out what it must at once.
    CRequestMemory small(60s, 4096);
    ASSERT_EQ(small.Take("k", start, got), CRequestMemory::Seen::kNew);
    small.Answered("k", OutcomeOf(std::string(8192, 'a')));
    EXPECT_LE(small.Bytes(), 4096u);
    CRequestMemory tiny(60s, 10);
    EXPECT_EQ(tiny.Take("too large for it", start, got), CRequestMemory::Seen::kNew);
    EXPECT_EQ(tiny.Size(), 0u) << "a key larger than the bound is not kept";
}

}  // namespace
}  // namespace vorn::hub
