// SPDX-License-Identifier: MIT
// The emulator's pseudo-terminal line with real clients: its link, bytes
// both ways, a client that takes the terminal exclusively and is killed
// (the terminal is free again at once, though nothing was ever sent), and
// a hang-up that the client sees.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "descriptors.h"
#include "held_in_child.h"
#include "linux/link_lock.h"
#include "options.h"
#include "transport.h"

namespace vorn::sim {
namespace {

using Event = CTransport::Event;
using Clock = std::chrono::steady_clock;
using vorn::test::HoldInAChild;
using vorn::test::KillChild;

class PtyLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_descriptors = vorn::test::OpenDescriptors();
        char folder[] = "/tmp/vorn-pty-line.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        options.linkPath = m_folder + "/COM7";
        line = CreateTransport();
        std::string where;
        std::string error;
        ASSERT_TRUE(line->Start(options, where, error)) << error;
        EXPECT_NE(where.find(options.linkPath), std::string::npos) << where;
    }
    void TearDown() override {
        line.reset();
        // The line takes every descriptor it had with it, and its link.
        EXPECT_EQ(vorn::test::OpenDescriptors(), m_descriptors);
        EXPECT_NE(::access(options.linkPath.c_str(), F_OK), 0);
        ::unlink(options.linkPath.c_str());
        ::rmdir(m_folder.c_str());
    }
    // A client as the link opens the port: exclusive, and locked.
    int OpenAsTheLink() const {
        const int fd = ::open(options.linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, TIOCEXCL);
            ::flock(fd, LOCK_EX | LOCK_NB);
        }
        return fd;
    }
    static bool Exclusive(int fd) {
        int exclusive = 0;
        return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }

    Options options;
    std::unique_ptr<CTransport> line;

private:
    std::string m_folder;
    int m_descriptors = 0;
};

TEST_F(PtyLineTest, CarriesBytesBothWays) {
    const int client = OpenAsTheLink();
    ASSERT_GE(client, 0) << std::strerror(errno);
    ASSERT_EQ(::write(client, "\x02VR\x03", 4), 4);
    ASSERT_EQ(line->Wait(2000, false), Event::kReadable);
    char got[16] = {};
    EXPECT_EQ(line->Read(got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "\x02VR\x03");
    EXPECT_EQ(line->Write("\x02OK\x03", 4), 4);
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(::read(client, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "\x02OK\x03");
    ::close(client);
}

// A client killed while it holds the terminal, before it sent anything:
// the line, waiting with no limit of its own, frees the terminal at once.
TEST_F(PtyLineTest, AClientKilledWhileHoldingTheTerminalLeavesItFreeAtOnce) {
    const int observer = ::open(options.linkPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    const pid_t child = HoldInAChild([this] { return OpenAsTheLink() >= 0; });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Exclusive(observer));
    // The line's own wait, as the emulator's service loop makes it.
    auto waited = std::async(std::launch::async, [&] { return line->Wait(5000, false); });
    ::usleep(50000);  // the wait is under way
    const auto killed = Clock::now();
    KillChild(child);
    while (Exclusive(observer) && Clock::now() - killed < std::chrono::seconds(3)) {
        ::usleep(1000);
    }
    const auto freedAfter = Clock::now() - killed;
    EXPECT_FALSE(Exclusive(observer));
    EXPECT_LT(freedAfter, std::chrono::milliseconds(500));
    EXPECT_EQ(waited.get(), Event::kQuiet);
    if (::geteuid() != 0) {  // root opens an exclusive terminal all the same
        const int next = OpenAsTheLink();
        EXPECT_GE(next, 0) << std::strerror(errno);
        ::close(next);
    }
    ::close(observer);
}

// A client that is still there keeps the terminal: the line frees only
// what nobody holds.
TEST_F(PtyLineTest, AClientStillThereKeepsTheTerminal) {
    const int client = OpenAsTheLink();
    ASSERT_GE(client, 0);
    const int other = ::open(options.linkPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {
        ::close(other);  // a close by another program wakes the line
    }
    EXPECT_EQ(line->Wait(100, false), Event::kQuiet);
    EXPECT_TRUE(Exclusive(client));
    ::close(client);
}

// A wait without a limit wakes for the line, not now and then: the watch
// for closes tells of a client that goes.
TEST_F(PtyLineTest, AWaitWithoutALimitWakesOnlyForTheLine) {
    const int client = OpenAsTheLink();
    ASSERT_GE(client, 0);
    const auto start = Clock::now();
    auto waited = std::async(std::launch::async, [&] { return line->Wait(-1, false); });
    ::usleep(350000);
    ASSERT_EQ(::write(client, "\x02", 1), 1);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(waited.get(), Event::kReadable);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(340));
    ::close(client);
}

TEST_F(PtyLineTest, AHangUpReachesTheClient) {
    const int client = OpenAsTheLink();
    ASSERT_GE(client, 0);
    line->HangUp();
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_NE(entry.revents & (POLLHUP | POLLERR), 0);
    ::close(client);
}

// The emulator's output would make it wait where nobody reads it: a full pipe.
TEST(PtyLine, OutputThatNobodyReadsWouldWait) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::FILE* output = ::fdopen(ends[1], "w");
    ASSERT_NE(output, nullptr);
    EXPECT_FALSE(WouldWait(output));
    const std::string block(4096, 'x');
    for (int i = 0; i < 1024 && ::write(ends[1], block.data(), block.size()) > 0; ++i) {
    }
    EXPECT_TRUE(WouldWait(output));
    std::fclose(output);
    ::close(ends[0]);
}

// One emulator's lock on a link keeps a second off it. A lock file that
// cannot be opened (here a link planted in its place) leaves the terminal
// alone to decide: the emulator still starts.
TEST(LinkLock, KeepsASecondOffAndLeavesAnUnusableFileToTheTerminal) {
    char folder[] = "/tmp/vorn-link-lock.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = runtime != nullptr ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    const std::string link = std::string(folder) + "/COM7";
    const std::string locks = std::string(folder) + "/vorn-sim";
    std::string lockName;
    {
        CLinkLock first;
        ASSERT_TRUE(first.Take(link));
        CLinkLock second;
        EXPECT_FALSE(second.Take(link)) << "two emulators on one link";
        DIR* dir = ::opendir(locks.c_str());
        ASSERT_NE(dir, nullptr);
        for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                lockName = entry->d_name;
            }
        }
        ::closedir(dir);
    }
    ASSERT_FALSE(lockName.empty());
    ::mkdir(locks.c_str(), 0700);
    const std::string planted = locks + "/" + lockName;
    ASSERT_EQ(::symlink("/nonexistent", planted.c_str()), 0);
    {
        CLinkLock third;
        EXPECT_TRUE(third.Take(link));
    }
    ::unlink(planted.c_str());
    ::rmdir(locks.c_str());
    ::rmdir(folder);
    if (saved.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace vorn::sim
