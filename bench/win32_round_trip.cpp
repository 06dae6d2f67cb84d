// SPDX-License-Identifier: MIT
// The Win32 link's cost per command, for the Windows build under Wine (no
// benchmark library there): round trips against vorn-sim started with
// --length-answers, and the no-answer window against one started with
// --silent. Prints each figure next to its ideal.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/serio.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::CString;

// Kernel plus user time this process has used so far, in milliseconds. One reading means little;
// callers subtract two.
double CpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        // FILETIME holds 100 ns units in two 32-bit halves. The high half is widened before the
        // shift so that no bits are lost, and 10,000 units make 1 ms: 156,250 becomes 15.625.
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e4;
    };
    return ms(kernel) + ms(user);
}

void Print(const char* name, double wallMs, double idealMs, double cpuMs) {
    std::printf("%-28s wall_ms=%.3f ideal_ms=%.0f over_ms=%.3f ratio=%.4f cpu_ms=%.3f\n", name,
                wallMs, idealMs, wallMs - idealMs, wallMs / idealMs, cpuMs);
}

}  // namespace

int main(int argc, char** argv) {
    // The empty string keeps strncmp off a missing argument; the usage check below then ends the
    // run.
    const char* mode = argc == 3 ? argv[2] : "";
    const bool fast = std::strncmp(mode, "fast-", 5) == 0;
    if (fast) {
        // Steps over the prefix, so "fast-silent" is compared below as plain "silent".
        mode += 5;
    }
    if (argc != 3 || (std::strcmp(mode, "answers") != 0 && std::strcmp(mode, "silent") != 0)) {
        std::fprintf(stderr, "usage: vorn-bench-win32 COMn [fast-]answers|[fast-]silent\n");
        return 2;
    }
    CVORNSerio link;
    if (fast) {
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    }
    const char* suffix = fast ? "/fast" : "";
    if (link.Open(vorn::FromAnsiBytes(argv[1], std::strlen(argv[1]))) != 0) {
        std::fprintf(stderr, "%s\n", vorn::ToAnsiBytes(link.LastErrorText()).c_str());
        return 1;
    }
    CString answer;
    if (std::strcmp(mode, "silent") == 0) {
        const double cpu = CpuMs();
        const auto start = Clock::now();
        link.SendCmd(L"VR");
        // The wait ends in an exception when no answer comes. That is the case being timed, so it
        // is swallowed and the figure printed.
        try {
            link.GetResponse(answer);
        } catch (CVORNRs232IoError) {
        }
        Print(fast ? "NoAnswer/fast" : "NoAnswer",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 5100,
              CpuMs() - cpu);
        return 0;
    }
    for (int length : {0, 64, 511}) {
        const CString command = CString::Formatted(L"LEN %d 7", length);
        // The ideal is 1 ms a round in fast mode and 100 ms otherwise, so 300 and 30 rounds
        // ideally take 0.3 s and 3 s per length.
        const int rounds = fast ? 300 : 30;
        const double cpu = CpuMs();
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            link.SendCmd(command);
            link.GetResponse(answer);
        }
        const double wall =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
        char name[32];
        std::snprintf(name, sizeof name, "RoundTrip/%d%s", length, suffix);
        Print(name, wall, fast ? 1 : 100, (CpuMs() - cpu) / rounds);
        // `answer` still holds the last round's reply; a wrong length ends the run with 1, after
        // its figure is printed.
        if (answer.GetLength() != length) {
            std::fprintf(stderr, "answer of %d bytes, expected %d\n", answer.GetLength(), length);
            return 1;
        }
    }
    return 0;
}
