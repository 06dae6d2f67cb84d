// SPDX-License-Identifier: MIT
// What a command costs above the schedule the link must keep: each figure
// next to its ideal, as an absolute and as a ratio.
//
// The ideal of one command on a pseudo-terminal is the 100 ms pause before the
// first poll (a pty has no wire time; "wire_ms" says what a real line at
// 115200 baud, 10 bits a byte, would add). With no answer it is 5.1 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "sim_process.h"
#include "vorn/serio.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::CString;
using vorn::test::CSimProcess;

constexpr double kPollPauseMs = 100.0;

double ProcessCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double WireMs(size_t bytes) {
    return static_cast<double>(bytes) * 10.0 * 1e3 / 115200.0;
}

void Report(benchmark::State& state, double wallMs, double idealMs, double cpuMs) {
    state.counters["wall_ms"] = wallMs;
    state.counters["ideal_ms"] = idealMs;
    state.counters["over_ms"] = wallMs - idealMs;
    state.counters["ratio"] = wallMs / idealMs;
    state.counters["cpu_ms"] = cpuMs;
}

// The emulator's own time from a frame in to its answer out, for a command
// answered with `length` bytes, read straight from its terminal.
double EmulatorMs(const std::string& dir, const std::string& command, size_t length) {
    const int fd = ::open((dir + "/COM1").c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    const std::string frame = "\x02" + command + "\x03";
    const int rounds = 200;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            break;
        }
        size_t got = 0;
        char buffer[1024];
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer, sizeof buffer);
            got += n > 0 ? static_cast<size_t>(n) : 0;
        } while (n > 0 && got < length + 2);
    }
    ::close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

// One command and its answer of `length` bytes against the emulator; the
// second argument 1 selects the as-soon-as-complete receive mode, whose ideal
// is the emulator's own answer time.
void RoundTrip(benchmark::State& state) {
    const auto length = static_cast<size_t>(state.range(0));
    const bool fast = state.range(1) == 1;
    CSimProcess sim({"--port", "1", "--length-answers"});
    if (!sim.Listening()) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    ::setenv("VORN_PORT_DIR", sim.Dir().c_str(), 1);
    CVORNSerio link;
    if (link.Open(L"COM1") != 0) {
        state.SkipWithError("the port did not open");
        return;
    }
    const CString command = CString::Formatted(L"LEN %d 7", static_cast<long long>(length));
    double idealMs = kPollPauseMs;
    if (fast) {
        link.Close();
        idealMs = EmulatorMs(sim.Dir(), vorn::ToAnsiBytes(command), length);
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        if (link.Open(L"COM1") != 0) {
            state.SkipWithError("the port did not open again");
            return;
        }
    }
    CString answer;
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    for (auto _ : state) {
        link.SendCmd(command);
        link.GetResponse(answer);
    }
    const double n = static_cast<double>(state.iterations());
    const double wallMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
    Report(state, wallMs, idealMs, (ProcessCpuMs() - cpuStart) / n);
    state.counters["wire_ms"] = WireMs(command.GetLength() + 2 + length + 2);
    if (answer.GetLength() != static_cast<int>(length)) {
        state.SkipWithError("the answer came back with the wrong length");
    }
}
BENCHMARK(RoundTrip)
    ->ArgNames({"bytes", "fast"})
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({511, 0})
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RoundTrip)
    ->ArgNames({"bytes", "fast"})
    ->Args({0, 1})
    ->Args({64, 1})
    ->Args({511, 1})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// How soon the emulator answers a frame, read without the link's pause;
// its bound is 1 ms after the ETX.
void EmulatorAnswer(benchmark::State& state) {
    CSimProcess sim({"--port", "1"});
    const int fd = ::open((sim.Dir() + "/COM1").c_str(), O_RDWR | O_NOCTTY);
    if (!sim.Listening() || fd < 0) {
        state.SkipWithError("no port");
        return;
    }
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (::write(fd, "\x02VR\x03", 4) != 4) {
            state.SkipWithError("write");
            break;
        }
        char buffer[64];
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n > 0 && buffer[n - 1] != '\x03');
    }
    ::close(fd);
    const double n = static_cast<double>(state.iterations());
    const double wallMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
    Report(state, wallMs, 1.0, (ProcessCpuMs() - cpuStart) / n);
}
BENCHMARK(EmulatorAnswer)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole window of 50 empty polls when nothing answers.
void NoAnswer(benchmark::State& state) {
    CSimProcess sim({"--port", "1", "--silent"});
    ::setenv("VORN_PORT_DIR", sim.Dir().c_str(), 1);
    CVORNSerio link;
    if (state.range(0) == 1) {
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    }
    if (!sim.Listening() || link.Open(L"COM1") != 0) {
        state.SkipWithError("no port");
        return;
    }
    CString answer;
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    for (auto _ : state) {
        link.SendCmd(L"VR");
        try {
            link.GetResponse(answer);
        } catch (CVORNRs232IoError) {
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double wallMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
    Report(state, wallMs, kPollPauseMs * 51, (ProcessCpuMs() - cpuStart) / n);
}
BENCHMARK(NoAnswer)->ArgName("fast")->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// A scripted demo session (port, start key, 1, 0, q): four commands, so the
// ideal is four pauses of 100 ms. `runner` runs the program (Wine), if any.
void Session(benchmark::State& state, const std::string& runner, const std::string& demo,
             const std::vector<std::string>& simArgs, const std::string& input, double idealMs,
             const std::vector<std::string>& args = {}) {
    CSimProcess sim(simArgs);
    if (!sim.Listening() || ::access(demo.c_str(), X_OK) != 0) {
        state.SkipWithError(("cannot run " + demo).c_str());
        return;
    }
    double cpuMs = 0;
    long peakKiB = 0;
    double wallMs = 0;
    for (auto _ : state) {
        int in[2];
        if (::pipe(in) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("VORN_PORT_DIR", sim.Dir().c_str(), 1);
            ::dup2(in[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(in[0]);
            ::close(in[1]);
            std::vector<std::string> argv;
            if (!runner.empty()) {
                argv.push_back(runner);
            }
            argv.push_back(demo);
            argv.insert(argv.end(), args.begin(), args.end());
            vorn::test::ExecArguments(argv);
        }
        ::close(in[0]);
        for (size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        wallMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        cpuMs += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "exit status %d\n", status);
            state.SkipWithError("the demo failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    Report(state, wallMs / n, idealMs, cpuMs / n);
    state.counters["peak_KiB"] = static_cast<double>(peakKiB);
}

// vorn-cmd with 1000 commands on standard input, in its default (fast)
// mode; the ideal is 1 s, the goal for the whole batch. `per_cmd` figures
// divide by 1000.
std::string Commands(int count) {
    std::string input;
    for (int i = 0; i < count; ++i) {
        input += (i % 2 == 0) ? "LC A 1\n" : "LC A 0\n";
    }
    return input;
}

std::string ThousandCommands() {
    return Commands(1000);
}

void PerCommand(benchmark::State& state) {
    state.counters["wall_per_cmd_ms"] = state.counters["wall_ms"] / 1000;
    state.counters["cpu_per_cmd_ms"] = state.counters["cpu_ms"] / 1000;
}

void CmdThousand(benchmark::State& state) {
    Session(state, "", VORN_CMD_PATH, {"--port", "7"}, ThousandCommands(), 1000.0, {"7"});
    PerCommand(state);
}
BENCHMARK(CmdThousand)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void DemoSession(benchmark::State& state) {
    const char* demo = std::getenv("VORN_BENCH_DEMO");
    Session(state, "", demo ? demo : VORN_DEMO_PATH, {"--port", "7"}, "7\n 10q", 4 * kPollPauseMs);
}
BENCHMARK(DemoSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The Wine run's port (VORN_BENCH_PORT) and one that nothing listens on
// (VORN_BENCH_MISSING_PORT), both handed out by the Windows build's tests
// (tools/bench.sh reads them); "" when unset.
std::string WinePort(const char* variable) {
    const char* port = std::getenv(variable);
    return port != nullptr ? port : "";
}

// The Windows build under Wine, where VORN_BENCH_WINE_DEMO names it; its
// port is a link in the Wine prefix's device folder.
void DemoSessionWine(benchmark::State& state) {
    const char* demo = std::getenv("VORN_BENCH_WINE_DEMO");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* runner = std::getenv("VORN_BENCH_WINE_RUNNER");
    const std::string port = WinePort("VORN_BENCH_PORT");
    const std::string missing = WinePort("VORN_BENCH_MISSING_PORT");
    if (demo == nullptr || prefix == nullptr || runner == nullptr || port.empty() ||
        missing.empty()) {
        state.SkipWithError(
            "set VORN_BENCH_WINE_DEMO, VORN_BENCH_WINE_RUNNER, WINEPREFIX and the ports");
        return;
    }
    const std::string link = std::string(prefix) + "/dosdevices/com" + port;
    if (state.range(0) == 0) {
        Session(state, runner, demo, {"--link", link}, port + "\n 10q", 4 * kPollPauseMs);
    } else {
        // What Wine itself costs: start, fail to open a port that is not there, end.
        Session(state, runner, demo, {"--link", link}, missing + "\n", 1.0);
    }
}
BENCHMARK(DemoSessionWine)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// `count` commands on standard input through vorn-cmd.exe in the fast mode,
// against the emulator at the Wine run's port; false when Wine is not set up.
bool CmdSessionWine(benchmark::State& state, int count) {
    const char* cmd = std::getenv("VORN_BENCH_WINE_CMD");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* runner = std::getenv("VORN_BENCH_WINE_RUNNER");
    const std::string port = WinePort("VORN_BENCH_PORT");
    if (cmd == nullptr || prefix == nullptr || runner == nullptr || port.empty()) {
        state.SkipWithError(
            "set VORN_BENCH_WINE_CMD, VORN_BENCH_WINE_RUNNER, WINEPREFIX and the port");
        return false;
    }
    const std::string link = std::string(prefix) + "/dosdevices/com" + port;
    Session(state, runner, cmd, {"--link", link}, Commands(count), count * 1.0, {port});
    return true;
}

void CmdThousandWine(benchmark::State& state) {
    if (CmdSessionWine(state, 1000)) {
        PerCommand(state);
    }
}
BENCHMARK(CmdThousandWine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A few commands and a couple of hundred: what each costs above Wine's own
// start (WineStartOnly).
void CmdWine(benchmark::State& state) {
    CmdSessionWine(state, static_cast<int>(state.range(0)));
}
BENCHMARK(CmdWine)
    ->ArgName("commands")
    ->Arg(5)
    ->Arg(200)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DemoSessionWine)
    ->Name("WineStartOnly")
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
