// SPDX-License-Identifier: MIT
// The emulator on a pseudo-terminal, reached through a link (COMn in the
// port directory, or any path), or on a TCP port. Stop signals are held back except while
// waiting, so none is lost between a check and a wait, and every wait ends
// at one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "standard_descriptors.h"
#include "transport.h"

namespace vorn::sim {
namespace {

volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Which emulator owns a link, kept where no terminal number can be reused:
// a running emulator holds a lock on a file of its own for the link's path,
// and the file names the terminal it linked. A killed emulator's lock is
// free and its file still names the terminal its link points at.
class CLinkLock {
public:
    ~CLinkLock() {
        if (m_fd >= 0) {
            if (m_owned) {
                ::unlink(m_path.c_str());  // while it is still ours
            }
            ::close(m_fd);
        }
    }

    // False when a running emulator holds the link.
    bool Take(const std::string& linkPath) {
        const std::string dir = LockDirectory();
        if (dir.empty()) {
            return true;  // no private place: the terminal alone decides
        }
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : Absolute(linkPath)) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/link-%016llx.lock",
                      static_cast<unsigned long long>(hash));
        m_path = dir + name;
        // The file locked must still be the one at its path: an emulator
        // that ended may have removed it in between.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0) {
                return true;
            }
            if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                return false;
            }
            if (IsAtItsPath(m_fd, m_path)) {
                break;
            }
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0) {
            return true;
        }
        m_owned = true;
        char recorded[4096];
        const ssize_t n = ::pread(m_fd, recorded, sizeof recorded, 0);
        m_recorded = n > 0 ? std::string(recorded, static_cast<size_t>(n)) : std::string();
        return true;
    }

    // Whether the link at `path` was left by an emulator that is gone.
    bool LeftByADeadEmulator(const std::string& path) const {
        const std::string target = LinkTarget(path);
        return m_owned && !target.empty() && target == m_recorded;
    }

    void Record(const std::string& terminal) {
        if (m_fd >= 0 && m_owned && ::ftruncate(m_fd, 0) == 0) {
            const ssize_t written = ::pwrite(m_fd, terminal.data(), terminal.size(), 0);
            (void)written;  // without it, a stale link is only replaced once its terminal is gone
        }
    }

private:
    static bool IsAtItsPath(int fd, const std::string& path) {
        struct stat open {};
        struct stat named {};
        return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
               open.st_ino == named.st_ino && open.st_dev == named.st_dev;
    }

    static std::string Absolute(const std::string& path) {
        if (!path.empty() && path[0] == '/') {
            return path;
        }
        char cwd[4096];
        return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
    }

    // A folder of this user's own, or "" where there is none to be had.
    static std::string LockDirectory() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string dir = (runtime != nullptr && *runtime == '/')
                              ? std::string(runtime) + "/vorn-sim"
                              : "/tmp/vorn-sim-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
            return std::string();
        }
        return dir;
    }

    int m_fd = -1;
    std::string m_path;
    bool m_owned = false;
    std::string m_recorded;
};

// A link that may be replaced: one a killed emulator left behind, or one
// into /dev/pts at a terminal that is gone. Decided before this emulator
// takes a terminal, which might be given the very number the link names.
bool IsStaleLink(const std::string& path, const CLinkLock& lock) {
    const std::string target = LinkTarget(path);
    struct stat info {};
    return target.rfind("/dev/pts/", 0) == 0 &&
           (lock.LeftByADeadEmulator(path) || ::stat(target.c_str(), &info) != 0);
}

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

timespec Timeout(long milliseconds) {
    return timespec{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
}

// Holds the stop signals back; returns the mask to wait with, which lets them through.
sigset_t HoldStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stopSignals, signal);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t waitMask;
    ::sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    ::signal(SIGPIPE, SIG_IGN);
    return waitMask;
}

// Waits `milliseconds` unless a stop signal comes; false when one came.
bool PauseUnlessStopped(long milliseconds, const sigset_t& waitMask) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    while (g_stopSignal == 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long left =
            (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0) {
            return true;
        }
        const timespec limit = Timeout(left);
        ::ppoll(nullptr, 0, &limit, &waitMask);
    }
    return false;
}

std::string StopSignalReason() {
    return g_stopSignal == 0 ? std::string()
                             : "signal " + std::to_string(static_cast<int>(g_stopSignal));
}

class CPtyTransport final : public CTransport {
public:
    CPtyTransport() : m_waitMask(HoldStopSignals()) {}

    ~CPtyTransport() override {
        if (m_slave >= 0) {
            ::close(m_slave);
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
        if (::symlink(m_terminal.c_str(), path.c_str()) != 0) {
            const int code = errno;
            error = "cannot place the link " + path + ": " + std::strerror(code) +
                    (code == EEXIST ? " (it is not a stale link of vorn-sim; not replaced)" : "") +
                    (code == EACCES || code == EPERM
                         ? " (to run it as a user: VORN_PORT_DIR=$HOME/ports vorn-sim --port N, "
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
        if (g_stopSignal != 0) {
            return Event::kStop;
        }
        ReleaseAbandonedTerminal();
        // While the terminal is exclusive, look again now and then whether
        // its client is still there.
        if (milliseconds < 0 && TerminalIsExclusive()) {
            milliseconds = kClientCheckMs;
        }
        pollfd entry{m_master,
                     static_cast<short>((m_inputHeld ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0)), 0};
        const timespec limit = Timeout(milliseconds);
        const int rc = ::ppoll(&entry, 1, milliseconds >= 0 ? &limit : nullptr, &m_waitMask);
        if (g_stopSignal != 0) {
            return Event::kStop;
        }
        if (rc <= 0) {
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
        for (int i = 0; i < 100 && g_stopSignal == 0; ++i) {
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
    std::string m_terminal;
    std::string m_linkPath;
};

// A TCP listener that serves one client at a time, as a serial line has one
// program at its end: another that comes meanwhile is let in and closed at
// once, so that it is told rather than left waiting.
class CListenTransport final : public CTransport {
public:
    CListenTransport() : m_waitMask(HoldStopSignals()) {}

    ~CListenTransport() override {
        DropClient();
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }

    bool Start(const Options& options, std::string& where, std::string& error) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc =
            ::getaddrinfo(options.listenHost.c_str(), options.listenPort.c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot listen on " + options.listenHost + ": " + ::gai_strerror(rc);
            return false;
        }
        m_listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        const bool listening =
            m_listener >= 0 &&
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(m_listener, 4) == 0;
        ::freeaddrinfo(found);
        if (!listening) {
            error = "cannot listen on " + options.listenHost + ":" + options.listenPort + ": " +
                    LastError();
            return false;
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size);
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        where = ListenerName(host, port, IsLoopback(bound));
        return true;
    }

    Event Wait(long milliseconds, bool wantWrite) override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long until = milliseconds < 0 ? -1 : Milliseconds(now) + milliseconds;
        while (g_stopSignal == 0) {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // A listener that could not admit a client (no descriptor to
            // spare) is left alone a while rather than asked again at once.
            const bool admitting = Milliseconds(now) >= m_admitAgainAt;
            pollfd entries[2] = {{admitting ? m_listener : -1, POLLIN, 0},
                                 {m_client, static_cast<short>(m_inputHeld ? 0 : POLLIN), 0}};
            if (wantWrite) {
                entries[1].events |= POLLOUT;
            }
            long long left = until < 0 ? -1 : std::max(0LL, until - Milliseconds(now));
            if (!admitting) {
                const long long backOff = m_admitAgainAt - Milliseconds(now);
                left = left < 0 ? backOff : std::min(left, backOff);
            }
            const timespec limit = Timeout(static_cast<long>(left));
            const int rc =
                ::ppoll(entries, m_client >= 0 ? 2 : 1, left >= 0 ? &limit : nullptr, &m_waitMask);
            if (g_stopSignal != 0) {
                break;
            }
            if (rc == 0 && !admitting && (until < 0 || Milliseconds(Now()) < until)) {
                continue;  // the pause is over: admit again
            }
            if (rc <= 0) {
                return Event::kQuiet;
            }
            if ((entries[0].revents & POLLIN) != 0) {
                Admit();
            }
            if (m_client >= 0 && entries[1].revents != 0) {
                if (wantWrite && (entries[1].revents & POLLOUT) != 0) {
                    return Event::kWritable;
                }
                if (m_inputHeld) {
                    // Nothing is read now; a connection gone goes.
                    if ((entries[1].revents & (POLLHUP | POLLERR)) != 0) {
                        DropClient();
                    }
                    continue;
                }
                // A closed connection reads as readable: the read lets it go.
                return Event::kReadable;
            }
        }
        return Event::kStop;
    }

    long Read(char* buffer, size_t size) override {
        if (m_client < 0) {
            return 0;
        }
        const ssize_t n = ::recv(m_client, buffer, size, 0);
        if (n > 0) {
            return static_cast<long>(n);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            DropClient();  // the client went away; the next may come
        }
        return 0;
    }

    long Write(const char* data, size_t size) override {
        if (m_client < 0) {
            return static_cast<long>(size);  // nobody there to hear it
        }
        const ssize_t n = ::send(m_client, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        DropClient();
        return static_cast<long>(size);
    }

    void HoldInput(bool held) override { m_inputHeld = held; }

    bool Pause(long milliseconds) override { return PauseUnlessStopped(milliseconds, m_waitMask); }

    // What was sent still reaches the client: closing sends it before the end.
    void HangUp() override { DropClient(); }

    unsigned long Client() const override { return m_clients; }
    std::string StopReason() const override { return StopSignalReason(); }
    std::string LastError() const override { return std::strerror(errno); }

private:
    static long long Milliseconds(const timespec& time) {
        return time.tv_sec * 1000LL + time.tv_nsec / 1000000L;
    }

    static bool IsLoopback(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        }
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }

    static timespec Now() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }

    void Admit() {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_admitAgainAt = Milliseconds(Now()) + kAdmitBackOffMs;
            }
            return;
        }
        if (m_client >= 0) {
            ::close(client);  // the line is taken
            return;
        }
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_client = client;
        ++m_clients;
    }

    void DropClient() {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

    static constexpr long long kAdmitBackOffMs = 100;

    const sigset_t m_waitMask;
    int m_listener = -1;
    int m_client = -1;
    unsigned long m_clients = 0;
    bool m_inputHeld = false;
    long long m_admitAgainAt = 0;  // on the monotonic clock, in ms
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

std::unique_ptr<CTransport> CreateListener() {
    return std::make_unique<CListenTransport>();
}

}  // namespace vorn::sim
