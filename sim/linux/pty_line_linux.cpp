// SPDX-License-Identifier: MIT
// The emulator on a pseudo-terminal, reached through a link (COMn in the
// port directory, or any path).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "linux/link_lock.h"
#include "posix/stop_signals.h"
#include "standard_descriptors.h"
#include "transport.h"

namespace vorn::sim {
namespace {

void MakeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        settings.c_cflag |= CLOCAL | CREAD;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &settings);
    }
}

class CPtyTransport final : public CTransport {
public:
    CPtyTransport() : m_waitMask(HoldStopSignals()) {}

    ~CPtyTransport() override {
        if (m_slave >= 0) {
            ::close(m_slave);
        }
        if (m_closes >= 0) {
            ::close(m_closes);
        }
        if (m_master >= 0) {
            ::close(m_master);
        }
        if (!m_linkPath.empty() && LinkTarget(m_linkPath) == m_terminal) {
            ::unlink(m_linkPath.c_str());
        }
    }

    bool Start(const Options& options, std::string& where, std::string& error) override {
        const std::string& path = options.linkPath;
        if (!m_lock.Take(path)) {
            error = "cannot place the link " + path + ": another vorn-sim listens there";
            return false;
        }
        if (IsStaleLink(path, m_lock)) {
            ::unlink(path.c_str());
        }
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            error = "cannot create a pseudo-terminal: " + LastError();
            return false;
        }
        m_terminal = ::ptsname(m_master);
        // Holding the far end open keeps the terminal alive while the program
        // on it closes and reopens its port.
        m_slave = ::open(m_terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) {
            error = "cannot open " + m_terminal + ": " + LastError();
            return false;
        }
        MakeRaw(m_slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        WatchForCloses();
        if (::symlink(m_terminal.c_str(), path.c_str()) != 0) {
            const int code = errno;
            error =
                "cannot place the link " + path + ": " + std::strerror(code) +
                (code == EEXIST ? " (it is not a stale link of vorn-sim; not replaced)" : "") +
                (code == EACCES || code == EPERM
                     ? " (to run it as a user: mkdir -p $HOME/ports && VORN_PORT_DIR=$HOME/ports "
                       "vorn-sim --port N, "
                       "with the same VORN_PORT_DIR for the programs, or --link PATH)"
                     : "");
            return false;
        }
        m_linkPath = path;
        m_lock.Record(m_terminal);
        where = path + " (" + m_terminal + ")";
        return true;
    }

    Event Wait(long milliseconds, bool wantWrite) override {
        if (StopRequested()) {
            return Event::kStop;
        }
        ReleaseAbandonedTerminal();
        // Without a watch for closes, look again now and then whether the
        // client of an exclusive terminal is still there.
        if (milliseconds < 0 && m_closes < 0 && TerminalIsExclusive()) {
            milliseconds = kClientCheckMs;
        }
        pollfd entries[2] = {
            {m_master, static_cast<short>((m_inputHeld ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0)),
             0},
            {m_closes, POLLIN, 0}};
        const timespec limit = Timeout(milliseconds);
        const int rc = ::ppoll(entries, 2, milliseconds >= 0 ? &limit : nullptr, &m_waitMask);
        if (StopRequested()) {
            return Event::kStop;
        }
        if (rc > 0 && entries[1].revents != 0) {
            TakeCloses();
            ReleaseAbandonedTerminal();
        }
        const pollfd& entry = entries[0];
        if (rc <= 0 || entry.revents == 0) {
            return Event::kQuiet;
        }
        // Room for the answer that waits comes first: the line takes it
        // before the next command may find it still full.
        if (wantWrite && (entry.revents & POLLOUT) != 0) {
            return Event::kWritable;
        }
        return (entry.revents & POLLIN) != 0 ? Event::kReadable : Event::kQuiet;
    }

    long Read(char* buffer, size_t size) override {
        const ssize_t n = ::read(m_master, buffer, size);
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            return -1;
        }
        return n < 0 ? 0 : static_cast<long>(n);
    }

    long Write(const char* data, size_t size) override {
        const ssize_t n = ::write(m_master, data, size);
        if (n < 0) {
            return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        }
        return static_cast<long>(n);
    }

    void HoldInput(bool held) override { m_inputHeld = held; }

    bool Pause(long milliseconds) override { return PauseUnlessStopped(milliseconds, m_waitMask); }

    // A hang-up throws away what the other side has not read yet; let it take
    // the last answer first, as it would from a real line, and a moment to
    // finish the read that took it.
    void HangUp() override {
        for (int i = 0; i < 100 && !StopRequested(); ++i) {
            int unread = 0;
            if (::ioctl(m_slave, FIONREAD, &unread) != 0 || unread == 0) {
                break;
            }
            Pause(10);
        }
        Pause(200);
        ::close(m_slave);
        m_slave = -1;
        ::close(m_master);
        m_master = -1;
    }

    std::string StopReason() const override { return StopSignalReason(); }

    std::string LastError() const override { return std::strerror(errno); }

private:
    static constexpr long kClientCheckMs = 200;

    bool TerminalIsExclusive() const {
        int exclusive = 0;
        return m_slave >= 0 && ::ioctl(m_slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }

    // Every close of the terminal by a program wakes the wait: a client that
    // goes, however it goes, is seen at once. Where no watch can be had,
    // the wait looks now and then instead.
    void WatchForCloses() {
        m_closes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_closes >= 0 && ::inotify_add_watch(m_closes, m_terminal.c_str(),
                                                 IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            ::close(m_closes);
            m_closes = -1;
        }
    }

    void TakeCloses() {
        alignas(inotify_event) char events[4096];
        while (::read(m_closes, events, sizeof events) > 0) {
        }
    }

    // A client that died holding the terminal exclusive (killed, say) leaves
    // it so, since this end keeps the terminal open: every later user would
    // be refused. Every link holds a lock on the terminal while it has it,
    // so a lock free for the taking means that its client is gone.
    void ReleaseAbandonedTerminal() {
        if (!TerminalIsExclusive() || ::flock(m_slave, LOCK_EX | LOCK_NB) != 0) {
            return;
        }
        ::ioctl(m_slave, TIOCNXCL);
        ::flock(m_slave, LOCK_UN);
    }

    CLinkLock m_lock;
    const sigset_t m_waitMask;  // the mask while waiting: stop signals let through
    bool m_inputHeld = false;
    int m_master = -1;
    int m_slave = -1;
    int m_closes = -1;  // the watch for closes of the terminal
    std::string m_terminal;
    std::string m_linkPath;
};

}  // namespace

bool WouldWait(std::FILE* stream) {
    pollfd entry{::fileno(stream), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 0;
}

void PrepareProcess() {
    KeepStandardDescriptors();
}

Line BuildLine() {
    return Line::kPseudoTerminal;
}

std::unique_ptr<CTransport> CreateTransport() {
    return std::make_unique<CPtyTransport>();
}

}  // namespace vorn::sim
