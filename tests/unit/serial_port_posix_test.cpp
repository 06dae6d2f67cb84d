// SPDX-License-Identifier: MIT
// The POSIX port itself: COMn in the port directory, and the system number
// kept from the call that failed.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cancel.h"
#include "deadline.h"
#include "descriptors.h"
#include "named_case.h"
#include "system.h"
#include "transport.h"

namespace {

// Checks how the POSIX port turns a port name into a device path, and which system numbers it
// reports when opening fails or a number has no text. The directory comes from the environment
// variable VORN_PORT_DIR, which belongs to the whole process, so each test that sets it must also
// clear it.
struct PathCase : vorn::test::NamedCase {
    const char* portDir;  // nullptr: unset
    const wchar_t* portName;
    const wchar_t* path;
};

// An unset and an empty directory both mean /dev. A name with a slash in it, even ./COM3, is taken
// as a path and left alone; one without is joined to the directory, whether or not it looks like
// COMn.
const PathCase kPaths[] = {
    {{"Unset"}, nullptr, L"COM3", L"/dev/COM3"},
    {{"Empty"}, "", L"COM12", L"/dev/COM12"},
    {{"Plain"}, "/tmp/ports", L"COM7", L"/tmp/ports/COM7"},
    {{"TrailingSlashes"}, "/tmp/ports//", L"COM7", L"/tmp/ports/COM7"},
    {{"Root"}, "/", L"COM9", L"/COM9"},
    {{"Relative"}, "ports", L"COM1", L"ports/COM1"},
    {{"DevicePath"}, "/tmp/ports", L"/dev/ttyUSB0", L"/dev/ttyUSB0"},
    {{"StableName"},
     nullptr,
     L"/dev/serial/by-id/usb-X-if00-port0",
     L"/dev/serial/by-id/usb-X-if00-port0"},
    {{"RelativeDevicePath"}, "/tmp/ports", L"./COM3", L"./COM3"},
    {{"NameInThePortDirectory"}, "/tmp/ports", L"ttyUSB0", L"/tmp/ports/ttyUSB0"},
};

class PortPathTest : public ::testing::TestWithParam<PathCase> {
protected:
    // Runs after a failed check as well, so no case leaves its directory to the next.
    void TearDown() override { ::unsetenv("VORN_PORT_DIR"); }
};

TEST_P(PortPathTest, JoinsDirectoryAndNameWithOneSlash) {
    const PathCase& c = GetParam();
    if (c.portDir == nullptr) {
        ::unsetenv("VORN_PORT_DIR");
    } else {
        ::setenv("VORN_PORT_DIR", c.portDir, 1);
    }
    EXPECT_EQ(vorn::CreatePlatformSerialPort()->DevicePath(c.portName).Str(), c.path);
}

INSTANTIATE_TEST_SUITE_P(PosixPort, PortPathTest, ::testing::ValuesIn(kPaths),
                         vorn::test::CaseName);

TEST(PosixPort, KeepsTheNumberOfTheCallThatFailed) {
    ::setenv("VORN_PORT_DIR", "/nonexistent-vorn-dir", 1);
    const auto port = vorn::CreatePlatformSerialPort();
    // The path is built while the variable is set; Open then takes the finished path, so clearing
    // the variable before it changes nothing.
    const vorn::CString device = port->DevicePath(L"COM77");
    ::unsetenv("VORN_PORT_DIR");
    const vorn::OpenOutcome outcome = port->Open(device, {115200, 8, 10000});
    EXPECT_EQ(outcome.failedStep, vorn::OpenOutcome::kOpen);
    EXPECT_EQ(outcome.systemError, static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(port->IsOpen());
}

TEST(PosixPort, HasNoTextForANumberThatIsNoError) {
    const auto port = vorn::CreatePlatformSerialPort();
    vorn::CString text;
    uint32_t failure = 0;
    EXPECT_TRUE(port->DescribeSystemError(ENOENT, text, failure));
    EXPECT_FALSE(text.IsEmpty());
    // Neither is an errno value, and the second is also too large for a 32-bit int, the type errno
    // has. The call must return false and give EINVAL as its own failure.
    for (const uint32_t number : {70000u, 0x80000000u}) {
        EXPECT_FALSE(port->DescribeSystemError(number, text, failure)) << number;
        EXPECT_EQ(failure, static_cast<uint32_t>(EINVAL));
    }
}

// The link's clock is the system's monotonic one, in microseconds.
TEST(PosixSystem, TheClockIsTheMonotonicOneInMicroseconds) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t expected =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    const uint64_t got = vorn::MonotonicMicroseconds();
    EXPECT_GE(got, expected);
    EXPECT_LT(got - expected, 100000u);
}

// A sleep whose end falls past the next whole second carries into it, and
// still sleeps its time.
TEST(PosixSystem, ASleepAcrossASecondSleepsItsTime) {
    uint32_t ms = 1000;
    for (int i = 0; i < 20 && ms >= 1000; ++i) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        ms = static_cast<uint32_t>((1000000000L - now.tv_nsec) / 1000000L) + 5;
        if (ms >= 1000) {
            ::usleep(10000);  // too near the second for the end to carry
        }
    }
    ASSERT_LT(ms, 1000u);
    const auto start = std::chrono::steady_clock::now();
    vorn::SleepMilliseconds(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms - 1));
}

// A cancel made while standard input was closed has descriptor 0 for its
// wake: a Clear takes the wake back all the same, and a later wait sleeps
// rather than spins.
TEST(PosixSystem, ACancelOnDescriptorZeroTakesItsWakeBack) {
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDIN_FILENO);
    auto cancel = std::make_unique<vorn::CCancel>();
    const intptr_t handle = cancel->WaitHandle();
    cancel->Poke();
    cancel->Clear();
    timespec before{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    vorn::SleepUnlessCancelled(100, cancel.get());
    timespec after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    cancel.reset();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_EQ(handle, 0);
    const double cpuMs =
        (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 50) << "the wait spun on a wake that was never taken back";
}

// Each cancel holds one descriptor for its wake, and gives it back.
TEST(PosixSystem, ACancelGivesItsDescriptorBack) {
    const int before = vorn::test::OpenDescriptors();
    {
        std::vector<vorn::CCancel> many(50);
        EXPECT_EQ(vorn::test::OpenDescriptors(), before + 50);
        many.front().Raise();
    }
    EXPECT_EQ(vorn::test::OpenDescriptors(), before);
}

}  // namespace
