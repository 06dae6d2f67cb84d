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
using vorn::test::SimProcess;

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

// One command and its answer of `length` bytes against the emulator.
void RoundTrip(benchmark::State& state) {
    const auto length = static_cast<size_t>(state.range(0));
    SimProcess sim({"--port", "1", "--length-answers"});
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
    Report(state, wallMs, kPollPauseMs, (ProcessCpuMs() - cpuStart) / n);
    state.counters["wire_ms"] = WireMs(command.GetLength() + 2 + length + 2);
    if (answer.GetLength() != static_cast<int>(length)) {
        state.SkipWithError("the answer came back with the wrong length");
    }
}
BENCHMARK(RoundTrip)->Arg(0)->Arg(64)->Arg(511)->Iterations(30)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// How soon the emulator answers a frame, read without the link's pause;
// its bound is 1 ms after the ETX.
void EmulatorAnswer(benchmark::State& state) {
    SimProcess sim({"--port", "1"});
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
    SimProcess sim({"--port", "1", "--silent"});
    ::setenv("VORN_PORT_DIR", sim.Dir().c_str(), 1);
    CVORNSerio link;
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
BENCHMARK(NoAnswer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A scripted demo session (port, start key, 1, 0, q): four commands, so the
// ideal is four pauses of 100 ms. `runner` runs the program (Wine), if any.
void Session(benchmark::State& state, const std::string& runner, const std::string& demo,
             const std::vector<std::string>& simArgs, const std::string& input, double idealMs) {
    SimProcess sim(simArgs);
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
            if (runner.empty()) {
                ::execl(demo.c_str(), demo.c_str(), static_cast<char*>(nullptr));
            } else {
                ::execl(runner.c_str(), runner.c_str(), demo.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::close(in[0]);
        ssize_t ignored = ::write(in[1], input.data(), input.size());
        (void)ignored;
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

void DemoSession(benchmark::State& state) {
    const char* demo = std::getenv("VORN_BENCH_DEMO");
    Session(state, "", demo ? demo : VORN_DEMO_PATH, {"--port", "7"}, "7\n 10q", 4 * kPollPauseMs);
}
BENCHMARK(DemoSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The Windows build under Wine, where VORN_BENCH_WINE_DEMO names it; its
// port is a link in the Wine prefix's device folder.
void DemoSessionWine(benchmark::State& state) {
    const char* demo = std::getenv("VORN_BENCH_WINE_DEMO");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* runner = std::getenv("VORN_BENCH_WINE_RUNNER");
    if (demo == nullptr || prefix == nullptr || runner == nullptr) {
        state.SkipWithError("set VORN_BENCH_WINE_DEMO, VORN_BENCH_WINE_RUNNER and WINEPREFIX");
        return;
    }
    const std::string link = std::string(prefix) + "/dosdevices/com47";
    if (state.range(0) == 0) {
        Session(state, runner, demo, {"--link", link}, "47\n 10q", 4 * kPollPauseMs);
    } else {
        // What Wine itself costs: start, fail to open a port that is not there, end.
        Session(state, runner, demo, {"--link", link}, "98\n", 1.0);
    }
}
BENCHMARK(DemoSessionWine)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DemoSessionWine)
    ->Name("WineStartOnly")
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
