// SPDX-License-Identifier: MIT
// The link against the emulator on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "held_in_child.h"
#include "link_calls.h"
#include "loopback.h"
#include "named_case.h"
#include "quiet_observer.h"
#include "sim_process.h"
#include "test_threads.h"
#include "vorn/serio.h"
#include "vorn/trace.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Checks the link against an emulator that runs as a separate process behind a pseudo-terminal.
// The fixture starts one on port 4 with the test's options, points VORN_PORT_DIR at its directory
// and opens the link there; Ask then sends one command and brings back code, message and answer
// together, and the emulator's log tells what went over the line. One table of line faults is run
// in both receive modes. The SimLinks and SimLifecycle tests start emulators of their own, for
// several links at once, for clean-up on signals, for stale links and for a client that does not
// read.
class SimLinkTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "4"});
        m_sim = std::make_unique<CSimProcess>(args);
        ASSERT_TRUE(m_sim->Listening()) << m_sim->Banner();
        ::setenv("VORN_PORT_DIR", m_sim->Dir().c_str(), 1);
        ASSERT_EQ(m_link.Open(L"COM4"), 0) << Narrow(m_link.LastErrorText());
    }
    void TearDown() override { ::unsetenv("VORN_PORT_DIR"); }

    // Declared before m_link and so destroyed after it: the link closes its port while the
    // emulator object still exists.
    std::unique_ptr<CSimProcess> m_sim;
    CVORNSerio m_link;
};

struct FaultCase : vorn::test::NamedCase {
    std::vector<std::string> args;
    int32_t code;
    std::string answer;
};
// Must stay above kFaults, which copies it while both are being initialized; within one source
// file that runs from top to bottom.
const std::string kVersion = "VORN LC-4 V2.10";

// Code -1014 can come with part of an answer. In NoEtx the text is whole but its end mark is
// missing. In TooLong the link keeps 511 characters: the 15 of kVersion and 496 of the L's that
// follow.
const FaultCase kFaults[] = {
    {{"Plain"}, {}, 0, kVersion},
    {{"SetAnswer"}, {"--answer", "VR=custom 1.0"}, 0, "custom 1.0"},
    {{"Delay"}, {"--delay", "700"}, 0, kVersion},
    {{"SplitWithPauses"}, {"--split", "4", "--split-pause", "300"}, 0, kVersion},
    {{"TwoFramesOnlyTheFirstCounts"}, {"--double"}, 0, kVersion},
    {{"BadFirstByte"}, {"--bad-first-byte"}, -1014, ""},
    {{"TooLong"}, {"--too-long"}, -1014, (kVersion + std::string(511, 'L')).substr(0, 511)},
    {{"NoEtx"}, {"--no-etx"}, -1014, kVersion},
    {{"Silent"}, {"--silent"}, -1014, ""},
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class SimFaultTest : public SimLinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaultTest, LinkSeesTheMatchingResult) {
    const FaultCase& c = GetParam();
    Start(c.args);
    const Exchange reply = Ask(m_link, L"VR");
    EXPECT_EQ(reply.code, c.code) << reply.message;
    EXPECT_EQ(reply.answer, c.answer);
    // Shows that the command did arrive, so a silence or a bad answer is the emulator's doing and
    // not a lost command.
    EXPECT_NE(m_sim->Log().find("received \"VR\""), std::string::npos) << m_sim->Log();
}

TEST_P(SimFaultTest, LinkSeesTheSameResultAsSoonAsComplete) {
    const FaultCase& c = GetParam();
    Start(c.args);
    m_link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    const auto start = std::chrono::steady_clock::now();
    const Exchange reply = Ask(m_link, L"VR");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.code, c.code) << reply.message;
    EXPECT_EQ(reply.answer, c.answer);
    // A delay, and the pauses between pieces, are time on the line.
    if (c.args.size() >= 2 && c.args[0] == "--delay") {
        // Position 0 is the case's own first option, as Start puts --port into its copy only. 600
        // ms leaves a margin under the 700 ms asked for.
        EXPECT_GE(elapsed, 600ms);
    }
    if (c.args.size() >= 4 && c.args[2] == "--split-pause") {
        // Two pauses of 300 ms would give 600, so this needs more than two of them on the line.
        EXPECT_GE(elapsed, 800ms);
    }
    if (c.args == std::vector<std::string>{"--silent"}) {
        // The bound on silence is the fixed schedule's whole window.
        EXPECT_GE(elapsed, 5000ms);
        EXPECT_LT(elapsed, 7000ms);
    }
}

TEST_F(SimLinkTest, AsSoonAsCompleteHangUpMidAnswerIsAnError) {
    Start({"--hangup-after", "1", "--hangup-mid-answer"});
    m_link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    EXPECT_EQ(Ask(m_link, L"VR").code, 0);
    const Exchange second = Ask(m_link, L"LC A 0");
    EXPECT_TRUE(second.code == -1011 || second.code == -1012) << second.message;
    EXPECT_NE(second.message.find("Input/output error"), std::string::npos) << second.message;
}

INSTANTIATE_TEST_SUITE_P(Sim, SimFaultTest, ::testing::ValuesIn(kFaults), vorn::test::CaseName);

// The fast mode's point is its speed: 20 exchanges in well under the 20
// times 100 ms of the fixed schedule (its first answer is watched for a
// tail for 150 ms once).
TEST_F(SimLinkTest, AsSoonAsCompleteIsFast) {
    Start({});
    m_link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Ask(m_link, L"VR").code, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// One link is for one thread at a time; separate links, each on its own
// thread and port, work side by side.
TEST(SimLinks, SeparateLinksOnSeparateThreadsWorkAtOnce) {
    constexpr int kLinks = 4;
    constexpr int kCommands = 50;
    std::vector<std::unique_ptr<CSimProcess>> sims;
    for (int i = 0; i < kLinks; ++i) {
        sims.push_back(std::make_unique<CSimProcess>(std::vector<std::string>{"--port", "2"}));
        ASSERT_TRUE(sims.back()->Listening()) << sims.back()->Banner();
    }
    std::vector<int> answered(kLinks, 0);
    const auto asker = [&](int i) {
        const std::string path = sims[i]->Dir() + "/COM2";
        CVORNSerio link;
        link.SetReceiveMode(i % 2 == 0 ? CVORNSerio::kReceiveAsSoonAsComplete
                                       : CVORNSerio::kReceiveFixedSchedule);
        if (link.Open(vorn::FromAnsiBytes(path.data(), path.size())) != 0) {
            return;
        }
        const int commands = i % 2 == 0 ? kCommands : 5;  // the fixed schedule is slow
        for (int c = 0; c < commands; ++c) {
            const Exchange got = Ask(link, L"LC A 1");
            answered[i] += got.code == 0 && got.answer == "LC A 1 OK";
        }
    };
    CTestThreads threads;
    for (int i = 0; i < kLinks && threads.Start([&asker, i] { asker(i); }); ++i) {
    }
    threads.Join();
    VORN_SKIP_IF_THREADS_REFUSED(threads);
    for (int i = 0; i < kLinks; ++i) {
        EXPECT_EQ(answered[i], i % 2 == 0 ? kCommands : 5) << "link " << i;
    }
}

TEST_F(SimLinkTest, LogShowsEveryFrameExactly) {
    Start({});
    // The last command is one the emulator does not know. It answers ERR, and Ask still gives 0,
    // since to the link that is an answer like the others.
    for (const wchar_t* command : {L"VR", L"LC A 0", L"IY A 200", L"LC A 1", L"XX\x01"}) {
        EXPECT_EQ(Ask(m_link, command).code, 0);
    }
    const std::string log = m_sim->Log();
    EXPECT_NE(log.find("received \"VR\"\nanswered \"\\x02VORN LC-4 V2.10\\x03\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("received \"LC A 0\"\nanswered \"\\x02LC A 0 OK\\x03\""), std::string::npos);
    EXPECT_NE(log.find("received \"IY A 200\"\nanswered \"\\x02IY A 200 OK\\x03\""),
              std::string::npos);
    EXPECT_NE(log.find("received \"LC A 1\"\nanswered \"\\x02LC A 1 OK\\x03\""), std::string::npos);
    EXPECT_NE(log.find("received \"XX\\x01\"\nanswered \"\\x02"
                       "ERR\\x03\""),
              std::string::npos);
}

TEST_F(SimLinkTest, HangUpAfterOneCommand) {
    Start({"--hangup-after", "1"});
    EXPECT_EQ(Ask(m_link, L"VR").code, 0);
    // Waits for the emulator to end, so the next command meets a line that is already hung up. It
    // may fail in the write (-1007) or in the read (-1012).
    EXPECT_EQ(m_sim->Wait(), 0);
    const Exchange second = Ask(m_link, L"LC A 0");
    EXPECT_TRUE(second.code == -1007 || second.code == -1012) << second.message;
    EXPECT_NE(second.message.find("Input/output error"), std::string::npos) << second.message;
    struct stat info {};
    // lstat looks at the symlink itself; stat would fail for a link whose terminal is gone and so
    // prove nothing.
    EXPECT_NE(::lstat((m_sim->Dir() + "/COM4").c_str(), &info), 0);
}

TEST_F(SimLinkTest, BadInputIsLoggedAndServiceGoesOn) {
    Start({});
    // The link frames only what it should, so the bad input goes in beside it.
    ASSERT_EQ(m_link.Close(), 0);
    // Possible for an ordinary user only after the Close above, as the open link holds the
    // terminal in exclusive mode.
    const int raw = ::open((m_sim->Dir() + "/COM4").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(raw, 0);
    // Bytes outside a frame, then a frame far longer than the emulator keeps.
    const std::string junk = "hello\r\n\x02" + std::string(3000, 'x') + "\x03";
    ASSERT_EQ(::write(raw, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::this_thread::sleep_for(200ms);
    ::close(raw);

    // Closed and reopened, the far end is served as before.
    ASSERT_EQ(m_link.Open(L"COM4"), 0);
    const Exchange reply = Ask(m_link, L"VR");
    EXPECT_EQ(reply.code, 0) << reply.message;
    EXPECT_EQ(reply.answer, kVersion);
    const std::string log = m_sim->Log();
    EXPECT_NE(log.find("ignored bytes outside a frame: \"hello\\x0d\\x0a\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("dropped a frame longer than its buffer"), std::string::npos) << log;
}

TEST(SimLifecycle, LinkIsRemovedOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        CSimProcess sim({"--port", "2"});
        ASSERT_TRUE(sim.Listening()) << sim.Banner();
        const std::string link = sim.Dir() + "/COM2";
        struct stat info {};
        ASSERT_EQ(::lstat(link.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        const int status = sim.Stop(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(::lstat(link.c_str(), &info), 0) << "signal " << signal;
    }
}

TEST(SimLifecycle, ALinkLeftByAKilledEmulatorIsReplaced) {
    const std::string dir = CSimProcess::MakeDir();
    std::vector<int> holders;
    for (int round = 0; round < 3; ++round) {
        CSimProcess sim({"--port", "9"}, dir);
        ASSERT_TRUE(sim.Listening()) << "round " << round << ": " << sim.Banner();
        // SIGKILL cannot be caught, so the emulator has no chance to remove COM9 and the next
        // round finds it.
        sim.Stop(SIGKILL);
        // Whoever takes a terminal next may well be given the number the
        // dead emulator's link names: here, another program.
        if (round == 1) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            // Kept open through round 2, where the emulator has to replace a link that may name
            // this live terminal.
            holders.push_back(master);
        }
    }
    for (int fd : holders) {
        ::close(fd);
    }
    // A live emulator's link is never taken over.
    CSimProcess live({"--port", "9"}, dir);
    ASSERT_TRUE(live.Listening()) << live.Banner();
    CSimProcess second({"--port", "9"}, dir);
    EXPECT_FALSE(second.Listening());
    // A wait status, not an exit code: exit code 1 stands in the second byte, 1 << 8 = 256.
    EXPECT_EQ(second.Wait(), 1 << 8);
}

// A program killed while it holds the port, right after it opened it or
// after it asked, leaves the port to the next program at once (a user's
// open would meet the terminal's exclusive mode; root's passes it).
TEST(SimLifecycle, AClientKilledWhileItHoldsThePortLeavesItFreeAtOnce) {
    CSimProcess sim({"--port", "4"});
    ASSERT_TRUE(sim.Listening()) << sim.Banner();
    const std::string path = sim.Dir() + "/COM4";
    const CString port = FromAnsiBytes(path.data(), path.size());
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "after it asked" : "right after it opened");
        const pid_t client = HoldInAChild([&] {
            static CVORNSerio link;  // in the child, held until it is killed
            link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
            return link.Open(port) == 0 && (!asked || Ask(link, L"VR").code == 0);
        });
        ASSERT_GT(client, 0);
        KillChild(client);
        // The next program, started at once: a few tries within 100 ms.
        CVORNSerio next;
        int code = -1;
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while ((code = next.Open(port)) != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(code, 0) << Narrow(next.LastErrorText());
        next.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        EXPECT_EQ(Ask(next, L"VR").answer, "VORN LC-4 V2.10");
    }
}

TEST(SimLifecycle, AClientThatNeverReadsNeitherBlocksNorStopsIt) {
    CSimProcess sim({"--port", "5"});
    ASSERT_TRUE(sim.Listening()) << sim.Banner();
    const int fd = ::open((sim.Dir() + "/COM5").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);

    // 20,000 frames, none of whose answers is read: the emulator goes on reading.
    std::string frames;
    for (int i = 0; i < 20000; ++i) {
        frames += "\x02VR\x03";
    }
    size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (written < frames.size() && std::chrono::steady_clock::now() < deadline) {
        // The descriptor does not block, so a write may take part of the bytes or none. `written`
        // moves on by what was taken, and otherwise poll waits up to 50 ms for room.
        const ssize_t n = ::write(fd, frames.data() + written, frames.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 50);
        }
    }
    // 20,000 times 4 bytes are 80,000; they get through within 10 seconds only if the emulator
    // keeps reading while its answers pile up.
    EXPECT_EQ(written, frames.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(sim.Log().find("dropped the answer"), std::string::npos);

    // Once the client reads again, it is answered again.
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    std::this_thread::sleep_for(100ms);
    // A second round of reading, as emptying the buffer makes room for answers that come a little
    // later.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ASSERT_EQ(::write(fd, "\x02LC A 0\x03", 8), 8);
    std::string answer;
    // 40 tries of 25 ms give about 1 second. The answer may come in pieces and behind older ones,
    // so it is searched for in all that was read.
    for (int i = 0; i < 40 && answer.find("LC A 0 OK\x03") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_NE(answer.find("\x02LC A 0 OK\x03"), std::string::npos);

    // Full again, it still stops at once.
    for (int i = 0; i < 4000; ++i) {
        if (::write(fd, "\x02VR\x03", 4) != 4) {
            break;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = sim.Stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fd);
}

// Each way the emulator is reached: its pseudo-terminal, raw TCP, RFC 2217.
struct TransportCase : vorn::test::NamedCase {
    std::vector<std::string> args;
    const wchar_t* scheme;  // nullptr for the port COM4
};
const TransportCase kTransports[] = {
    {{"Pty"}, {"--port", "4"}, nullptr},
    {{"Tcp"}, {"--listen", "0"}, L"socket://"},
    {{"Rfc2217"}, {"--listen", "0", "--rfc2217"}, L"rfc2217://"},
};

// Hears the late answers the link drops.
class CLateAnswers final : public CQuietObserver {
public:
    void LateAnswerDropped(std::size_t count, uint32_t afterMs) override {
        counts.push_back(count);
        afters.push_back(afterMs);
    }
    std::vector<std::size_t> counts;
    std::vector<uint32_t> afters;
};

class TransportTest : public ::testing::TestWithParam<TransportCase> {
protected:
    void Start(std::vector<std::string> extra) {
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), extra.begin(), extra.end());
        m_sim = std::make_unique<CSimProcess>(args);
        ASSERT_TRUE(m_sim->Listening()) << m_sim->Banner();
        ::setenv("VORN_PORT_DIR", m_sim->Dir().c_str(), 1);
        CString port = L"COM4";
        if (GetParam().scheme != nullptr) {
            const std::string address = m_sim->Address();
            ASSERT_FALSE(address.empty()) << m_sim->Banner();
            port = CString(GetParam().scheme) + FromAnsiBytes(address.data(), address.size());
        }
        ASSERT_EQ(link.Open(port), 0) << Narrow(link.LastErrorText());
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        m_port = port;
    }
    void TearDown() override { ::unsetenv("VORN_PORT_DIR"); }

    std::unique_ptr<CSimProcess> m_sim;
    CVORNSerio link;
    CString m_port;
};

// A device that answers after 300 ms, asked with a 200 ms time-out: each
// ask fails honestly, and no answer is ever taken for a later command's.
// With time enough, the next command gets its own answer at once.
TEST_P(TransportTest, AnAnswerThatCameLateIsNeverALaterCommandsAnswer) {
    Start({"--delay", "300", "--answer", "A=OK A", "--answer", "B=OK B", "--answer", "C=OK C",
           "--answer", "D=OK D", "--answer", "E=OK E"});
    CLateAnswers late;
    link.SetObserver(&late);
    link.SetQuietBudget(200);
    for (const wchar_t* command : {L"A", L"B", L"C", L"D", L"E"}) {
        const Exchange reply = Ask(link, command);
        EXPECT_EQ(reply.code, kErrNoResponse) << Narrow(command) << ": " << reply.answer;
    }
    link.SetQuietBudget(1000);
    const Exchange reply = Ask(link, L"A");
    EXPECT_EQ(reply.code, 0) << reply.message;
    EXPECT_EQ(reply.answer, "OK A");
    link.SetObserver(nullptr);
    // Each of the five late answers was dropped before the next command,
    // and heard of with how late it came.
    ASSERT_EQ(late.counts.size(), 5u);
    for (size_t i = 0; i < late.counts.size(); ++i) {
        EXPECT_EQ(late.counts[i], 6u);
        EXPECT_GE(late.afters[i], 250u);
        EXPECT_LT(late.afters[i], 2000u);
    }
}

// The next program on the port never gets the answer a timed-out ask left
// owed: Close lets it come first, for as long as the device takes and no
// longer, in either receive mode.
TEST_P(TransportTest, ALinkOpenedRightAfterATimedOutOneGetsItsOwnAnswer) {
    Start({"--delay", "450", "--answer", "A=OK A", "--answer", "B=OK B"});
    for (const auto mode :
         {CVORNSerio::kReceiveAsSoonAsComplete, CVORNSerio::kReceiveFixedSchedule}) {
        link.SetReceiveMode(mode);
        link.SetQuietBudget(50);
        if (mode == CVORNSerio::kReceiveAsSoonAsComplete) {
            EXPECT_EQ(Ask(link, L"A").code, kErrNoResponse);
        } else {
            // The fixed schedule waits the device's whole window: it gets its own.
            EXPECT_EQ(Ask(link, L"A").answer, "OK A");
        }
        const auto closing = std::chrono::steady_clock::now();
        EXPECT_EQ(link.Close(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 1000ms);
        CVORNSerio next;
        ASSERT_EQ(next.Open(m_port), 0) << Narrow(next.LastErrorText());
        next.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        const Exchange reply = Ask(next, L"B");
        EXPECT_EQ(reply.code, 0) << reply.message;
        EXPECT_EQ(reply.answer, "OK B");
        next.Close();
        ASSERT_EQ(link.Open(m_port), 0) << Narrow(link.LastErrorText());
    }
}

// An ask on a silent device ends within a few milliseconds of a cancel
// from another thread, in either receive mode; the next ask is unharmed.
TEST_P(TransportTest, ACancelFromAnotherThreadEndsTheAsk) {
    Start({"--silent"});
    for (const auto mode :
         {CVORNSerio::kReceiveAsSoonAsComplete, CVORNSerio::kReceiveFixedSchedule}) {
        link.SetReceiveMode(mode);
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller([&] {
            std::this_thread::sleep_for(150ms);
            cancelledAt = std::chrono::steady_clock::now();
            link.Cancel();
        });
        const Exchange reply = Ask(link, L"VR");
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(reply.code, kErrCancelled) << reply.message;
        EXPECT_EQ(reply.message, "++ Error -1016: Cancelled on " + Narrow(link.Device()));
        // Wide: a loaded machine may be slow to schedule the ask again.
        EXPECT_LT(ended - cancelledAt, 250ms);
    }
}

// A cancel with nothing under way ends nothing later.
TEST_P(TransportTest, ACancelWithNothingUnderWayChangesNothing) {
    Start({});
    link.Cancel();
    link.Cancel();
    const Exchange reply = Ask(link, L"VR");
    EXPECT_EQ(reply.code, 0) << reply.message;
    EXPECT_EQ(reply.answer, kVersion);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::ValuesIn(kTransports),
                         vorn::test::CaseName);

CVORNSerio* g_cancelled = nullptr;
void CancelTheLink(int) {
    g_cancelled->Cancel();
}

// Ctrl-C's way: a signal handler cancels the ask under way.
TEST_F(SimLinkTest, ACancelFromASignalHandlerEndsTheAsk) {
    Start({"--silent"});
    m_link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    g_cancelled = &m_link;
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = CancelTheLink;
    ASSERT_EQ(::sigaction(SIGALRM, &action, &before), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 150000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const Exchange reply = Ask(m_link, L"VR");
    const auto took = std::chrono::steady_clock::now() - start;
    ::sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(reply.code, kErrCancelled) << reply.message;
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 400ms);
}

// A TCP client of the emulator's listener at the port its banner names.
int ConnectTo(const CSimProcess& sim) {
    const std::string address = sim.Address();
    return address.empty() ? -1 : ConnectLoopback(std::atoi(address.c_str() + 10));
}

// SIGTERM ends the emulator at once however fast a client writes to it:
// on its pseudo-terminal and on its listener.
TEST(SimLifecycle, StopsAtOnceUnderAFlood) {
    for (const bool network : {false, true}) {
        CSimProcess sim(network ? std::vector<std::string>{"--listen", "0"}
                                : std::vector<std::string>{"--port", "4"});
        ASSERT_TRUE(sim.Listening()) << sim.Banner();
        const int fd = network
                           ? ConnectTo(sim)
                           : ::open((sim.Dir() + "/COM4").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (!network) {
            termios raw{};
            ::tcgetattr(fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            const std::string garbage(4096, 'x');
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (flooding && std::chrono::steady_clock::now() < until) {
                pollfd entry{fd, POLLOUT, 0};
                if (::poll(&entry, 1, 50) > 0 && ::write(fd, garbage.data(), garbage.size()) < 0) {
                    break;
                }
            }
        });
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        const int status = sim.Stop(SIGTERM);
        const auto took = std::chrono::steady_clock::now() - start;
        flooding = false;
        flood.join();
        ::close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_LT(took, 1000ms) << (network ? "listener" : "pseudo-terminal");
        EXPECT_NE(sim.Log().find("stopping on signal 15"), std::string::npos) << sim.Log().size();
    }
}

// A client that connects and says nothing holds the line only until the
// idle limit has passed: then the next that connects is served.
TEST(SimLifecycle, AnIdleClientYieldsTheLine) {
    CSimProcess sim({"--listen", "0", "--idle-limit", "300"});
    ASSERT_TRUE(sim.Listening()) << sim.Banner();
    const int idle = ConnectTo(sim);
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(100ms);
    // Turned away while the first has not been idle for long: closed at once.
    const int early = ConnectTo(sim);
    ASSERT_GE(early, 0);
    char byte = 0;
    pollfd entry{early, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_LE(::read(early, &byte, 1), 0);
    ::close(early);
    std::this_thread::sleep_for(400ms);
    const int next = ConnectTo(sim);
    ASSERT_GE(next, 0);
    ASSERT_EQ(::write(next, "\x02VR\x03", 4), 4);
    std::string got;
    for (int i = 0; i < 40 && got.find('\x03') == std::string::npos; ++i) {
        pollfd ready{next, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            char buffer[64];
            const ssize_t n = ::read(next, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(got, "\x02" + kVersion + "\x03");
    ::close(next);
    ::close(idle);
}

// A device server that serves one client at a time closes the next one's
// connection at once: the link says the port may be busy, whatever step it
// was at when it found the connection closed.
TEST(SimLifecycle, ASecondClientTurnedAwayIsToldThePortMayBeBusy) {
    CSimProcess sim({"--listen", "0"});
    ASSERT_TRUE(sim.Listening()) << sim.Banner();
    const int first = ConnectTo(sim);
    ASSERT_GE(first, 0);
    std::this_thread::sleep_for(100ms);  // the first has the line
    const std::string address = "socket://" + sim.Address();
    CVORNSerio link;
    ASSERT_EQ(link.Open(FromAnsiBytes(address.data(), address.size())), 0)
        << Narrow(link.LastErrorText());
    const Exchange reply = Ask(link, L"VR");
    EXPECT_NE(reply.code, 0);
    EXPECT_NE(reply.message.find("its port may be busy with another client"), std::string::npos)
        << reply.message;
    ::close(first);
}

TEST(SimLifecycle, RefusesToReplaceWhatIsNotItsStaleLink) {
    const std::string dir = CSimProcess::MakeDir();
    const std::string path = dir + "/COM3";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        CSimProcess sim({"--port", "3"}, dir);
        EXPECT_FALSE(sim.Listening());
        const int status = sim.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        // Still a regular file, so the refusing emulator neither removed nor replaced it.
        EXPECT_TRUE(S_ISREG(info.st_mode));
        ::unlink(path.c_str());
    }
    // A link to a terminal that is gone is what a killed emulator leaves: replaced.
    const std::string again = CSimProcess::MakeDir();
    ASSERT_EQ(::symlink("/dev/pts/99999", (again + "/COM3").c_str()), 0);
    CSimProcess sim({"--port", "3"}, again);
    EXPECT_TRUE(sim.Listening()) << sim.Banner();
}

}  // namespace
}  // namespace vorn::test
