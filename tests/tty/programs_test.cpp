// SPDX-License-Identifier: MIT
// vorn-cmd and vorn-demo as processes against the emulator, or a device of
// the test's own, on real pseudo-terminals: standard input read in pieces,
// answers before the error that stops them, output that cannot be
// written, a trace that cannot be, a tail warning said once, and the
// user's encoding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

extern char** environ;

namespace vorn::test {
namespace {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs PROGRAM with ARGS, `input` on its standard input, in the port
// folder `dir`, with `extra` in its environment. Standard output goes to
// `outPath` where given ("-": closed), else it is read with standard error into one
// stream (`together`) or two.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, const std::string& dir,
               const std::vector<std::string>& extra = {}, const char* outPath = nullptr,
               bool together = false, int pauseMs = 0) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (outPath != nullptr && std::string(outPath) == "-") {
        ::posix_spawn_file_actions_addclose(&actions, 1);
    } else if (outPath != nullptr) {
        ::posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY, 0);
    } else {
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    ::posix_spawn_file_actions_adddup2(&actions, together ? out[1] : err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        ::posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> env = {"VORN_PORT_DIR=" + dir, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs, rawEnv;
    for (std::string& a : argv) {
        rawArgs.push_back(a.data());
    }
    rawArgs.push_back(nullptr);
    for (std::string& e : env) {
        rawEnv.push_back(e.data());
    }
    rawEnv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, rawArgs.data(), rawEnv.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // Feeds the input from a thread of its own (a line at a time with
    // `pauseMs` between them, where given) while both outputs are read.
    Ran ran;
    const int writeEnd = in[1];
    std::thread feeder([&input, writeEnd, pauseMs] {
        size_t at = 0;
        while (at < input.size()) {
            const size_t end = pauseMs > 0 ? input.find('\n', at) + 1 : input.size();
            const size_t piece = (end == 0 ? input.size() : end) - at;
            const ssize_t n = ::write(writeEnd, input.data() + at, piece);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        ::close(writeEnd);
    });
    in[1] = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd entries[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(entries, 2, 1000) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd >= 0 && entries[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? ran.out : ran.err).append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(i == 0 ? out[0] : err[0]);
                    (i == 0 ? out[0] : err[0]) = -1;
                    --open;
                }
            }
        }
    }
    feeder.join();
    for (int fd : {in[1], out[0], err[0]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(sim.Listening()) << sim.Banner();
    }
    CSimProcess sim{std::vector<std::string>{"--port", "1"}};
};

TEST_F(ProgramsTest, CommandsOnStandardInputAreReadInPiecesAndAllAnswered) {
    std::string input;
    for (int i = 0; i < 1500; ++i) {
        input += "VR\n";  // 4500 bytes, more than one read takes
    }
    const Ran ran = RunProgram(VORN_CMD_PATH, {"1"}, input, sim.Dir());
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string expected;
    for (int i = 0; i < 1500; ++i) {
        expected += "VORN LC-4 V2.10\n";
    }
    EXPECT_EQ(ran.out, expected);
}

TEST_F(ProgramsTest, TheAnswersSoFarComeBeforeTheErrorThatStopsThem) {
    const Ran ran =
        RunProgram(VORN_CMD_PATH, {"1"}, "VR\nV\x01R\nVR\n", sim.Dir(), {}, nullptr, true);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out,
              "VORN LC-4 V2.10\nvorn-cmd: command 2 of standard input holds the control byte "
              "0x01, so it is no command; nothing more is sent\n");
}

TEST_F(ProgramsTest, OutputThatCannotBeWrittenIsAFailureWithItsReason) {
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {{{"1"}, "VR\nVR\n"}, {{"1", "VR"}, ""}, {{"--version"}, ""}};
    for (const auto& c : cases) {
        const Ran ran = RunProgram(VORN_CMD_PATH, c.args, c.input, sim.Dir(), {}, "/dev/full");
        EXPECT_EQ(ran.status, 1) << c.args.back();
        EXPECT_EQ(ran.err, "vorn-cmd: write error: No space left on device\n") << c.args.back();
    }
    const Ran demo = RunProgram(VORN_DEMO_PATH, {}, "1\n q", sim.Dir(), {}, "/dev/full");
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(demo.err, "vorn-demo: write error: No space left on device\n");
    const Ran version = RunProgram(VORN_DEMO_PATH, {"--version"}, "", sim.Dir(), {}, "/dev/full");
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "vorn-demo: write error: No space left on device\n");
}

TEST_F(ProgramsTest, ATraceThatCannotBeWrittenStopsBeforeThePortIsOpened) {
    const Ran cmd = RunProgram(VORN_CMD_PATH, {"--trace=/nonexistent/t", "1", "VR"}, "", sim.Dir());
    EXPECT_EQ(cmd.status, 1);
    EXPECT_EQ(cmd.err,
              "vorn-cmd: cannot write the trace /nonexistent/t: No such file or directory\n");
    const Ran demo = RunProgram(VORN_DEMO_PATH, {"--trace=/nonexistent/t", "1"}, " q", sim.Dir());
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(demo.err,
              "vorn-demo: cannot write the trace /nonexistent/t: No such file or directory\n");
    EXPECT_EQ(sim.Log().find("received"), std::string::npos) << sim.Log();
    // And a trace that can be written tells the exchange.
    const Ran traced = RunProgram(VORN_DEMO_PATH, {"--trace", "1"}, " q", sim.Dir());
    EXPECT_EQ(traced.status, 0);
    EXPECT_NE(traced.err.find("VR"), std::string::npos) << traced.err;
    EXPECT_NE(traced.out.find("Received response: VORN LC-4 V2.10"), std::string::npos);
}

// A link error goes to standard error, and into the trace where there is
// one, after the polls that found nothing.
TEST_F(ProgramsTest, ALinkErrorIsToldAndTraced) {
    const std::string expected =
        "++ Error -1001: Couldn't open port " + sim.Dir() + "/COM9\nNo such file or directory\n";
    const Ran bare = RunProgram(VORN_CMD_PATH, {"9", "VR"}, "", sim.Dir());
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err, expected);
    const Ran traced = RunProgram(VORN_CMD_PATH, {"--trace", "9", "VR"}, "", sim.Dir());
    EXPECT_EQ(traced.status, 1);
    EXPECT_NE(traced.err.find("failed: ++ Error -1001: Couldn't open port "), std::string::npos)
        << traced.err;
    EXPECT_EQ(traced.err.substr(traced.err.size() - expected.size()), expected);
    // The same for a command's error.
    const std::string tooLong = std::string(254, 'x') + "\n";
    const Ran refused = RunProgram(VORN_CMD_PATH, {"1"}, tooLong, sim.Dir());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("++ Error -1010: Command of 254 bytes is too long", 0), 0u)
        << refused.err;
    const Ran refusedTraced = RunProgram(VORN_CMD_PATH, {"--trace", "1"}, tooLong, sim.Dir());
    EXPECT_EQ(refusedTraced.status, 1);
    EXPECT_NE(refusedTraced.err.find("failed: ++ Error -1010: "), std::string::npos)
        << refusedTraced.err;
    const Ran answered = RunProgram(VORN_CMD_PATH, {"--trace", "1", "VR"}, "", sim.Dir());
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.err.find("failed"), std::string::npos) << answered.err;
    EXPECT_NE(answered.err.find("RX 02 56 4f 52 4e"), std::string::npos) << answered.err;
}

// A --timeout shorter than the device takes: the ask fails, and vorn-cmd
// says how late the answer came and what to give --timeout; with time
// enough, it answers.
TEST(Programs, AnAnswerLaterThanTheTimeoutIsToldWithWhatToDo) {
    CSimProcess slow({"--port", "1", "--delay", "300"});
    ASSERT_TRUE(slow.Listening()) << slow.Banner();
    const Ran ran =
        RunProgram(VORN_CMD_PATH, {"--timeout", "200", "1", "VR", "VR"}, "", slow.Dir());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("++ Error -1014: Incomplete or no response from VORN on ", 0), 0u)
        << ran.err;
    const std::string warning =
        "vorn-cmd: warning: the device on " + slow.Dir() + "/COM1 answered ";
    const size_t at = ran.err.find(warning);
    ASSERT_NE(at, std::string::npos) << ran.err;
    const int lateMs = std::atoi(ran.err.c_str() + at + warning.size());
    EXPECT_GE(lateMs, 280);
    EXPECT_LT(lateMs, 2000);
    EXPECT_NE(ran.err.find("ms after the command, when --timeout 200 had given up on it: give "
                           "--timeout more than "),
              std::string::npos)
        << ran.err;
    const Ran enough = RunProgram(VORN_CMD_PATH, {"--timeout", "1000", "1", "VR"}, "", slow.Dir());
    EXPECT_EQ(enough.status, 0) << enough.err;
    EXPECT_EQ(enough.out, "VORN LC-4 V2.10\n");
}

// A standard descriptor that was closed is not where the port goes: it is
// opened on /dev/null first, and the answers are not written into the line.
TEST_F(ProgramsTest, AClosedStandardOutputIsNotThePort) {
    const Ran ran = RunProgram(VORN_CMD_PATH, {"1", "VR", "LC A 1"}, "", sim.Dir(), {}, "-");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.Log().find("ignored"), std::string::npos) << sim.Log();
    EXPECT_NE(sim.Log().find("received \"LC A 1\""), std::string::npos) << sim.Log();
    EXPECT_EQ(ran.status, 0)
        << ran.err;  // the answers went where a closed descriptor points: nowhere
}

// Commands and answers in the user's encoding: a UTF-8 command goes down
// the line as UTF-8 where the locale is UTF-8.
TEST_F(ProgramsTest, TextsAreInTheUsersEncoding) {
    const Ran ran =
        RunProgram(VORN_CMD_PATH, {"1", "LC \xc3\xa4"}, "", sim.Dir(), {"LC_ALL=C.UTF-8"});
    EXPECT_NE(sim.Log().find("LC \\xc3\\xa4"), std::string::npos) << sim.Log() << ran.err;
}

// The emulator says where it listens once, not again in the log that
// goes to the same terminal; and a start that fails leaves no folder of its
// locks behind.
TEST(Programs, TheEmulatorSaysWhereItListensOnceAndLeavesNothingBehind) {
    const std::string runtime = CSimProcess::MakeDir();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string program = VORN_SIM_PATH, link = "--link", path = runtime + "/COM1";
    std::string env = "XDG_RUNTIME_DIR=" + runtime;
    char* argv[] = {program.data(), link.data(), path.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    for (int i = 0; i < 50 && said.find("listening on") == std::string::npos; ++i) {
        pollfd entry{out[0], POLLIN, 0};
        char buffer[256];
        if (::poll(&entry, 1, 100) > 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            said.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGTERM);
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const size_t first = said.find("listening on");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("listening on", first + 1), std::string::npos) << said;
    EXPECT_NE(::access((runtime + "/vorn-sim").c_str(), F_OK), 0) << "the lock folder is left";

    const Ran failed = RunProgram(VORN_SIM_PATH, {"--link", "/nonexistent/COM1"}, "", runtime,
                                  {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.rfind("vorn-sim: cannot place the link /nonexistent/COM1: ", 0), 0u)
        << failed.err;
    EXPECT_NE(::access((runtime + "/vorn-sim").c_str(), F_OK), 0) << "the lock folder is left";
    const Ran noLog = RunProgram(VORN_SIM_PATH, {"--port", "1", "--log", "/nonexistent/log"}, "",
                                 runtime, {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(noLog.status, 1);
    EXPECT_EQ(noLog.err,
              "vorn-sim: cannot write the log /nonexistent/log: No such file or directory\n");
    const Ran full = RunProgram(VORN_SIM_PATH, {"--version"}, "", runtime, {}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "vorn-sim: write error: No space left on device\n");
    EXPECT_EQ(::rmdir(runtime.c_str()), 0) << "something is left in " << runtime;
}

// A device of the test's own that sends CR LF a while after each answer.
constexpr int kTailDelayMs = 200;  // after the fixed schedule has read the answer
class CLateTailDevice {
public:
    CLateTailDevice() {
        dir = CSimProcess::MakeDir();
        int slave = -1;
        termios raw{};
        ::cfmakeraw(&raw);
        EXPECT_EQ(::openpty(&m_master, &slave, nullptr, &raw, nullptr), 0);
        EXPECT_EQ(::symlink(::ttyname(slave), (dir + "/COM1").c_str()), 0);
        ::close(slave);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CLateTailDevice() {
        m_stop = true;
        m_thread.join();
        ::close(m_master);
        ::unlink((dir + "/COM1").c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;

private:
    void Serve() {
        std::string frame;
        while (!m_stop) {
            pollfd entry{m_master, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\x03') {
                    continue;
                }
                EXPECT_EQ(::write(m_master, "\x02OK\x03", 4), 4);
                std::this_thread::sleep_for(std::chrono::milliseconds(kTailDelayMs));
                EXPECT_EQ(::write(m_master, "\r\n", 2), 2);
            }
        }
    }
    int m_master = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(Programs, ALateTailIsWarnedOfOnce) {
    ::signal(SIGPIPE, SIG_IGN);
    CLateTailDevice device;
    // The commands come slower than the tails, so that each is seen at the
    // next command's purge.
    const Ran ran = RunProgram(VORN_CMD_PATH, {"--fixed", "1"}, "VR\nVR\nVR\n", device.dir, {},
                               nullptr, false, 3 * kTailDelayMs);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "OK\nOK\nOK\n");
    const size_t first = ran.err.find("vorn-cmd: warning: the device on");
    EXPECT_NE(first, std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("vorn-cmd: warning:", first + 1), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace vorn::test
