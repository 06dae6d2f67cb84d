// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link_fixture.h"
#include "named_case.h"
#include "quiet_observer.h"
#include "vorn/trace.h"

namespace vorn::test {
namespace {

const std::string kStx = "\x02";
const std::string kEtx = "\x03";

struct AnswerCase : vorn::test::NamedCase {
    std::vector<ReadEvent> reads;
    bool ok;
    std::string answer;    // the text returned, or the partial one in the -1014 message
    size_t emptyPolls;     // empty polls taken
    uint32_t fastQuietMs;  // quiet time counted in the as-soon-as-complete mode
};

std::vector<ReadEvent> WithEmptyPolls(std::vector<ReadEvent> reads, size_t count,
                                      size_t at = std::string::npos) {
    const size_t where = std::min(at, reads.size());
    reads.insert(reads.begin() + static_cast<long>(where), count, Empty());
    return reads;
}

const std::string k511(511, 'a');

const AnswerCase kAnswers[] = {
    {{"OneChunk"}, {Data(kStx + "VORN 1.0" + kEtx)}, true, "VORN 1.0", 0, 0},
    {{"EmptyFrame"}, {Data(kStx + kEtx)}, true, "", 0, 0},
    {{"SplitAfterFirstTextByte"}, {Data(kStx + "O"), Data("K 0" + kEtx)}, true, "OK 0", 0, 0},
    {{"SplitWithGaps"},
     WithEmptyPolls({Data(kStx + "A"), Empty(), Empty(), Data("B"), Empty(), Data("C" + kEtx)}, 3,
                    0),
     true,
     "ABC",
     6,
     400},
    {{"StxAloneThenRest"}, {Data(kStx), Data("OK" + kEtx)}, true, "OK", 0, 0},
    {{"AnswerAfter49EmptyPolls"},
     WithEmptyPolls({Data(kStx + "late" + kEtx)}, 49, 0),
     true,
     "late",
     49,
     4900},
    {{"Exactly511TextBytes"}, {Data(kStx + k511 + kEtx)}, true, k511, 0, 0},
    {{"Exactly511SplitBeforeEtx"}, {Data(kStx + k511), Data(kEtx)}, true, k511, 0, 0},
    {{"TwoFramesOnlyFirstCounts"},
     {Data(kStx + "one" + kEtx + kStx + "two" + kEtx)},
     true,
     "one",
     0,
     0},
    {{"StxInsideTextIsText"},
     {Data(kStx + "a" + kStx + "b" + kEtx)},
     true,
     "a\x02"
     "b",
     0,
     0},
    {{"ZeroByteCutsText"}, {Data(kStx + std::string("ab\0cd", 5) + kEtx)}, true, "ab", 0, 0},
    {{"NothingAtAll"}, {}, false, "", 50, 5100},
    {{"BadFirstByte"}, {Data("\nVORN" + kEtx)}, false, "", 0, 0},
    {{"EtxNeverComes"}, {Data(kStx + "partial")}, false, "partial", 50, 5100},
    {{"TooLong512"}, {Data(kStx + k511 + "b" + kEtx)}, false, k511, 0, 0},
    {{"PollsSharedAcrossGaps"}, WithEmptyPolls({Data(kStx + "x")}, 25, 0), false, "x", 50, 5100},
    // A pending read leaves 997 behind; the -1014 that follows clears it.
    {{"PendingChunkThenSilence"},
     {{ReadEvent::kPendingData, {0x02, 'a', 'b'}}},
     false,
     "ab",
     50,
     5100},
    // A trickle of text with pauses between: within the bound, and past it.
    {{"TrickleUnderTheBound"},
     WithEmptyPolls(WithEmptyPolls({Data(kStx + "a"), Data("b"), Data("c" + kEtx)}, 20, 2), 20, 1),
     true,
     "abc",
     40,
     3800},
    {{"TricklePastTheBound"},
     WithEmptyPolls(WithEmptyPolls({Data(kStx + "a"), Data("b"), Data("c" + kEtx)}, 30, 2), 30, 1),
     false,
     "ab",
     50,
     5100},
};

class AnswerTest : public LinkTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
    // Runs the case's reads through GetResponse: the answer, or -1014 with
    // the partial answer in its message and in the caller's text.
    void ExpectOutcome(const AnswerCase& c) {
        OpenCom3();
        port.reads.assign(c.reads.begin(), c.reads.end());
        CString answer = L"stale";
        if (c.ok) {
            EXPECT_EQ(link.GetResponse(answer), 0);
        } else {
            const CVORNRs232IoError error = Raised([&] { link.GetResponse(answer); });
            EXPECT_EQ(error.m_nCode, -1014);
            EXPECT_EQ(link.SystemError(), 0u);
            EXPECT_EQ(
                Narrow(error.m_strMessage),
                "++ Error -1014: Incomplete or no response from VORN on \\\\.\\COM3\nresponse=\"" +
                    c.answer + "\"");
        }
        EXPECT_EQ(Narrow(answer), c.answer);
        EXPECT_EQ(link.LastAnswerBytes(), c.answer);
    }
};

TEST_P(AnswerTest, AssemblesOneFrame) {
    const AnswerCase& c = GetParam();
    ExpectOutcome(c);
    // One pause before the first poll and one after each empty poll, all of 100 ms.
    EXPECT_EQ(port.sleeps, std::vector<uint32_t>(1 + c.emptyPolls, 100));
}

// The same inputs give the same results and messages when the link returns
// as soon as the answer is complete; silence is counted, never slept. After
// the first complete answer the line is watched once for a tail, over the
// line's own window.
TEST_P(AnswerTest, AssemblesOneFrameAsSoonAsComplete) {
    const AnswerCase& c = GetParam();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ExpectOutcome(c);
    // A run of one command pays for no watch after its answer.
    EXPECT_EQ(port.quietUs, uint64_t{c.fastQuietMs} * 1000);
    EXPECT_TRUE(port.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Link, AnswerTest, ::testing::ValuesIn(kAnswers), vorn::test::CaseName);

TEST_F(LinkTest, NoAnswerTakesTheWholeWindowOf5100Ms) {
    OpenCom3();
    CString answer;
    Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(port.TotalSleep(), 5100u);
}

TEST_F(LinkTest, AsSoonAsCompleteGivesUpAfter5100MsOfQuiet) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    CString answer;
    Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(port.quietUs, 5100000u);
    EXPECT_TRUE(port.sleeps.empty());
}

// A device that sends more after its ETX (a line end, the frame again):
// the fast mode drops it with the answer, as the fixed schedule's first
// pause does, so that the next command gets its own answer. (The empty
// event stands for the time until the next answer comes.)
struct TailCase : vorn::test::NamedCase {
    std::string tail;
};
const TailCase kTails[] = {{{"LineEnd"}, "\r\n"},
                           {{"FrameAgain"},
                            "\x02"
                            "first\x03"}};

class TailTest : public LinkTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(TailTest, NoAnswerGoesToTheWrongCommand) {
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    for (const char* answer : {"first", "second", "third"}) {
        port.AddReads({Data(kStx + answer + kEtx), Data(GetParam().tail), Empty()});
    }
    for (const char* answer : {"first", "second", "third"}) {
        const Exchange got = Ask(link, L"VR");
        EXPECT_EQ(got.code, 0) << got.message;
        EXPECT_EQ(got.answer, answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, TailTest, ::testing::ValuesIn(kTails), vorn::test::CaseName);

TEST_F(LinkTest, AsSoonAsCompleteWatchesAnHonestDeviceOnlyOnce) {
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    // Nothing follows the first answer: the line is watched for the line's
    // window once, before the next command, and never again. A run that
    // ends at the first answer waits for nothing after it.
    port.AddReads({Data(kStx + "a" + kEtx), Empty(), Data(kStx + "b" + kEtx), Empty(),
                   Data(kStx + "c" + kEtx)});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    EXPECT_EQ(port.quietUs, 0u);
    WithoutError([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(port.quietUs, port.tailWindowUs);
    CString second;
    WithoutError([&] { link.GetResponse(second); });
    EXPECT_EQ(Narrow(second), "b");
    EXPECT_EQ(Ask(link, L"VR").answer, "c");
    EXPECT_EQ(Ask(link, L"VR").code, -1014);
    int watchesBeforePurge = 0;
    for (size_t i = 1; i < port.calls.size(); ++i) {
        watchesBeforePurge += port.calls[i] == "purge" && port.calls[i - 1] == "wait input";
    }
    EXPECT_EQ(watchesBeforePurge, 1);
}

// Bytes that come after the line's window were seen by no watch: the purge
// finds them. The fast mode then refuses the command rather than risk a
// shifted answer, and says what to set; the fixed schedule, whose first
// pause covers most tails, tells the observer only.
// Lets go of the observer before the observer goes, however the test ends.
struct Observing {
    Observing(CVORNSerio& link, CLinkObserver& observer) : m_link(link) {
        link.SetObserver(&observer);
    }
    ~Observing() { m_link.SetObserver(nullptr); }
    CVORNSerio& m_link;
};

struct CountingObserver final : CQuietObserver {
    void TailDropped(std::size_t count, bool late) override {
        (late ? lateBytes : atOnceBytes) += count;
    }
    void LateAnswerDropped(std::size_t count, uint32_t afterMs) override {
        lateAnswerBytes += count;
        lateAnswerAfterMs = afterMs;
    }
    std::size_t lateAnswerBytes = 0;
    uint32_t lateAnswerAfterMs = 0;
    std::size_t lateBytes = 0;
    std::size_t atOnceBytes = 0;
};

TEST_F(LinkTest, LateTailFailsTheNextCommandInTheFastMode) {
    CountingObserver seen;
    const Observing observing(link, seen);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    port.AddReads({Data(kStx + "a" + kEtx),
                   Empty(),
                   {ReadEvent::kCameUnseen, {0x02, 'a', 0x03}},
                   Data(kStx + "b" + kEtx)});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    const Exchange late = Ask(link, L"VR");
    EXPECT_EQ(late.code, -1015);
    EXPECT_EQ(late.message,
              "++ Error -1015: VORN on \\\\.\\COM3 sent 3 bytes after an answer, more than 2 ms "
              "after it: answers may be shifted, so the command is not sent. Set a tail wait "
              "(vorn-cmd --tail-wait MS) longer than the device takes to send them");
    EXPECT_EQ(port.frames.size(), 1u);  // the second command never went out
    EXPECT_EQ(seen.lateBytes, 3u);
    EXPECT_EQ(link.SystemError(), 0u) << "the device's doing, not the system's";
    EXPECT_EQ(Ask(link, L"VR").answer, "b");
}

// A tail that comes in pieces is watched past the tail wait for as long as
// its pieces keep coming within the line's window of each other: every
// piece is dropped as the tail, none is late, and the watch ends once the
// line has been quiet for the window after the last.
TEST_F(LinkTest, ATailInPiecesIsWatchedUntilTheLineIsQuiet) {
    CountingObserver seen;
    const Observing observing(link, seen);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    port.tailWindowUs = 150000;
    link.SetTailWait(250);
    OpenCom3();
    // Each empty event is up to 100 ms of quiet; the link's first look (over
    // the line's window) takes the first two, so "\r" comes 150 ms after the
    // answer, past the 150 ms window but within the tail wait, and "\n" 100
    // ms later, past the tail wait but within the window of the "\r".
    port.AddReads({Data(kStx + "a" + kEtx), Empty(), Empty(), Data("\r"), Empty(), Data("\n"),
                   Empty(), Empty(), Data(kStx + "b" + kEtx)});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    const uint64_t answeredUs = port.nowUs;
    WithoutError([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(port.nowUs - answeredUs, 400000u) << "quiet for 150 ms after the piece at 250 ms";
    CString answer;
    WithoutError([&] { link.GetResponse(answer); });
    EXPECT_EQ(Narrow(answer), "b");
    EXPECT_EQ(seen.atOnceBytes, 2u);
    EXPECT_EQ(seen.lateBytes, 0u);
}

// A cancel that the port's own wait hears ends the ask with -1016, and
// leaves the answer owed, as a time-out does.
TEST_F(LinkTest, ACancelEndsTheAskAndLeavesTheAnswerOwed) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    port.onWait = [&] { link.Cancel(); };
    const Exchange cancelled = Ask(link, L"A");
    EXPECT_EQ(cancelled.code, -1016);
    EXPECT_EQ(cancelled.message, "++ Error -1016: Cancelled on \\\\.\\COM3");
    EXPECT_EQ(link.SystemError(), 0u);
    port.onWait = nullptr;
    port.AddReads({Data(kStx + "OK A" + kEtx), Data(kStx + "OK B" + kEtx)});
    const Exchange next = Ask(link, L"B");
    EXPECT_EQ(next.code, 0) << next.message;
    EXPECT_EQ(next.answer, "OK B");
}

// A cancel heard while the line is watched for a tail, before the next
// command, ends that call with -1016: the command is not sent.
TEST_F(LinkTest, ACancelDuringTheTailWaitSendsNothing) {
    link.SetTailWait(150);
    OpenCom3();
    port.AddReads({Data(kStx + "a" + kEtx), Empty(), Empty(), Data(kStx + "b" + kEtx)});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    port.calls.clear();
    port.onWait = [&] { link.Cancel(); };
    EXPECT_EQ(Raised([&] { link.SendCmd(L"LC A 1"); }).m_nCode, -1016);
    port.onWait = nullptr;
    EXPECT_TRUE(port.Called("wait input")) << "the tail was not watched";
    EXPECT_FALSE(port.Called("write"));
}

// In the fast mode, the first look after an answer, made when the caller
// comes back after the line's window, takes what waits as a tail sent at
// once, of any length; where none waits the link learns that the device
// sends none, and watches no later answer for one.
TEST_F(LinkTest, TheFirstLookAfterAnAnswerLearnsWhetherTheDeviceSendsTails) {
    const struct {
        const char* tail;
        bool watchedLater;
    } kTails[] = {{"", false}, {"\r", true}, {"\r\n", true}};
    for (const auto& row : kTails) {
        SCOPED_TRACE(std::string("tail \"") + row.tail + "\"");
        CountingObserver seen;
        const Observing observing(link, seen);
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        OpenCom3();
        const std::string tail = row.tail;
        port.AddReads({Data(kStx + "a" + kEtx)});
        if (!tail.empty()) {
            port.AddReads({Data(tail)});
        }
        port.AddReads({Empty(), Data(kStx + "b" + kEtx), Empty(), Data(kStx + "c" + kEtx)});
        EXPECT_EQ(Ask(link, L"VR").answer, "a");
        port.nowUs += 50000;  // the caller comes back after the line's window
        EXPECT_EQ(Ask(link, L"VR").answer, "b");
        EXPECT_EQ(seen.atOnceBytes, tail.size());
        EXPECT_EQ(seen.lateBytes, 0u);
        port.calls.clear();
        EXPECT_EQ(Ask(link, L"VR").answer, "c");
        const auto written = std::find(port.calls.begin(), port.calls.end(), "write");
        EXPECT_EQ(std::find(port.calls.begin(), written, "wait input") != written, row.watchedLater)
            << "a watch for a tail before the command";
        link.Close();
    }
}

TEST_F(LinkTest, LateTailIsOnlyToldInTheFixedSchedule) {
    CountingObserver seen;
    const Observing observing(link, seen);
    OpenCom3();
    port.AddReads(
        {Data(kStx + "a" + kEtx), {ReadEvent::kCameUnseen, {'\r', '\n'}}, Data(kStx + "b" + kEtx)});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    port.nowUs += 50000;  // the caller comes back after the line's window
    EXPECT_EQ(Ask(link, L"VR").answer, "b");
    EXPECT_EQ(seen.lateBytes, 2u);
    EXPECT_FALSE(port.Called("wait input"));  // the fixed schedule's calls stay as they are
}

// With a tail wait, the link waits that long after each answer before the
// next command, dropping what comes (and the rest of what keeps coming
// within the line's window), in both modes.
TEST_F(LinkTest, TailWaitCoversLateTailsInBothModes) {
    CountingObserver seen;
    const Observing observing(link, seen);
    link.SetTailWait(150);
    for (const auto mode :
         {CVORNSerio::kReceiveAsSoonAsComplete, CVORNSerio::kReceiveFixedSchedule}) {
        seen = CountingObserver();
        link.Close();
        link.SetReceiveMode(mode);
        OpenCom3();
        for (const char* answer : {"a", "b", "c"}) {
            // The frame again, in two pieces, 100 ms (one empty event) after its answer.
            port.AddReads(
                {Data(kStx + answer + kEtx), Empty(), Data(kStx + answer), Data(kEtx), Empty()});
        }
        for (const char* answer : {"a", "b", "c"}) {
            const Exchange got = Ask(link, L"VR");
            EXPECT_EQ(got.code, 0) << got.message;
            EXPECT_EQ(got.answer, answer);
        }
        EXPECT_EQ(seen.lateBytes, 0u);
        EXPECT_GE(seen.atOnceBytes, 6u);
    }
}

// However long each call on the port takes (a device server's purge), and
// however long the device keeps sending, the watch ends at its deadline on
// the port's clock: the tail wait, and at most half a second of tail more.
TEST_F(LinkTest, TailWatchEndsAtItsDeadlineWhateverThePortsCallsCost) {
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetTailWait(50);
    OpenCom3();
    port.AddReads({Data(kStx + "a" + kEtx), Data("\r\n")});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    for (int i = 0; i < 1000; ++i) {
        port.AddReads({Data("\r\n")});
    }
    port.callCostUs = 200000;
    const uint64_t answeredUs = port.nowUs;
    WithoutError([&] { link.SendCmd(L"VR"); });
    // The deadline, the calls under way when it passed, and the purge.
    EXPECT_LE(port.nowUs - answeredUs, 50000u + 500000u + 4 * port.callCostUs);
    EXPECT_GT(port.reads.size(), 900u);
}

// The wait runs to the tail wait after the answer's end, on the port's
// clock, and not a microsecond longer where nothing comes; a read that
// brings nothing meanwhile is no tail.
// A caller that comes back after the line's window costs the first look no
// wait: what waits then is the tail the device sent at once.
TEST_F(LinkTest, TheFirstLookAfterTheWindowOnlyLooks) {
    CountingObserver seen;
    const Observing observing(link, seen);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    port.AddReads({Data(kStx + "a" + kEtx), Data("\r\n")});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    port.nowUs += 50000;
    const size_t callsBefore = port.calls.size();
    WithoutError([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(std::count(port.calls.begin() + callsBefore, port.calls.end(), "wait input"), 0);
    EXPECT_EQ(seen.atOnceBytes, 2u);
    EXPECT_EQ(seen.lateBytes, 0u);
}

TEST_F(LinkTest, TailWaitEndsItsSetTimeAfterTheAnswer) {
    CountingObserver seen;
    const Observing observing(link, seen);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetTailWait(50);
    OpenCom3();
    port.AddReads({Data(kStx + "a" + kEtx), {ReadEvent::kReadsNothing, {}, 1117}});
    EXPECT_EQ(Ask(link, L"VR").answer, "a");
    const uint64_t answeredUs = port.nowUs;  // the probe comes with the next command
    WithoutError([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(port.nowUs - answeredUs, 50000u);
    EXPECT_EQ(port.sleeps, std::vector<uint32_t>{1});  // the look that found nothing, paused after
    EXPECT_EQ(seen.atOnceBytes + seen.lateBytes, 0u);
}

TEST_F(LinkTest, TailWaitIsBounded) {
    link.SetTailWait(UINT32_MAX);
    EXPECT_EQ(link.TailWait(), CVORNSerio::kMaxTailWaitMs);
}

// A budget whose microseconds do not fit 32 bits is spent whole, not wrapped.
TEST_F(LinkTest, AsSoonAsCompleteTakesABudgetBeyond32BitMicroseconds) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetQuietBudget(4294968);
    CString answer;
    Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(port.quietUs, 4294968000u);
}

TEST_F(LinkTest, AsSoonAsCompleteTakesTheQuietBudgetItIsGiven) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetQuietBudget(300);
    CString answer;
    Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(port.quietUs, 300000u);
}

// The driver is asked for low latency in the fast mode only, and given its
// setting back when the mode ends.
TEST_F(LinkTest, FastModeAsksForLowLatency) {
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    EXPECT_EQ(port.calls.back(), "low latency on");
    link.SetReceiveMode(CVORNSerio::kReceiveFixedSchedule);
    EXPECT_EQ(port.calls.back(), "low latency off");
    port.calls.clear();
    link.Close();
    link.Open(L"COM3");
    EXPECT_FALSE(port.Called("low latency on"));
}

TEST_F(LinkTest, AsSoonAsCompletePausesWhenAWakeBringsNothing) {
    // A port that says input is there when none can be read (a line that
    // keeps signalling) is polled at the fixed pace, not in a spin.
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    port.AddReads({{ReadEvent::kReadsNothing, {}, 1117}, {ReadEvent::kReadsNothing, {}, 1117}});
    port.AddReads({Data(kStx + "OK" + kEtx)});
    CString answer;
    EXPECT_EQ(link.GetResponse(answer), 0);
    EXPECT_EQ(Narrow(answer), "OK");
    EXPECT_EQ(port.sleeps, (std::vector<uint32_t>{100}));
}

TEST_F(LinkTest, AsSoonAsCompleteReadsAnAnswerThatCameWhileItWasStopped) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    port.AddReads({Empty(), {ReadEvent::kAfterStop, {0x02, 'O', 'K', 0x03}}});
    CString answer;
    WithoutError([&] { link.GetResponse(answer); });
    EXPECT_EQ(Narrow(answer), "OK");
}

TEST_F(LinkTest, AsSoonAsCompletePassesReadFailuresThrough) {
    OpenCom3();
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    port.AddReads({Data(kStx + "par"), {ReadEvent::kRequestFails, {'x'}, 5}});
    CString answer;
    const CVORNRs232IoError error = Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(error.m_nCode, -1012);
    EXPECT_EQ(link.SystemError(), 5u);
    EXPECT_TRUE(answer.IsEmpty());
}

TEST_F(LinkTest, ReadDataAsksForAtMost512Bytes) {
    OpenCom3();
    port.AddReads({Data(std::string(700, 'z'))});
    uint8_t buffer[512];
    EXPECT_EQ(link.ReadData(buffer), 512u);
    EXPECT_EQ(link.ReadData(buffer), 188u);
    EXPECT_TRUE(port.Called("read 512"));
    EXPECT_TRUE(port.Called("read 188"));
}

TEST_F(LinkTest, ReadDataReadsNothingWhenNothingWaits) {
    OpenCom3();
    port.calls.clear();
    uint8_t buffer[512];
    EXPECT_EQ(link.ReadData(buffer), 0u);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"waiting"}));
}

TEST_F(LinkTest, ReadThatBringsNothingIsAnEmptyPoll) {
    OpenCom3();
    port.AddReads({{ReadEvent::kReadsNothing, {}, 1117}});
    uint8_t buffer[512];
    EXPECT_EQ(link.ReadData(buffer), 0u);
    EXPECT_EQ(link.SystemError(), 1117u);
}

TEST_F(LinkTest, PendingReadCompletes) {
    OpenCom3();
    port.AddReads({{ReadEvent::kPendingData, {0x02, 'O', 'K', 0x03}}});
    CString answer;
    EXPECT_EQ(link.GetResponse(answer), 0);
    EXPECT_EQ(Narrow(answer), "OK");
    EXPECT_TRUE(port.Called("wait read 2000"));
    EXPECT_EQ(link.SystemError(), kIoPending);
}

struct ReadFailure : vorn::test::NamedCase {
    ReadEvent event;
    int32_t code;
    uint32_t sysError;
    const char* message;
};

const ReadFailure kReadFailures[] = {
    {{"PendingTooLong"},
     {ReadEvent::kPendingTimeout, {'x'}},
     -1009,
     997,
     "++ Error -1009: ReadFile timed out on \\\\.\\COM3, num bytes read 0\nOverlapped I/O "
     "operation is in progress."},
    {{"PendingThenFailed"},
     {ReadEvent::kPendingFails, {'x'}, 31},
     -1011,
     31,
     "++ Error -1011: Failed on ReadFile to \\\\.\\COM3, num bytes written 0\nA device attached "
     "to the system is not functioning."},
    {{"PendingThenNothingRead"},
     {ReadEvent::kPendingData, {}, 1117},
     -1011,
     1117,
     "++ Error -1011: Failed on ReadFile to \\\\.\\COM3, num bytes written 0\nThe request could "
     "not be performed because of an I/O device error."},
    {{"RefusedAtOnce"},
     {ReadEvent::kRequestFails, {'x'}, 5},
     -1012,
     5,
     "++ Error -1012: Failed on ReadFile to \\\\.\\COM3, num bytes written 0\nAccess is denied."},
    {{"StatusQueryFailsSoTheReadTellsWhy"},
     {ReadEvent::kQueryFails, {}, 1117},
     -1012,
     1117,
     "++ Error -1012: Failed on ReadFile to \\\\.\\COM3, num bytes written 0\nThe request could "
     "not be performed because of an I/O device error."},
    {{"UnknownSystemError"},
     {ReadEvent::kRequestFails, {'x'}, 70000},
     -1012,
     70000,
     "++ Error -1012: Failed on ReadFile to \\\\.\\COM3, num bytes written 0\nNo translation "
     "found for error code 4464, Formatmessage: 317"},
};

class ReadFailureTest : public LinkTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadFailureTest, PassesThroughGetResponseWithAnEmptyAnswer) {
    const ReadFailure& c = GetParam();
    OpenCom3();
    port.AddReads({c.event});
    CString answer = L"stale";
    const CVORNRs232IoError error = Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(error.m_nCode, c.code);
    EXPECT_EQ(link.LastError(), c.code);
    EXPECT_EQ(link.SystemError(), c.sysError);
    EXPECT_EQ(Narrow(error.m_strMessage), c.message);
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_TRUE(link.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Link, ReadFailureTest, ::testing::ValuesIn(kReadFailures),
                         vorn::test::CaseName);

TEST_F(LinkTest, DataOperationsResetNothingOnSuccess) {
    OpenCom3();
    CString answer;
    Raised([&] { link.GetResponse(answer); });  // -1014
    const CString message = link.LastErrorText();
    port.AddReads({{ReadEvent::kPendingData, {0x02, 'O', 'K', 0x03}}});
    EXPECT_EQ(link.SendCmd(L"VR"), 0);
    EXPECT_EQ(link.GetResponse(answer), 0);
    EXPECT_EQ(link.LastError(), -1014);
    EXPECT_EQ(link.LastErrorText(), message);
    // Only the pending read touched the system number.
    EXPECT_EQ(link.SystemError(), kIoPending);
}

TEST_F(LinkTest, ReadDataOnAClosedLinkClearsTheSystemNumber) {
    port.failures[Step::kOpen] = 2;
    link.Open(L"COM3");
    ASSERT_EQ(link.SystemError(), 2u);
    uint8_t buffer[512];
    const CVORNRs232IoError error = Raised([&] { link.ReadData(buffer); });
    EXPECT_EQ(error.m_nCode, -1008);
    EXPECT_EQ(link.SystemError(), 0u);
    EXPECT_EQ(Narrow(error.m_strMessage),
              "++ Error -1008: Cannot do a ReadFile, Divice \\\\.\\COM3 not opened");
}

// A port that has let go of its handle by itself (a failed close that the
// system completed, say) is not open, whatever the link last knew: the
// data calls are refused with -1008 and touch nothing.
TEST_F(LinkTest, APortThatLetGoOfItsHandleIsNotOpen) {
    OpenCom3();
    port.handle = false;
    const size_t callsBefore = port.calls.size();
    EXPECT_EQ(Raised([&] { link.SendCmd(L"VR"); }).m_nCode, -1008);
    uint8_t buffer[512];
    EXPECT_EQ(Raised([&] { link.ReadData(buffer); }).m_nCode, -1008);
    EXPECT_EQ(port.calls.size(), callsBefore);
    EXPECT_EQ(link.Close(), 0);
    EXPECT_FALSE(port.Called("close"));
}

TEST_F(LinkTest, GetResponseOnAClosedLinkRaisesAfterTheFirstPause) {
    CString answer;
    const CVORNRs232IoError error = Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(error.m_nCode, -1008);
    EXPECT_EQ(Narrow(error.m_strMessage),
              "++ Error -1008: Cannot do a ReadFile, Divice  not opened");
    EXPECT_EQ(port.sleeps, std::vector<uint32_t>{100});
}

}  // namespace
}  // namespace vorn::test
