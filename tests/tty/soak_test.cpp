// SPDX-License-Identifier: MIT
// Soak: 10,000 commands through the link against emulators on real
// pseudo-terminals, answers of every length from 0 to 511 bytes cut at random.
// No answer may be lost or changed; descriptors and memory stay flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "link_calls.h"
#include "pattern.h"
#include "sim_process.h"
#include "vorn/serio.h"

namespace vorn::test {
namespace {

// Many links side by side, each with fewer commands: an exchange on the
// default schedule takes 100 ms or more, and the soak must not be the
// longest test of the suite.
constexpr int kLinks = 40;
constexpr int kCommandsPerLink = 250;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

class CTally {
public:
    std::atomic<int> exchanged{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::string firstProblem;
    std::mutex lock;
    void Problem(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        if (firstProblem.empty()) {
            firstProblem = what;
        }
    }
};

// One link, `count` commands with lengths from the link's own sequence.
void RunLink(CVORNSerio& link, int index, int first, int count, CTally& tally) {
    std::mt19937 random(static_cast<uint32_t>(index * 7919 + first));
    for (int i = 0; i < count; ++i) {
        const size_t length = (static_cast<size_t>(index) * kCommandsPerLink + first + i) % 512;
        const uint32_t seed = random();
        const CString command = CString::Formatted(L"LEN %d %d", static_cast<long long>(length),
                                                   static_cast<long long>(seed));
        const vorn::test::Exchange exchange = vorn::test::Ask(link, command.GetString());
        if (exchange.code != 0) {
            ++tally.failed;
            tally.Problem(ToAnsiBytes(command) + ": " + exchange.message);
            continue;
        }
        ++tally.exchanged;
        if (exchange.answer != vorn::sim::PatternText(length, seed)) {
            ++tally.wrong;
            tally.Problem(ToAnsiBytes(command) + " came back changed");
        }
    }
}

TEST(Soak, TenThousandCommandsLoseAndChangeNothing) {
    std::vector<std::unique_ptr<CSimProcess>> sims;
    for (int i = 0; i < kLinks; ++i) {
        sims.push_back(std::make_unique<CSimProcess>(std::vector<std::string>{
            "--port", "1", "--length-answers", "--split-random", std::to_string(i + 1)}));
        ASSERT_TRUE(sims.back()->Listening()) << sims.back()->Banner();
    }
    std::vector<std::unique_ptr<CVORNSerio>> links;
    for (int i = 0; i < kLinks; ++i) {
        ::setenv("VORN_PORT_DIR", sims[static_cast<size_t>(i)]->Dir().c_str(), 1);
        links.push_back(std::make_unique<CVORNSerio>());
        ASSERT_EQ(links.back()->Open(L"COM1"), 0) << ToAnsiBytes(links.back()->LastErrorText());
    }
    ::unsetenv("VORN_PORT_DIR");

    CTally tally;
    auto runAll = [&](int first, int count) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kLinks; ++i) {
            threads.emplace_back(RunLink, std::ref(*links[static_cast<size_t>(i)]), i, first, count,
                                 std::ref(tally));
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };

    // Warm up before taking the baseline, so that first-use allocations do not count.
    const int warmUp = 50;
    runAll(0, warmUp);
    const int descriptors = OpenDescriptors();
    const long memory = ResidentKiB();
    runAll(warmUp, kCommandsPerLink - warmUp);

    EXPECT_EQ(tally.exchanged.load(), kLinks * kCommandsPerLink) << tally.firstProblem;
    EXPECT_EQ(tally.failed.load(), 0) << tally.firstProblem;
    EXPECT_EQ(tally.wrong.load(), 0) << tally.firstProblem;
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_LT(ResidentKiB() - memory, 1024) << "resident memory grew from " << memory << " KiB";
    std::printf("soak: %d commands, resident %ld -> %ld KiB, %d descriptors\n",
                tally.exchanged.load(), memory, ResidentKiB(), OpenDescriptors());
}

}  // namespace
}  // namespace vorn::test
