// SPDX-License-Identifier: MIT
// The serial port on a Linux terminal device: termios for the line, and
// what only Linux offers (TIOCGEXCL, the low-latency flag, the USB
// latency timer in sysfs, the pseudo-terminal majors) around it.
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "linux/folder_entries.h"
#include "linux/line_window.h"
#include "linux/sysfs_root.h"
#include "port_path.h"
#include "system.h"
#include "transport.h"

namespace vorn {
namespace {

// "com7" where the folder has COM7: names are case-sensitive here, unlike
// on Windows.
std::string SameNameInOtherCase(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (const std::string& entry : FolderEntries(folder)) {
        if (::strcasecmp(entry.c_str(), name.c_str()) == 0 && entry != name) {
            return "There is " + (slash == std::string::npos ? "" : folder) + entry +
                   ": port names are case-sensitive here";
        }
    }
    return "";
}

// Who may open a device this user may not: the group that has it, and how
// to join it.
std::string WhoMayOpen(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "";
    }
    if ((status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        return "Only its owner may open it: a udev rule can give it to a group (see the README, "
               "Connect a real controller)";
    }
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "";
    }
    const std::string name = found->gr_name;
    std::vector<gid_t> mine(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    mine.resize(
        static_cast<size_t>(std::max(::getgroups(static_cast<int>(mine.size()), mine.data()), 0)));
    if (::getegid() == status.st_gid ||
        std::find(mine.begin(), mine.end(), status.st_gid) != mine.end()) {
        return "";  // this session has the group: something else stands in the way
    }
    // A member by the user database whose session began before it joined.
    std::vector<char> userBuffer(16384);
    passwd user{};
    passwd* me = nullptr;
    bool member = false;
    if (::getpwuid_r(::getuid(), &user, userBuffer.data(), userBuffer.size(), &me) == 0 &&
        me != nullptr) {
        member = me->pw_gid == status.st_gid;
        for (char** each = found->gr_mem; !member && each != nullptr && *each != nullptr; ++each) {
            member = std::strcmp(*each, me->pw_name) == 0;
        }
    }
    if (member) {
        return "It belongs to the group " + name +
               ", which this session has not yet taken up: log in again";
    }
    return "It belongs to the group " + name + ": sudo usermod -aG " + name +
           " \"$USER\", then log in again";
}

using Clock = std::chrono::steady_clock;

// Stands in for the system's "request under way" status of a write or read
// that did not finish at once.
constexpr uint32_t kPendingError = EINPROGRESS;

// The termios forms of the baud rates and character sizes a port may be
// given; 0 for one a terminal has no form for.
speed_t SpeedFor(uint32_t baud) {
    static const std::pair<uint32_t, speed_t> kSpeeds[] = {
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    };
    for (const auto& [rate, speed] : kSpeeds) {
        if (rate == baud) {
            return speed;
        }
    }
    return 0;
}

tcflag_t SizeFor(uint32_t dataBits) {
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    return dataBits >= 5 && dataBits <= 8 ? kSizes[dataBits - 5] : 0;
}

// What any line adds to bytes that follow one another: the time for the
// system to hand them over, for the far end to be scheduled in between, and
// twenty characters at the line's rate.
constexpr uint32_t kLocalLineUs = 2000;
constexpr uint32_t kCharactersOfSlack = 20;
constexpr uint32_t kBitsPerCharacter = 10;

bool IsPseudoTerminal(dev_t device) {
    return IsPseudoTerminalMajor(major(device));
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A terminal set to return at once (VMIN and VTIME 0) reads 0 bytes when
// none have come, as a hung-up one does: only the hung-up one says so when
// polled.
bool HungUp(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// Whether a read that brought nothing (`n` 0, or negative with errno) failed.
bool ReadFailed(int fd, ssize_t n) {
    return n == 0 ? HungUp(fd) : !WouldBlock(errno);
}

constexpr int kWaitCancelled = -2;

// Waits until `fd` is ready for `events` or `deadline` has passed, never
// returning before it, unless `cancel` is raised. Returns the revents seen,
// 0 on time-out, -1 on failure (errno set), kWaitCancelled.
int WaitReady(int fd, short events, Clock::time_point deadline, const CCancel* cancel) {
    for (;;) {
        if (cancel != nullptr && cancel->Raised()) {
            return kWaitCancelled;
        }
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        pollfd entries[2] = {
            {fd, events, 0},
            {cancel != nullptr ? static_cast<int>(cancel->WaitHandle()) : -1, POLLIN, 0}};
        const int rc = ::ppoll(entries, 2, &timeout, nullptr);
        if (rc > 0 && entries[0].revents != 0) {
            return entries[0].revents;
        }
        if (rc > 0) {
            cancel->Settle();
            continue;
        }
        if (rc == 0 && Clock::now() >= deadline) {
            return 0;
        }
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
    }
}

class CLinuxSerialPort final : public CTransport {
public:
    ~CLinuxSerialPort() override {
        if (m_fd >= 0) {
            uint32_t ignored = 0;
            Close(ignored);
        }
    }

    // A name with a slash in it is a device path already (/dev/ttyUSB0,
    // /dev/serial/by-id/...); any other is a port in the port directory.
    CString DevicePath(const CString& portName) const override {
        const std::string name = ToAnsiBytes(portName);
        const std::string path = name.find('/') != std::string::npos ? name : PortPath(name);
        return FromAnsiBytes(path.data(), path.size());
    }

    std::string OpenAdvice(const CString& device, uint32_t error) const override {
        const std::string path = ToAnsiBytes(device);
        if (error == ENOENT) {
            return SameNameInOtherCase(path);
        }
        if (error == EACCES) {
            return WhoMayOpen(path);
        }
        return "";
    }

    OpenOutcome Open(const CString& device, const LineSettings& line) override {
        m_path = ToAnsiBytes(device);
        if (!OpenExclusive()) {
            return {OpenOutcome::kOpen, m_lastError};
        }
        // Reads never block on a non-blocking descriptor, and the write
        // bound is the one Write() is given: no time-outs to set.
        if (::tcgetattr(m_fd, &m_settings) != 0) {
            return FailAndClose(OpenOutcome::kReadSettings, errno);
        }
        const int error = SetLine(line.baud, line.dataBits);
        if (error != 0) {
            return FailAndClose(OpenOutcome::kWriteSettings, error);
        }
        UpdateTailWindow();
        return {};
    }

    bool IsOpen() const override { return m_fd >= 0; }

    void Abandon() override {
        ::close(m_fd);
        m_fd = -1;
        m_clearExclusive = false;
        m_lowLatencyAsked = false;
    }

    bool Close(uint32_t& systemError) override {
        PreferLowLatency(false);
        if (m_clearExclusive) {
            ::ioctl(m_fd, TIOCNXCL);
            m_clearExclusive = false;
        }
        // The descriptor is gone after close() whatever it returns.
        const int rc = ::close(m_fd);
        systemError = rc == 0 ? 0 : static_cast<uint32_t>(errno);
        m_fd = -1;
        return rc == 0;
    }

    uint32_t Purge() override {
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0 || waiting < 0) {
            waiting = 0;
        }
        ::tcflush(m_fd, TCIOFLUSH);
        return static_cast<uint32_t>(waiting);
    }

    uint32_t TailWindowMicroseconds() override { return m_tailWindowUs; }

    bool BytesWaiting(uint32_t& count) override {
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
            return Fail();
        }
        count = static_cast<uint32_t>(waiting);
        return true;
    }

    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        uint32_t written = 0;
        int error = WriteSome(data, length, written);
        if (error != 0) {
            return {IoOutcome::kRefused, written, static_cast<uint32_t>(error)};
        }
        if (written == length) {
            return {IoOutcome::kDone, written, 0};
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        while (written < length) {
            const int ready = WaitReady(m_fd, POLLOUT, deadline, m_cancel);
            if (ready == 0) {
                return {IoOutcome::kTimedOut, written, ETIMEDOUT};
            }
            if (ready == kWaitCancelled) {
                return {IoOutcome::kCancelled, written, ECANCELED};
            }
            error = ready < 0 ? errno : WriteSome(data, length, written);
            if (error != 0) {
                return {IoOutcome::kFailed, written, static_cast<uint32_t>(error)};
            }
        }
        return {IoOutcome::kDoneAfterWait, written, kPendingError};
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        ssize_t n = ::read(m_fd, buffer, length);
        if (n > 0) {
            return {IoOutcome::kDone, static_cast<uint32_t>(n), 0};
        }
        if (ReadFailed(m_fd, n)) {
            return {IoOutcome::kRefused, 0, static_cast<uint32_t>(n == 0 ? EIO : errno)};
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const int ready = WaitReady(m_fd, POLLIN, deadline, m_cancel);
            if (ready == 0) {
                return {IoOutcome::kTimedOut, 0, ETIMEDOUT};
            }
            if (ready == kWaitCancelled) {
                return {IoOutcome::kCancelled, 0, ECANCELED};
            }
            n = ready < 0 ? -1 : ::read(m_fd, buffer, length);
            if (n > 0) {
                return {IoOutcome::kDoneAfterWait, static_cast<uint32_t>(n), kPendingError};
            }
            if (ReadFailed(m_fd, n)) {
                return {IoOutcome::kFailed, 0, static_cast<uint32_t>(n == 0 ? EIO : errno)};
            }
        }
    }

    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const auto start = Clock::now();
        const auto limit = std::chrono::microseconds(limitMicroseconds);
        const int ready = WaitReady(m_fd, POLLIN, start + limit, m_cancel);
        if (ready == -1) {
            Sleep(std::min<uint32_t>(limitMicroseconds / 1000, 100));
        }
        const auto waited = std::min<Clock::duration>(Clock::now() - start, limit);
        waitedMicroseconds = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
        return ready > 0;
    }

    // ASYNC_LOW_LATENCY: a serial driver (an FTDI adapter's, say) hands
    // received bytes over at once instead of after its latency timer.
    // Pseudo-terminals and many drivers refuse TIOCGSERIAL: then nothing changes.
    void PreferLowLatency(bool on) override {
        serial_struct serial{};
        if (::ioctl(m_fd, TIOCGSERIAL, &serial) != 0) {
            return;
        }
        if (on && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
            serial.flags |= ASYNC_LOW_LATENCY;
            m_lowLatencyAsked = ::ioctl(m_fd, TIOCSSERIAL, &serial) == 0;
        } else if (!on && m_lowLatencyAsked) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(m_fd, TIOCSSERIAL, &serial);
            m_lowLatencyAsked = false;
        }
        UpdateTailWindow();
    }

private:
    bool OpenExclusive() {
        int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return Fail();
        }
        // Never one of the standard descriptors, which a program that had
        // them closed would write its output to.
        if (fd <= STDERR_FILENO) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            const int error = errno;
            ::close(fd);
            if (moved < 0) {
                return Fail(error);
            }
            fd = moved;
        }
        if (!IsTheLinkedTerminal(fd)) {
            ::close(fd);
            return Fail(EACCES);
        }
        // TIOCEXCL keeps out other users but not root; the lock keeps out
        // everybody who asks for it, as every link does.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = (errno == EWOULDBLOCK) ? EBUSY : errno;
            ::close(fd);
            return Fail(error);
        }
        // The terminal stays exclusive until we close it, and no longer: the
        // flag belongs to the terminal, not to this descriptor, so a far end
        // that keeps the terminal open would keep it for every later opener.
        int alreadyExclusive = 0;
        m_clearExclusive = ::ioctl(fd, TIOCGEXCL, &alreadyExclusive) == 0 &&
                           alreadyExclusive == 0 && ::ioctl(fd, TIOCEXCL) == 0;
        m_fd = fd;
        struct stat terminal {};
        m_device = ::fstat(fd, &terminal) == 0 ? terminal.st_rdev : 0;
        return true;
    }

    OpenOutcome FailAndClose(OpenOutcome::Step step, int error) {
        uint32_t ignored = 0;
        Close(ignored);
        return {step, static_cast<uint32_t>(error)};
    }

    // Sets the line as the link needs it; 0, or the error number.
    int SetLine(uint32_t baud, uint32_t dataBits) {
        const speed_t speed = SpeedFor(baud);
        const tcflag_t size = SizeFor(dataBits);
        if (speed == 0 || size == 0) {
            return EINVAL;
        }
        m_baud = baud;
        ::cfsetispeed(&m_settings, speed);
        ::cfsetospeed(&m_settings, speed);
        m_settings.c_cflag = (m_settings.c_cflag & ~CSIZE) | size | CLOCAL | CREAD;
        // A terminal processes bytes unless told not to; the link needs them
        // as they are (ETX is the interrupt character, for one). Parity, stop
        // bits and hardware flow control stay as the driver had them.
        m_settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
        m_settings.c_iflag &= ~(INLCR | IGNCR | ICRNL | ISTRIP | BRKINT | IUCLC);
        // XON and XOFF are bytes of the answers, not orders to the driver: a
        // fresh Windows port has no software flow control either.
        m_settings.c_iflag &= ~(IXON | IXOFF | IXANY);
        m_settings.c_oflag &= ~OPOST;
        m_settings.c_cc[VMIN] = 0;
        m_settings.c_cc[VTIME] = 0;
        return ::tcsetattr(m_fd, TCSANOW, &m_settings) == 0 ? 0 : errno;
    }

    // A pseudo-terminal hands bytes over as they are written; a serial
    // line adds its character times and, behind USB, the adapter's timer,
    // read again whenever the line's settings or its latency change.
    void UpdateTailWindow() {
        const bool pseudoTerminal = IsPseudoTerminal(m_device);
        m_tailWindowUs = SerialTailWindowUs(
            pseudoTerminal, m_baud,
            pseudoTerminal ? 0 : LatencyTimerMs(major(m_device), minor(m_device)));
    }

    // A link to a pseudo-terminal leads to the terminal of the one who made
    // the link: a link that outlived its emulator may name a terminal number
    // given since to someone else's shell.
    bool IsTheLinkedTerminal(int fd) const {
        struct stat link {};
        struct stat terminal {};
        if (::lstat(m_path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
            ::fstat(fd, &terminal) != 0 || !S_ISCHR(terminal.st_mode)) {
            return true;
        }
        return !IsPseudoTerminal(terminal.st_rdev) || terminal.st_uid == link.st_uid;
    }

    bool Fail(int error = errno) {
        m_lastError = static_cast<uint32_t>(error);
        return false;
    }

    // Writes what the terminal takes now, counting it in `written`. Returns
    // 0, or the error number of a write that failed.
    int WriteSome(const uint8_t* data, uint32_t length, uint32_t& written) {
        while (written < length) {
            const ssize_t n = ::write(m_fd, data + written, length - written);
            if (n > 0) {
                written += static_cast<uint32_t>(n);
            } else if (n == 0 || !WouldBlock(errno)) {
                return n < 0 ? errno : EIO;
            } else if (errno != EINTR) {
                return 0;  // the terminal takes no more for now
            }
        }
        return 0;
    }

    int m_fd = -1;
    dev_t m_device = 0;
    uint32_t m_baud = 0;
    uint32_t m_tailWindowUs = kLocalLineUs;
    bool m_clearExclusive = false;
    std::string m_path;
    termios m_settings{};
    bool m_lowLatencyAsked = false;  // so the setting goes back at Close
    uint32_t m_lastError = 0;
};

}  // namespace

std::unique_ptr<CTransport> CreatePlatformSerialPort() {
    return std::make_unique<CLinuxSerialPort>();
}

uint32_t LatencyTimerMs(unsigned major, unsigned minor) {
    const std::string path = SysfsRoot() + "/dev/char/" + std::to_string(major) + ":" +
                             std::to_string(minor) + "/device/latency_timer";
    std::ifstream file(path);
    long ms = 0;
    if (!(file >> ms) || ms < 0 || ms > 255) {
        return 0;
    }
    return static_cast<uint32_t>(ms);
}

bool IsPseudoTerminalMajor(unsigned major) {
    return major >= 136 && major <= 143;
}

uint32_t SerialTailWindowUs(bool pseudoTerminal, uint32_t baud, uint32_t latencyMs) {
    // A pseudo-terminal hands over what is written next within microseconds
    // (21 us at worst, measured with every core busy): a twentieth of this.
    constexpr uint32_t kPseudoTerminalUs = 500;
    if (pseudoTerminal) {
        return kPseudoTerminalUs;
    }
    return kLocalLineUs +
           kCharactersOfSlack * kBitsPerCharacter * 1000000 / std::max<uint32_t>(baud, 1) +
           latencyMs * 1000;
}

}  // namespace vorn
