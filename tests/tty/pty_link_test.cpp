// SPDX-License-Identifier: MIT
// The link on a real pseudo-terminal: the test holds the far (master) side.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cancel.h"
#include "descriptors.h"
#include "link_calls.h"
#include "named_case.h"
#include "transport.h"
#include "vorn/serio.h"
#include "vorn/vorn.h"

namespace {

using namespace std::chrono_literals;
using vorn::CString;
using vorn::test::Narrow;
using vorn::test::OpenDescriptors;
using vorn::test::Raised;
using vorn::test::WithoutError;

// Runs the serial link over one end of a pseudo-terminal while the tests hold the other end and
// play the device. The fixture makes the pair and a COM7 symlink in a fresh directory named by
// VORN_PORT_DIR, so opening COM7 leads to that terminal. Tests send commands through the link,
// read raw frames and write raw answers on m_master, and check codes, system errors, timing and
// descriptor counts. CHeldBackLine stops the terminal's output for the write tests. Further tests
// leave the fixture aside and check port settings directly, or how bad port directories are
// reported.
class PtyLinkTest : public ::testing::Test {
protected:
    // The slave is opened only to learn its name and is closed again, while the open master keeps
    // the pair alive. Whoever needs the slave later opens it by path: the link through COM7, some
    // tests through m_slavePath.
    void SetUp() override {
        char dirTemplate[] = "/tmp/vorn-pty-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        m_dir = dirTemplate;
        int slave = -1;
        ASSERT_EQ(::openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
        m_slavePath = ::ttyname(slave);
        ::close(slave);
        ASSERT_EQ(::symlink(m_slavePath.c_str(), (m_dir + "/COM7").c_str()), 0);
        ::setenv("VORN_PORT_DIR", m_dir.c_str(), 1);
    }

    // Tests that hang up close the master themselves and set m_master to -1. Without that the
    // number would be closed twice, and by then it might belong to another descriptor. The
    // directory has to be emptied before rmdir can remove it.
    void TearDown() override {
        if (m_master >= 0) {
            ::close(m_master);
        }
        ::unlink((m_dir + "/COM7").c_str());
        ::unlink((m_dir + "/plain").c_str());
        ::rmdir(m_dir.c_str());
        ::unsetenv("VORN_PORT_DIR");
    }

    // What arrives on the far side within `wait`.
    std::string FarSideReads(size_t expected, std::chrono::milliseconds wait = 1000ms) {
        // The wait goes in slices of 50 ms so that the deadline is looked at again between them.
        // The loop ends once at least `expected` bytes are in, and one read takes up to 600, so
        // the result can be longer than asked. Extra bytes that come with a frame then show up in
        // the comparison.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_master, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                char buffer[600];
                const ssize_t n = ::read(m_master, buffer, sizeof buffer);
                // On Linux a master whose slave no one has open reads as an error (EIO). The loop
                // then gives up at once and returns what it has, without using up the wait.
                if (n <= 0) {
                    break;
                }
                got.append(buffer, static_cast<size_t>(n));
            }
        }
        return got;
    }

    void FarSideWrites(const std::string& bytes) {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    int m_master = -1;
    std::string m_dir;
    std::string m_slavePath;
};

// A UTF-8 port name opens the very file of that name in a program that
// never set a locale (as this one): the C interface takes names as UTF-8
// whatever the locale. A name that is not UTF-8 opens nothing.
TEST_F(PtyLinkTest, TheCInterfaceOpensAUtf8NameInTheCLocale) {
    const std::string folder = m_dir + "/d\xc3\xa9";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(m_slavePath.c_str(), (folder + "/COM1").c_str()), 0);
    vorn_error error{};
    vorn_link* link = vorn_open((folder + "/COM1").c_str(), &error);
    EXPECT_NE(link, nullptr) << error.message;
    vorn_close(link);
    EXPECT_EQ(vorn_open((m_dir + "/d\xe9/COM1").c_str(), &error), nullptr);
    EXPECT_EQ(error.code, VORN_ERR_OPEN_PORT);
    EXPECT_EQ(std::string(error.message), "++ Error -1001: Couldn't open port " + m_dir +
                                              "/d\\xe9/COM1\nthe name is not valid UTF-8");
    ::unlink((folder + "/COM1").c_str());
    ::rmdir(folder.c_str());
}

TEST_F(PtyLinkTest, OpensRawAt115200With8DataBits) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0) << Narrow(link.LastErrorText());
    EXPECT_EQ(Narrow(link.Device()), m_dir + "/COM7");

    // The far side reads the terminal's settings: the port itself is
    // exclusive, and root alone could open it beside the link.
    termios settings{};
    ASSERT_EQ(::tcgetattr(m_master, &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetispeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    // Reads return what is there at once, however little.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    EXPECT_EQ(link.Close(), 0);
}

// The pty has the kernel's default settings, software flow control among
// them: XOFF and XON in an answer are bytes of the answer, and an XOFF
// that trails one stops nothing.
TEST_F(PtyLinkTest, FlowControlBytesAreData) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0) << Narrow(link.LastErrorText());
    termios settings{};
    ASSERT_EQ(::tcgetattr(m_master, &settings), 0);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY), 0u);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.SendCmd(L"VR"), 0);
    FarSideReads(4);
    // STX, A, XOFF, B, XON, C, ETX, and one more XOFF after the frame. If the terminal still
    // obeyed flow control, that last byte would stop its output and the next command would not get
    // out.
    FarSideWrites("\x02\x41\x13\x42\x11\x43\x03\x13");
    CString answer;
    WithoutError([&] { link.GetResponse(answer); });
    // The literal is in pieces because a hex escape takes in all hex digits that follow: \x13B
    // would be read as one number.
    EXPECT_EQ(Narrow(answer),
              "A\x13"
              "B\x11"
              "C");
    ASSERT_EQ(link.SendCmd(L"LC A 0"), 0);
    EXPECT_EQ(FarSideReads(8), std::string("\x02LC A 0\x03"));
}

// A link left behind by an emulator that was killed may name a terminal
// number given since to another user's shell: the link does not open it.
TEST_F(PtyLinkTest, LinkToAnotherUsersTerminalIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a terminal to another user";
    }
    ASSERT_EQ(::chown(m_slavePath.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    CVORNSerio link;  // a link holds a descriptor of its own for its cancel
    const int before = OpenDescriptors();
    EXPECT_EQ(link.Open(L"COM7"), -1001);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(EACCES));
    EXPECT_EQ(FarSideReads(1, 200ms), "");
    EXPECT_EQ(OpenDescriptors(), before);
    // Nor does a link of another user's lead to a terminal that is not theirs.
    ASSERT_EQ(::chown(m_slavePath.c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::lchown((m_dir + "/COM7").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(link.Open(L"COM7"), -1001);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(EACCES));
}

// Each frame is STX, the command's characters, ETX: VR takes 2 + 2 = 4 bytes and LC A 0 takes 6 +
// 2 = 8. Reading each frame before the next is sent keeps the comparisons apart.
TEST_F(PtyLinkTest, CommandsGoOutAsExactFrames) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0) << Narrow(link.LastErrorText());
    EXPECT_EQ(link.SendCmd(L"VR"), 0);
    EXPECT_EQ(FarSideReads(4), std::string("\x02VR\x03"));
    EXPECT_EQ(link.SendCmd(L"LC A 0"), 0);
    EXPECT_EQ(FarSideReads(8), std::string("\x02LC A 0\x03"));
}

TEST_F(PtyLinkTest, AnswerSplitOverReadsWithPausesIsAssembled) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0) << Narrow(link.LastErrorText());
    ASSERT_EQ(link.SendCmd(L"VR"), 0);
    FarSideReads(4);
    // The pieces have to arrive while GetResponse is already waiting, hence the second thread. The
    // last one comes about 250 + 350 = 600 ms after the first.
    std::thread farSide([&] {
        FarSideWrites("\x02V");
        std::this_thread::sleep_for(250ms);
        FarSideWrites("ORN ");
        std::this_thread::sleep_for(350ms);
        FarSideWrites("1.0\x03");
    });
    CString answer;
    // An EXPECT, because an ASSERT that failed here would leave the test with an unjoined thread,
    // and destroying that calls std::terminate.
    EXPECT_EQ(link.GetResponse(answer), 0);
    farSide.join();
    EXPECT_EQ(Narrow(answer), "VORN 1.0");
}

TEST_F(PtyLinkTest, AnswerBytesLeftOverAreGoneAfterTheNextCommand) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    FarSideWrites("\x02stale\x03");
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(link.SendCmd(L"VR"), 0);
    // Sent before GetResponse is called: old input is to be discarded when a command goes out, not
    // when its answer is read, or this frame would be lost as well. The literal is split because
    // the f of fresh would count as a digit of the hex escape.
    FarSideWrites(
        "\x02"
        "fresh\x03");
    CString answer;
    EXPECT_EQ(link.GetResponse(answer), 0);
    EXPECT_EQ(Narrow(answer), "fresh");
}

TEST_F(PtyLinkTest, SilentFarSideGivesNoResponseAfterAbout5Seconds) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    ASSERT_EQ(link.SendCmd(L"VR"), 0);
    CString answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Raised([&] { link.GetResponse(answer); }).m_nCode, -1014);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 5000ms);
    EXPECT_LT(elapsed, 7000ms);
}

// The terminal's output stopped (tcflow), as a line whose far side holds it
// back; the descriptor stays open to start it again.
class CHeldBackLine {
public:
    // Needs the line before the link opens it: the link sets exclusive mode, after which an
    // ordinary user's open is refused. O_NOCTTY keeps the terminal from becoming the test's
    // controlling one.
    explicit CHeldBackLine(const std::string& path)
        : m_slave(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        EXPECT_GE(m_slave, 0);
        EXPECT_EQ(::tcflow(m_slave, TCOOFF), 0);
    }
    // The thread works on this object and its descriptor, so it must be over before the descriptor
    // is closed and the members go.
    ~CHeldBackLine() {
        if (m_release.joinable()) {
            m_release.join();
        }
        ::close(m_slave);
    }
    void Start() { EXPECT_EQ(::tcflow(m_slave, TCOON), 0); }
    // For one call per object: assigning over a thread that is still joinable calls
    // std::terminate. The caller goes on at once, and the output starts again while it waits in
    // SendCmd.
    void StartAfter(std::chrono::milliseconds delay) {
        m_release = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            Start();
        });
    }

private:
    int m_slave;
    std::thread m_release;
};

TEST_F(PtyLinkTest, WriteHeldBackByFlowControlTimesOutAfter1000Ms) {
    CHeldBackLine line(m_slavePath);
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    const auto start = std::chrono::steady_clock::now();
    const CVORNRs232IoError timedOut = Raised([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(timedOut.m_nCode, -1006);
    EXPECT_EQ(Narrow(timedOut.m_strMessage),
              "++ Error -1006: WriteFile timed out\n" + m_dir + "/COM7");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LT(elapsed, 1800ms);

    // Nothing of the abandoned frame goes out later; the next command is whole.
    line.Start();
    WithoutError([&] { EXPECT_EQ(link.SendCmd(L"LC A 0"), 0); });
    // At least 8 bytes are awaited, so a late VR frame would stand at the front of the result and
    // break the equality.
    EXPECT_EQ(FarSideReads(8), std::string("\x02LC A 0\x03"));
    EXPECT_TRUE(link.IsOpen());
}

TEST_F(PtyLinkTest, WriteHeldBackThatGoesOutWithinTheBoundSucceeds) {
    CHeldBackLine line(m_slavePath);
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    // 300 ms of holding is well inside the 1000 ms bound, so the same wait that times out above
    // must here end in success.
    line.StartAfter(300ms);
    WithoutError([&] { EXPECT_EQ(link.SendCmd(L"VR"), 0); });
    EXPECT_EQ(FarSideReads(4), std::string("\x02VR\x03"));
    // A write that had to wait leaves the "under way" number behind.
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(EINPROGRESS));
}

TEST_F(PtyLinkTest, WriteThatFailsWhileHeldBackIsAFailure) {
    CHeldBackLine line(m_slavePath);
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    // The far side hangs up while the frame waits.
    std::thread hangUp([this] {
        std::this_thread::sleep_for(300ms);
        ::close(m_master);
        // Tells TearDown that the master is gone. The main thread does not touch m_master until it
        // has joined this one, so the plain int needs no lock.
        m_master = -1;
    });
    const CVORNRs232IoError failed = Raised([&] { link.SendCmd(L"VR"); });
    hangUp.join();
    // The hang-up comes at 300 ms, before the 1000 ms bound, so the code must be that of a failed
    // write, not the -1006 of a timeout.
    EXPECT_EQ(failed.m_nCode, -1007);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(EIO));
}

TEST_F(PtyLinkTest, SecondLinkOnTheSamePortIsRefusedAsBusy) {
    CVORNSerio first;
    ASSERT_EQ(first.Open(L"COM7"), 0);
    CVORNSerio second;
    EXPECT_EQ(second.Open(L"COM7"), -1001);
    EXPECT_EQ(second.SystemError(), static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(Narrow(second.LastErrorText()),
              "++ Error -1001: Couldn't open port " + m_dir + "/COM7\nDevice or resource busy");
    EXPECT_FALSE(second.IsOpen());
    // Once the first lets go, the port is free again.
    EXPECT_EQ(first.Close(), 0);
    EXPECT_EQ(second.Open(L"COM7"), 0);
}

// The terminal's exclusive mode, not the lock alone: a program that opens
// the port without asking for the lock is refused too (root is exempt).
TEST_F(PtyLinkTest, PlainOpenerIsRefusedWhileTheLinkHoldsThePort) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root passes the terminal's exclusive mode";
    }
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    const int fd = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Saved at once, since close and the calls inside the checks may overwrite errno.
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error, EBUSY);
    link.Close();
    const int after = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(after, 0);
    ::close(after);
}

// Signals that come during a wait (a resize, a resume) neither end it early
// nor turn it into a failure.
TEST_F(PtyLinkTest, SignalsDuringAWaitChangeNothing) {
    struct sigaction action {};
    // The handler does nothing but has to be there: SIGWINCH is ignored by default, and an ignored
    // signal interrupts no wait.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGWINCH, &action, &previous), 0);  // no SA_RESTART: waits see EINTR
    // The signal is aimed at this thread. One sent to the whole process could be taken by a helper
    // thread and leave the wait undisturbed.
    const pthread_t self = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            ::pthread_kill(self, SIGWINCH);
            // At this pace a wait of 300 ms is hit about 15 times.
            std::this_thread::sleep_for(20ms);
        }
    });
    {
        CHeldBackLine line(m_slavePath);
        CVORNSerio link;
        ASSERT_EQ(link.Open(L"COM7"), 0);
        line.StartAfter(300ms);
        WithoutError([&] { EXPECT_EQ(link.SendCmd(L"VR"), 0); });
        EXPECT_EQ(FarSideReads(4), std::string("\x02VR\x03"));
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        std::thread farSide([&] {
            std::this_thread::sleep_for(300ms);
            FarSideWrites("\x02OK\x03");
        });
        CString answer;
        WithoutError([&] { link.GetResponse(answer); });
        farSide.join();
        EXPECT_EQ(Narrow(answer), "OK");
    }
    // Set after the block, so the link's end is under signals too. The old handler comes back
    // after the join, when no more of them are sent.
    done = true;
    signaller.join();
    ::sigaction(SIGWINCH, &previous, nullptr);
}

// The port knows the baud rates and sizes a terminal has; any other is
// refused, never set as something else.
TEST(PosixPortSettings, UnknownBaudRateOrSizeIsRefused) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string path = ::ttyname(slave);
    ::close(slave);
    const vorn::CString device = vorn::FromAnsiBytes(path.data(), path.size());
    // One bad value per case: 12345 is no termios rate, and 9 and 4 lie just outside the sizes 5
    // to 8 that termios has.
    for (const auto& [baud, bits] :
         std::vector<std::pair<uint32_t, uint32_t>>{{12345, 8}, {115200, 9}, {115200, 4}}) {
        const auto port = vorn::CreatePlatformSerialPort();
        const vorn::OpenOutcome outcome = port->Open(device, {baud, bits, 10000});
        // The terminal itself opens; the refusal comes at the settings step, and the port must
        // then not count as open.
        EXPECT_EQ(outcome.failedStep, vorn::OpenOutcome::kWriteSettings) << baud << " " << bits;
        EXPECT_EQ(outcome.systemError, static_cast<uint32_t>(EINVAL));
        EXPECT_FALSE(port->IsOpen());
    }
    const auto port = vorn::CreatePlatformSerialPort();
    // (A pseudo-terminal keeps 8 data bits whatever it is told.)
    ASSERT_EQ(port->Open(device, {9600, 7, 10000}).failedStep, vorn::OpenOutcome::kOpened);
    termios settings{};
    ASSERT_EQ(::tcgetattr(master, &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B9600));
    uint32_t error = 0;
    EXPECT_TRUE(port->Close(error));
    ::close(master);
}

TEST_F(PtyLinkTest, PortIsFreeAgainAfterCloseWhileTheTerminalStaysOpen) {
    // Something else holds the terminal open, as the emulator does; the
    // exclusivity of one link must not outlive its Close.
    const int holder = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // Exclusive mode belongs to the terminal, not to the descriptor that set it, and here the
    // holder keeps the terminal open. A flag left set by one round would show in the check after
    // Close and could refuse the next Open.
    for (int i = 0; i < 3; ++i) {
        CVORNSerio link;
        ASSERT_EQ(link.Open(L"COM7"), 0) << "open " << i << ": " << Narrow(link.LastErrorText());
        int exclusive = 0;
        EXPECT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
        EXPECT_NE(exclusive, 0) << "open " << i;
        EXPECT_EQ(link.SendCmd(L"VR"), 0);
        EXPECT_EQ(FarSideReads(4), std::string("\x02VR\x03"));
        EXPECT_EQ(link.Close(), 0);
        EXPECT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "close " << i;
    }
    ::close(holder);
}

TEST_F(PtyLinkTest, PortThatDoesNotExist) {
    CVORNSerio link;
    EXPECT_EQ(link.Open(L"COM99"), -1001);
    EXPECT_EQ(Narrow(link.LastErrorText()),
              "++ Error -1001: Couldn't open port " + m_dir + "/COM99\nNo such file or directory");
}

// A port not opened says what to do where the link can tell: the name in
// the folder's own case, the scheme of a network address, the group that
// has a device this user may not open.
TEST_F(PtyLinkTest, AFailedOpenSaysWhatToDo) {
    const std::string locked = m_dir + "/plain";
    const int fd = ::open(locked.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        const wchar_t* port;
        std::string advice;
    };
    std::vector<Case> cases = {
        {L"com7", "\nThere is " + m_dir + "/COM7: port names are case-sensitive here"},
        {L"127.0.0.1:4001",
         "\nFor a network port, give its scheme: socket://127.0.0.1:4001 (raw TCP) or "
         "rfc2217://127.0.0.1:4001 (Telnet, RFC 2217)"},
        {L"COM99", ""},
    };
    if (::geteuid() != 0) {  // root opens whatever the modes say
        cases.push_back({L"plain",
                         "\nOnly its owner may open it: a udev rule can give it to a group (see "
                         "the README, Connect a real controller)"});
        ::chmod(locked.c_str(), 0);
    }
    for (const Case& c : cases) {
        CVORNSerio link;
        EXPECT_EQ(link.Open(c.port), -1001) << Narrow(c.port);
        const std::string text = Narrow(link.LastErrorText());
        const size_t advice = text.find('\n', text.find('\n') + 1);
        EXPECT_EQ(advice == std::string::npos ? "" : text.substr(advice), c.advice) << text;
    }
}

// A device of a group the user is not in says how to join it; one of a
// group the user joined after the session began says to log in again.
// Root plays the user: it makes the device and opens it as nobody.
TEST_F(PtyLinkTest, ADeviceOfAGroupSaysHowToJoinIt) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "only root can give a device to a group and open it as nobody";
    }
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGroup = nobody->pw_gid;
    const std::string device = m_dir + "/plain";
    const int fd = ::open(device.c_str(), O_CREAT | O_WRONLY, 0660);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const auto groupName = [](gid_t gid) {
        const group* entry = ::getgrgid(gid);
        return std::string(entry != nullptr ? entry->gr_name : "");
    };
    struct Case {
        gid_t deviceGroup;
        gid_t sessionGroup;  // the only group of the session that opens it
        std::string advice;
    };
    const gid_t otherGroup = nobodyGroup == 1 ? 2 : 1;
    const Case cases[] = {
        {0, nobodyGroup,
         "\nIt belongs to the group " + groupName(0) + ": sudo usermod -aG " + groupName(0) +
             " \"$USER\", then log in again"},
        {nobodyGroup, otherGroup,
         "\nIt belongs to the group " + groupName(nobodyGroup) +
             ", which this session has not yet taken up: log in again"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(device.c_str(), 0, c.deviceGroup), 0);
        int text[2];
        ASSERT_EQ(::pipe(text), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(text[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(c.sessionGroup) != 0 ||
                ::setuid(nobodyUid) != 0) {
                ::_exit(2);
            }
            CVORNSerio link;
            const int32_t code = link.Open(L"plain");
            const std::string message = Narrow(link.LastErrorText());
            const size_t advice = message.find('\n', message.find('\n') + 1);
            const std::string said = advice == std::string::npos ? "" : message.substr(advice);
            const ssize_t written = ::write(text[1], said.data(), said.size());
            ::_exit(code == -1001 && written == static_cast<ssize_t>(said.size()) ? 0 : 1);
        }
        ::close(text[1]);
        std::string said;
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(text[0], buffer, sizeof buffer)) > 0) {
            said.append(buffer, static_cast<size_t>(n));
        }
        ::close(text[0]);
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(said, c.advice);
    }
}

TEST_F(PtyLinkTest, PathThatIsNotATerminalCannotBeConfigured) {
    const std::string plain = m_dir + "/plain";
    const int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    CVORNSerio link;
    // An ordinary file can be opened, so the failure comes later, at a terminal setting, and has
    // its own code -1004.
    EXPECT_EQ(link.Open(L"plain"), -1004);
    EXPECT_EQ(Narrow(link.LastErrorText()), "++ Error -1004: Couldn't set timeout values for " +
                                                plain + "\nInappropriate ioctl for device");
}

TEST_F(PtyLinkTest, HangUpOfTheFarSideIsAnErrorNotAHang) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0);
    ::close(m_master);
    m_master = -1;

    // One clock covers both calls: together they must take less than the 1000 ms that a held-back
    // write alone may wait.
    const auto start = std::chrono::steady_clock::now();
    const CVORNRs232IoError writeError = Raised([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(writeError.m_nCode, -1007);
    EXPECT_NE(Narrow(writeError.m_strMessage).find("Input/output error"), std::string::npos);
    CString answer;
    const CVORNRs232IoError readError = Raised([&] { link.GetResponse(answer); });
    EXPECT_EQ(readError.m_nCode, -1012);
    EXPECT_NE(Narrow(readError.m_strMessage).find("Input/output error"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(link.IsOpen());
    EXPECT_EQ(link.Close(), 0);
}

// A read of the port waits up to its bound for bytes that have not come
// yet: a terminal that reads 0 bytes at once is empty, not hung up.
TEST_F(PtyLinkTest, AReadOfAnEmptyLineWaitsItsBound) {
    const auto port = vorn::CreatePlatformSerialPort();
    const CString device = vorn::FromAnsiBytes(m_slavePath.data(), m_slavePath.size());
    ASSERT_EQ(port->Open(device, {115200, 8, 10000}).failedStep, vorn::OpenOutcome::kOpened);
    uint8_t buffer[16] = {};
    auto start = std::chrono::steady_clock::now();
    vorn::IoOutcome outcome = port->Read(buffer, sizeof buffer, 80);
    EXPECT_EQ(outcome.status, vorn::IoOutcome::kTimedOut) << outcome.systemError;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 75ms);

    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        FarSideWrites("x");
    });
    start = std::chrono::steady_clock::now();
    outcome = port->Read(buffer, sizeof buffer, 2000);
    late.join();
    EXPECT_EQ(outcome.status, vorn::IoOutcome::kDoneAfterWait);
    EXPECT_EQ(outcome.count, 1u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    uint32_t error = 0;
    EXPECT_TRUE(port->Close(error));
}

// A terminal hung up under the link (an adapter pulled out, say) fails a
// read at once with the system's reason, whether it was hung up before the
// read or during its wait. Hanging a terminal up takes CAP_SYS_ADMIN.
TEST_F(PtyLinkTest, AHungUpTerminalFailsAReadAtOnce) {
    const CString device = vorn::FromAnsiBytes(m_slavePath.data(), m_slavePath.size());
    const auto hangUp = [this] {
        const int other = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const int rc = other >= 0 ? ::ioctl(other, TIOCVHANGUP) : -1;
        const int error = errno;
        if (other >= 0) {
            ::close(other);
        }
        return rc == 0 ? 0 : error;
    };
    const struct {
        bool duringTheWait;
        vorn::IoOutcome::Status status;
    } kWhen[] = {{false, vorn::IoOutcome::kRefused}, {true, vorn::IoOutcome::kFailed}};
    for (const auto& when : kWhen) {
        SCOPED_TRACE(when.duringTheWait ? "during the wait" : "before the read");
        const auto port = vorn::CreatePlatformSerialPort();
        vorn::CCancel watchdog;  // ends a read that would wait on, should one
        port->SetCancel(&watchdog);
        ASSERT_EQ(port->Open(device, {115200, 8, 10000}).failedStep, vorn::OpenOutcome::kOpened);
        if (!when.duringTheWait) {
            const int error = hangUp();
            if (error != 0) {
                port->Abandon();
                GTEST_SKIP() << "cannot hang a terminal up here (TIOCVHANGUP: "
                             << std::strerror(error) << "; it needs CAP_SYS_ADMIN)";
            }
        }
        std::promise<void> read;
        std::thread bound([&, done = read.get_future()] {
            if (when.duringTheWait && done.wait_for(50ms) == std::future_status::timeout) {
                hangUp();
            }
            if (done.wait_for(1500ms) == std::future_status::timeout) {
                watchdog.Raise();
            }
        });
        uint8_t buffer[16] = {};
        const auto start = std::chrono::steady_clock::now();
        errno = EAGAIN;  // what an earlier call may have left behind
        const vorn::IoOutcome outcome = port->Read(buffer, sizeof buffer, 5000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        read.set_value();
        bound.join();
        EXPECT_EQ(outcome.status, when.status);
        EXPECT_EQ(outcome.systemError, static_cast<uint32_t>(EIO));
        port->Abandon();
    }
}

// A program that runs with standard input closed opens the port on a
// descriptor of its own: standard input stays closed, not the port's.
TEST_F(PtyLinkTest, APortOpenedWithStandardInputClosedLeavesItClosed) {
    CVORNSerio link;  // its cancel's descriptor taken first
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDIN_FILENO);
    const int32_t opened = link.Open(L"COM7");
    const bool inputTaken = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_EQ(opened, 0) << Narrow(link.LastErrorText());
    EXPECT_FALSE(inputTaken) << "the port was left on standard input";
    WithoutError([&] { link.SendCmd(L"VR"); });
    EXPECT_EQ(FarSideReads(4), "\x02VR\x03");
    FarSideWrites("\x02VORN\x03");
    CString answer;
    WithoutError([&] { link.GetResponse(answer); });
    EXPECT_EQ(Narrow(answer), "VORN");
    EXPECT_EQ(link.Close(), 0);
}

TEST_F(PtyLinkTest, NoDescriptorLeftBehind) {
    const int before = OpenDescriptors();
    {
        CVORNSerio dropped;  // never closed: its end closes the port
        ASSERT_EQ(dropped.Open(L"COM7"), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    CVORNSerio link;  // a link holds a descriptor of its own for its cancel
    const int withLink = OpenDescriptors();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(link.Open(L"COM7"), 0);
        ASSERT_EQ(link.Close(), 0);
    }
    EXPECT_EQ(OpenDescriptors(), withLink);

    CVORNSerio holder;
    ASSERT_EQ(holder.Open(L"COM7"), 0);
    const int held = OpenDescriptors();
    EXPECT_EQ(link.Open(L"COM7"), -1001);   // busy
    EXPECT_EQ(link.Open(L"COM98"), -1001);  // missing
    const int fd = ::open((m_dir + "/plain").c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
    EXPECT_EQ(link.Open(L"plain"), -1004);  // not a terminal
    EXPECT_EQ(OpenDescriptors(), held);
}

}  // namespace

namespace {

struct PortDirectoryCase : vorn::test::NamedCase {
    const char* target;  // what COM5 in the port directory links to; null: nothing there
    bool directoryMissing;
    int32_t code;
    const char* reason;
};
// What cannot be opened gives -1001. /dev/null opens but is no terminal, so it gets past that step
// and fails with -1004. A directory fails already at open, because it cannot be opened for
// writing.
const PortDirectoryCase kPortDirectories[] = {
    {{"DirectoryMissing"}, nullptr, true, -1001, "No such file or directory"},
    {{"NothingThere"}, nullptr, false, -1001, "No such file or directory"},
    {{"LinkToNullDevice"}, "/dev/null", false, -1004, "Inappropriate ioctl for device"},
    {{"LinkToADirectory"}, "/tmp", false, -1001, "Is a directory"},
    {{"DanglingLink"}, "/nonexistent/tty", false, -1001, "No such file or directory"},
};

class PortDirectoryTest : public ::testing::TestWithParam<PortDirectoryCase> {};

TEST_P(PortDirectoryTest, GivesTheLinkErrorText) {
    const PortDirectoryCase& c = GetParam();
    char dirTemplate[] = "/tmp/vorn-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string portDir = c.directoryMissing ? dir + "/missing" : dir;
    if (c.target != nullptr) {
        ASSERT_EQ(::symlink(c.target, (dir + "/COM5").c_str()), 0);
    }
    ::setenv("VORN_PORT_DIR", portDir.c_str(), 1);
    CVORNSerio link;
    EXPECT_EQ(link.Open(L"COM5"), c.code);
    // The middle part follows the code, as -1004 comes from the step that sets timeouts.
    // LinkToADirectory gives "Couldn't open port", the path ending in /COM5, then "Is a directory"
    // on a new line.
    EXPECT_EQ(Narrow(link.LastErrorText()),
              std::string("++ Error ") + std::to_string(c.code) + ": Couldn't " +
                  (c.code == -1004 ? "set timeout values for " : "open port ") + portDir +
                  "/COM5\n" + c.reason);
    EXPECT_FALSE(link.IsOpen());
    ::unsetenv("VORN_PORT_DIR");
    ::unlink((dir + "/COM5").c_str());
    ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Link, PortDirectoryTest, ::testing::ValuesIn(kPortDirectories),
                         vorn::test::CaseName);

TEST(PortDirectory, EmptyVariableMeansDev) {
    ::setenv("VORN_PORT_DIR", "", 1);
    CVORNSerio link;
    link.Open(L"COM-vorn-test-none");
    EXPECT_EQ(Narrow(link.Device()), "/dev/COM-vorn-test-none");
    ::unsetenv("VORN_PORT_DIR");
}

// A poke from another thread during an ask on a silent device runs the
// interrupt handler once, on the asking thread, and the ask goes on to its
// own end; the wait neither spins on the wake nor loses its deadline.
TEST_F(PtyLinkTest, APokeRunsTheInterruptHandlerAndTheWaitGoesOnWithoutSpinning) {
    CVORNSerio link;
    ASSERT_EQ(link.Open(L"COM7"), 0) << Narrow(link.LastErrorText());
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetQuietBudget(400);
    struct Seen {
        std::atomic<int> calls{0};
        std::thread::id on;
    } seen;
    link.SetInterruptHandler(
        [](void* context) {
            auto& s = *static_cast<Seen*>(context);
            s.on = std::this_thread::get_id();
            ++s.calls;
        },
        &seen);
    std::thread poker([&] {
        std::this_thread::sleep_for(100ms);
        link.Poke();
    });
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    CString answer;
    link.SendCmd(L"VR");
    const CVORNRs232IoError error = Raised([&] { link.GetResponse(answer); });
    const auto took = std::chrono::steady_clock::now() - start;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    poker.join();
    EXPECT_EQ(error.m_nCode, -1014);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.on, std::this_thread::get_id());
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1000ms);
    const auto cpuUs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    // A wait that spun on the wake would burn the rest of the 400 ms.
    EXPECT_LT(cpuUs(after) - cpuUs(before), 100000L);
    // The late answer, which the close lets come and drops.
    ASSERT_EQ(::write(m_master, "\x02OK\x03", 4), 4);
}

}  // namespace
