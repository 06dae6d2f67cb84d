// The serial port on a POSIX terminal device.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "port_path.h"
#include "vorn/serial_port.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the system's "request under way" status of a write or read
// that did not finish at once.
constexpr uint32_t kPendingError = EINPROGRESS;

speed_t SpeedFor(uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 230400:
            return B230400;
        default:
            return B115200;
    }
}

tcflag_t SizeFor(uint32_t dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// Waits until `fd` is ready for `events` or `deadline` has passed, never
// returning before it. Returns the revents seen, 0 on time-out, -1 on
// failure (errno set).
int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        pollfd entry{fd, events, 0};
        const int rc = ::ppoll(&entry, 1, &timeout, nullptr);
        if (rc > 0) {
            return entry.revents;
        }
        if (rc == 0 && Clock::now() >= deadline) {
            return 0;
        }
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
    }
}

class CPosixSerialPort final : public CSerialPort {
public:
    ~CPosixSerialPort() override {
        if (m_fd >= 0) {
            ClosePort();
        }
    }

    CString BuildDevicePath(const CString& portName) override {
        m_path = PortPath(ToAnsiBytes(portName));
        return FromAnsiBytes(m_path.data(), m_path.size());
    }

    bool OpenExclusive() override {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return Fail();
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
        return true;
    }

    bool HasHandle() const override { return m_fd >= 0; }

    bool ClosePort() override {
        if (m_clearExclusive) {
            ::ioctl(m_fd, TIOCNXCL);
            m_clearExclusive = false;
        }
        // The descriptor is gone after close() whatever it returns.
        const int rc = ::close(m_fd);
        m_fd = -1;
        m_write = {};
        m_read = {};
        return rc == 0 || Fail();
    }

    // Reads never block on a non-blocking descriptor; the write bound is kept
    // by WaitWrite's deadline.
    bool SetImmediateReadTimeouts() override { return true; }

    void CreateIoEvents() override {
        m_write = {};
        m_read = {};
        m_eventsCreated = true;
    }
    bool HasIoEvents() const override { return m_eventsCreated; }
    void ReleaseIoEvents() override { m_eventsCreated = false; }

    bool ReadLineSettings() override { return ::tcgetattr(m_fd, &m_settings) == 0 || Fail(); }

    void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) override {
        ::cfsetispeed(&m_settings, SpeedFor(baud));
        ::cfsetospeed(&m_settings, SpeedFor(baud));
        m_settings.c_cflag = (m_settings.c_cflag & ~CSIZE) | SizeFor(dataBits) | CLOCAL | CREAD;
        // A terminal processes bytes unless told not to; the link needs them
        // as they are (ETX is the interrupt character, for one). Parity, stop
        // bits and flow control stay as the driver had them.
        m_settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
        m_settings.c_iflag &= ~(INLCR | IGNCR | ICRNL | ISTRIP | BRKINT | IUCLC);
        m_settings.c_oflag &= ~OPOST;
        m_settings.c_cc[VMIN] = 0;
        m_settings.c_cc[VTIME] = 0;
    }

    bool WriteLineSettings() override {
        return ::tcsetattr(m_fd, TCSANOW, &m_settings) == 0 || Fail();
    }

    bool SetQueueSizes(uint32_t, uint32_t) override { return true; }

    void Purge() override { ::tcflush(m_fd, TCIOFLUSH); }

    bool BytesWaiting(uint32_t& count) override {
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
            return Fail();
        }
        count = static_cast<uint32_t>(waiting);
        return true;
    }

    IoStart StartWrite(const uint8_t* data, uint32_t length, uint32_t& written) override {
        m_write = {};
        m_write.source = data;
        m_write.length = length;
        const bool accepted = WriteSome();
        written = m_write.transferred;
        if (!accepted) {
            return IoStart::kFailed;
        }
        if (m_write.transferred == length) {
            return IoStart::kCompleted;
        }
        m_lastError = kPendingError;
        return IoStart::kPending;
    }

    bool WaitWrite(uint32_t milliseconds) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (!m_write.done) {
            const int ready = WaitReady(m_fd, POLLOUT, deadline);
            if (ready == 0) {
                m_lastError = ETIMEDOUT;
                return false;
            }
            if (ready < 0) {
                Finish(m_write, errno);
            } else if (WriteSome() && m_write.transferred == m_write.length) {
                Finish(m_write, 0);
            }
        }
        return true;
    }

    bool GetWriteResult(uint32_t& written) override {
        written = m_write.transferred;
        return m_write.error == 0 || Fail(m_write.error);
    }

    void AbandonWrite() override { m_write = {}; }

    IoStart StartRead(uint8_t* buffer, uint32_t length, uint32_t& read) override {
        m_read = {};
        m_read.target = buffer;
        m_read.length = length;
        const ssize_t n = ::read(m_fd, buffer, length);
        if (n > 0) {
            read = static_cast<uint32_t>(n);
            return IoStart::kCompleted;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_lastError = kPendingError;
            return IoStart::kPending;
        }
        // End of file on a terminal means the far side has hung up.
        Fail(n == 0 ? EIO : errno);
        return IoStart::kFailed;
    }

    bool WaitRead(uint32_t milliseconds) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (!m_read.done) {
            const int ready = WaitReady(m_fd, POLLIN, deadline);
            if (ready == 0) {
                m_lastError = ETIMEDOUT;
                return false;
            }
            if (ready < 0) {
                Finish(m_read, errno);
                continue;
            }
            const ssize_t n = ::read(m_fd, m_read.target, m_read.length);
            if (n > 0) {
                m_read.transferred = static_cast<uint32_t>(n);
                Finish(m_read, 0);
            } else if (n == 0) {
                Finish(m_read, EIO);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Finish(m_read, errno);
            }
        }
        return true;
    }

    bool GetReadResult(uint32_t& read) override {
        read = m_read.transferred;
        return m_read.error == 0 || Fail(m_read.error);
    }

    // A pending read here is only a wait for readiness; nothing is under way.
    void AbandonRead() override { m_read = {}; }

    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const auto start = Clock::now();
        const auto limit = std::chrono::microseconds(limitMicroseconds);
        const int ready = WaitReady(m_fd, POLLIN, start + limit);
        if (ready < 0) {
            Sleep(std::min<uint32_t>(limitMicroseconds / 1000, 100));
        }
        const auto waited = std::min<Clock::duration>(Clock::now() - start, limit);
        waitedMicroseconds = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
        return ready > 0;
    }

    void Sleep(uint32_t milliseconds) override {
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += milliseconds / 1000;
        until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

    uint32_t LastSystemError() const override { return m_lastError; }

    bool DescribeSystemError(uint32_t error, CString& text) override {
        if (error > static_cast<uint32_t>(INT32_MAX) ||
            ::strerrordesc_np(static_cast<int>(error)) == nullptr) {
            m_lastError = EINVAL;
            return false;
        }
        // strerror_r gives the description in the language of the locale.
        char buffer[256];
        const char* description = ::strerror_r(static_cast<int>(error), buffer, sizeof buffer);
        text = FromAnsiBytes(description, std::strlen(description));
        return true;
    }

private:
    struct Transfer {
        const uint8_t* source = nullptr;
        uint8_t* target = nullptr;
        uint32_t length = 0;
        uint32_t transferred = 0;
        bool done = false;
        int error = 0;
    };

    bool Fail(int error = errno) {
        m_lastError = static_cast<uint32_t>(error);
        return false;
    }

    static void Finish(Transfer& transfer, int error) {
        transfer.done = true;
        transfer.error = error;
    }

    // Writes what the terminal takes now. False when the write failed, with
    // the transfer finished.
    bool WriteSome() {
        while (m_write.transferred < m_write.length) {
            const ssize_t n = ::write(m_fd, m_write.source + m_write.transferred,
                                      m_write.length - m_write.transferred);
            if (n > 0) {
                m_write.transferred += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            Fail(n < 0 ? errno : EIO);
            Finish(m_write, static_cast<int>(m_lastError));
            return false;
        }
        return true;
    }

    int m_fd = -1;
    bool m_clearExclusive = false;
    std::string m_path;
    termios m_settings{};
    bool m_eventsCreated = false;
    Transfer m_write;
    Transfer m_read;
    uint32_t m_lastError = 0;
};

}  // namespace

std::unique_ptr<CSerialPort> CreatePlatformSerialPort() {
    return std::make_unique<CPosixSerialPort>();
}

}  // namespace vorn
