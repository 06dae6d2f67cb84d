// SPDX-License-Identifier: MIT
// The POSIX port itself: COMn in the port directory, and the system number
// kept from the call that failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "named_case.h"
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

}  // namespace
