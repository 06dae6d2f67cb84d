// SPDX-License-Identifier: MIT
// The port's request for a serial driver's low latency, and its undoing at
// close, on a pseudo-terminal whose driver settings the test plays: this
// program's own ioctl() answers TIOCGSERIAL and TIOCSSERIAL as a serial
// driver would, and passes every other request on to the system.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pty.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vorn/serio.h"

namespace {

// The driver the test plays, while `playing`.
struct Driver {
    bool playing = false;
    int flags = 0;
    int refusal = 0;         // errno of a refused TIOCSSERIAL; 0: taken
    std::vector<int> setTo;  // the flags of each TIOCSSERIAL
};
Driver g_driver;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (g_driver.playing && request == TIOCGSERIAL) {
        *static_cast<serial_struct*>(argument) = serial_struct{};
        static_cast<serial_struct*>(argument)->flags = g_driver.flags;
        return 0;
    }
    if (g_driver.playing && request == TIOCSSERIAL) {
        const int flags = static_cast<const serial_struct*>(argument)->flags;
        g_driver.setTo.push_back(flags);
        if (g_driver.refusal != 0) {
            errno = g_driver.refusal;
            return -1;
        }
        g_driver.flags = flags;
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl system = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return system(fd, request, argument);
}

namespace {

constexpr int kOtherFlag = ASYNC_SKIP_TEST;  // a flag of the driver's own that stays

class SerialDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vorn-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_dir = folder;
        int slave = -1;
        ASSERT_EQ(::openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string terminal = ::ttyname(slave);
        ::close(slave);
        ASSERT_EQ(::symlink(terminal.c_str(), (m_dir + "/COM7").c_str()), 0);
        ::setenv("VORN_PORT_DIR", m_dir.c_str(), 1);
        g_driver = Driver{};
        g_driver.playing = true;
    }
    void TearDown() override {
        g_driver.playing = false;
        ::close(m_master);
        ::unlink((m_dir + "/COM7").c_str());
        ::rmdir(m_dir.c_str());
        ::unsetenv("VORN_PORT_DIR");
    }

    int m_master = -1;
    std::string m_dir;
};

// What the fast mode asks of the driver, and what Close gives back, as the
// driver was found: low latency asked only where it was off and taken, and
// undone only where it was asked.
TEST_F(SerialDriverTest, LowLatencyIsAskedInTheFastModeAndUndoneAtClose) {
    const struct {
        const char* driver;
        int flags;
        int refusal;
        std::vector<int> atOpen;
        std::vector<int> atClose;
    } kDrivers[] = {
        {"latency off", kOtherFlag, 0, {kOtherFlag | ASYNC_LOW_LATENCY}, {kOtherFlag}},
        {"low latency already", kOtherFlag | ASYNC_LOW_LATENCY, 0, {}, {}},
        {"refuses the setting", kOtherFlag, EPERM, {kOtherFlag | ASYNC_LOW_LATENCY}, {}},
    };
    for (const auto& row : kDrivers) {
        SCOPED_TRACE(row.driver);
        g_driver.flags = row.flags;
        g_driver.refusal = row.refusal;
        g_driver.setTo.clear();
        CVORNSerio link;
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        ASSERT_EQ(link.Open(L"COM7"), 0);
        EXPECT_EQ(g_driver.setTo, row.atOpen);
        g_driver.setTo.clear();
        EXPECT_EQ(link.Close(), 0);
        EXPECT_EQ(g_driver.setTo, row.atClose);
        EXPECT_EQ(g_driver.flags, row.flags) << "the driver is not left as it was found";
    }
}

// The fixed schedule asks nothing; turning the fast mode on and off on an
// open port asks and undoes, once each.
TEST_F(SerialDriverTest, TheModeOfAnOpenPortAsksAndUndoes) {
    g_driver.flags = kOtherFlag;
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    EXPECT_TRUE(g_driver.setTo.empty());
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    EXPECT_EQ(g_driver.setTo, (std::vector<int>{kOtherFlag | ASYNC_LOW_LATENCY}));
    link.SetReceiveMode(CVORNSerio::kReceiveFixedSchedule);
    EXPECT_EQ(g_driver.setTo, (std::vector<int>{kOtherFlag | ASYNC_LOW_LATENCY, kOtherFlag}));
    g_driver.setTo.clear();
    EXPECT_EQ(link.Close(), 0);
    EXPECT_TRUE(g_driver.setTo.empty()) << "undone twice";
}

}  // namespace
