// SPDX-License-Identifier: MIT
// The POSIX console in a child process on a real pseudo-terminal: the keys
// it makes of what the terminal sends, and the terminal as found on every
// way out (the end, a fatal signal, Ctrl-Z) with one-key mode and the
// colour back after fg.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "platform.h"
#include "terminal_state.h"

namespace vorn::app {
namespace {

// A program on a new pseudo-terminal as a shell with job control runs it:
// in a process group of its own in the foreground, under a parent that
// stays in the session (so that Ctrl-Z stops it), tells "<stopped>" when it
// stops and ends with its exit status, or 128 and the signal that ended it.
// The test holds the master side.
class CChild {
public:
    explicit CChild(const std::function<int()>& body) {
        termios settings{};
        ::cfmakeraw(&settings);
        settings.c_lflag |= ICANON | ECHO | ISIG;  // as a shell leaves it
        settings.c_oflag |= OPOST;
        settings.c_cc[VINTR] = 3;
        settings.c_cc[VSUSP] = 26;
        settings.c_cc[VMIN] = 1;
        found = settings;
        m_shell = ::forkpty(&master, nullptr, &settings, nullptr);
        if (m_shell == 0) {
            ::setenv("TERM", "xterm", 1);
            ::unsetenv("NO_COLOR");
            ::_exit(RunAsJob(body));
        }
    }

    ~CChild() {
        if (m_shell > 0) {
            ::kill(-m_shell, SIGKILL);
            ::kill(m_shell, SIGKILL);
            ::waitpid(m_shell, nullptr, 0);
        }
        ::close(master);
    }

    void Type(const std::string& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads what the terminal shows until `marker` is in it after `from`
    // (or 5 s pass).
    bool ReadUntil(const std::string& marker, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (output.find(marker, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Takes in what the terminal shows within `ms`.
    void Settle(int ms) {
        pollfd entry{master, POLLIN, 0};
        char buffer[512];
        while (::poll(&entry, 1, ms) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            output.append(buffer, static_cast<size_t>(n));
        }
    }

    // The job's pid, as its shell told it.
    pid_t Job() {
        EXPECT_TRUE(ReadUntil("job="));
        EXPECT_TRUE(ReadUntil("\n", output.find("job=")));
        return static_cast<pid_t>(std::atol(output.c_str() + output.find("job=") + 4));
    }

    // The shell's exit status: the job's.
    int Exit() {
        int status = 0;
        ::waitpid(m_shell, &status, 0);
        m_shell = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The program has written "ready" and waits for its first key: only
    // then is the terminal in one-key mode, and a key typed earlier would
    // be echoed as the terminal does for anyone typing ahead.
    bool Ready() {
        if (!ReadUntil("ready")) {
            return false;
        }
        for (int i = 0; i < 500; ++i) {
            if (InKeyMode()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool InKeyMode() const {
        termios now{};
        ::tcgetattr(master, &now);
        return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_lflag & ISIG) != 0;
    }

    bool AsFound() const {
        termios now{};
        ::tcgetattr(master, &now);
        return now.c_lflag == found.c_lflag && now.c_cc[VMIN] == found.c_cc[VMIN];
    }

    int master = -1;
    termios found{};
    std::string output;

private:
    static int RunAsJob(const std::function<int()>& body) {
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            for (int i = 0; i < 200 && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp(); ++i) {
                ::usleep(10000);
            }
            return body();
        }
        ::setpgid(job, job);
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(STDIN_FILENO, job);
        std::printf("job=%d\n", static_cast<int>(job));
        std::fflush(stdout);
        for (;;) {
            int status = 0;
            if (::waitpid(job, &status, WUNTRACED) < 0) {
                return 100;
            }
            if (WIFSTOPPED(status)) {
                std::printf("<stopped>");
                std::fflush(stdout);
                continue;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    pid_t m_shell = -1;
};

// Coloured text (unless `colour` is false), then each key the console
// reads as "<code>", until q; h raises SIGHUP, r the first real-time
// signal, c places the cursor and clears the screen, w writes two rows.
int ReportKeys(bool colour = true) {
    std::setlocale(LC_ALL, "C.UTF-8");
    auto console = CreatePlatformConsole();
    if (colour) {
        console->SetAttribute(0x1E);
    }
    console->Write(CString(L"ready\n"));
    for (int round = 0; round < 64; ++round) {
        const int key = console->ReadKey();
        std::printf("<%d>", key);
        std::fflush(stdout);
        if (key == 'h' || key == 'r') {
            ::raise(key == 'h' ? SIGHUP : SIGRTMIN);
            std::printf("survived");
            std::fflush(stdout);
        }
        if (key == 'c') {
            console->SetCursor(0, 11);
            console->ClearScreen();
            std::printf("cleared");
            std::fflush(stdout);
        }
        if (key == 'w') {
            console->Write(CString(L"one\ntwo\n"));
        }
        if (key == 'q' || key == kEndOfInput) {
            break;
        }
    }
    return 0;
}

TEST(PosixConsole, MakesOneKeyOfEachThingTheTerminalSends) {
    CChild child([] { return ReportKeys(); });
    ASSERT_TRUE(child.Ready());
    const std::string other = "<" + std::to_string(kOtherKey) + ">";
    const struct {
        std::string typed;
        std::string keys;
    } cases[] = {
        {"0", "<48>"},
        {"\x1b[A", other},        // a cursor key
        {"\x1b[15~", other},      // a function key
        {"\x1bx", other},         // Alt and a key
        {"\xe2\x82\xac", other},  // a character of more than one byte
        {"10", "<49><48>"},       // a paste: each key in turn
        {"\x1b", "<27>"},         // Esc alone, decided once nothing follows
        {std::string("\x1b[") + std::string(40, '1') + "~", other},  // overlong: one key
        {"q", "<113>\x1b[0m"},  // and at the end the terminal's own colours
    };
    for (const auto& c : cases) {
        const size_t from = child.output.size();
        child.Type(c.typed);
        ASSERT_TRUE(child.ReadUntil(c.keys, from)) << "typed " << c.typed << ": " << child.output;
        child.Settle(100);  // nothing more comes of it
        EXPECT_EQ(child.output.substr(from), c.keys) << "typed " << c.typed;
        if (c.typed != "q") {
            EXPECT_TRUE(child.InKeyMode());
        }
    }
    EXPECT_EQ(child.Exit(), 0);
    EXPECT_TRUE(child.AsFound());
}

TEST(PosixConsole, AResizeIsARedraw) {
    CChild child([] { return ReportKeys(); });
    ASSERT_TRUE(child.Ready());
    child.Type("0");
    ASSERT_TRUE(child.ReadUntil("<48>"));
    winsize size{40, 100, 0, 0};
    ::ioctl(child.master, TIOCSWINSZ, &size);  // the kernel sends SIGWINCH
    ASSERT_TRUE(child.ReadUntil("<" + std::to_string(kRedrawKey) + ">")) << child.output;
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
}

TEST(PosixConsole, CtrlCLeavesTheTerminalAsFoundAndEndsTheProgramByIt) {
    CChild child([] { return ReportKeys(); });
    ASSERT_TRUE(child.Ready());
    child.Type("0");
    ASSERT_TRUE(child.ReadUntil("<48>"));
    child.Type("\x03");
    EXPECT_EQ(child.Exit(), 128 + SIGINT);
    EXPECT_TRUE(child.AsFound());
    child.ReadUntil(terminal::kResetColours, child.output.find("<48>"));
    EXPECT_NE(child.output.find(terminal::kResetColours, child.output.find("<48>")),
              std::string::npos)
        << "colours left in force";
}

TEST(PosixConsole, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
    CChild child([] { return ReportKeys(); });
    const pid_t job = child.Job();
    ASSERT_TRUE(child.Ready());
    child.Type("0");
    ASSERT_TRUE(child.ReadUntil("<48>"));
    const size_t before = child.output.size();
    child.Type("\x1a");
    ASSERT_TRUE(child.ReadUntil("<stopped>", before)) << child.output;
    EXPECT_TRUE(child.AsFound());
    EXPECT_NE(child.output.find(terminal::kResetColours, before), std::string::npos);

    const size_t stopped = child.output.size();
    ::kill(job, SIGCONT);
    ASSERT_TRUE(child.ReadUntil("<" + std::to_string(kRedrawKey) + ">", stopped)) << child.output;
    EXPECT_NE(child.output.find(terminal::ColourSequence(0x1E), stopped), std::string::npos)
        << "the colour is not back";
    EXPECT_TRUE(child.InKeyMode());
    child.Type("1");
    ASSERT_TRUE(child.ReadUntil("<49>", stopped));
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
    EXPECT_TRUE(child.AsFound());
}

// A signal its starter ignored (nohup) stays ignored.
TEST(PosixConsole, ASignalIgnoredBeforeStaysIgnored) {
    CChild child([] {
        ::signal(SIGHUP, SIG_IGN);
        return ReportKeys();
    });
    ASSERT_TRUE(child.Ready());
    child.Type("h");
    ASSERT_TRUE(child.ReadUntil("survived"));
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
}

// One it did not ignore ends the program by it, the terminal as found:
// SIGHUP (h), and a real-time signal (r).
TEST(PosixConsole, ASignalLeftAsItsDefaultEndsTheProgramByIt) {
    for (const auto& [key, signal] :
         std::vector<std::pair<std::string, int>>{{"h", SIGHUP}, {"r", SIGRTMIN}}) {
        CChild child([] { return ReportKeys(); });
        ASSERT_TRUE(child.Ready());
        child.Type(key);
        EXPECT_EQ(child.Exit(), 128 + signal) << key;
        EXPECT_TRUE(child.AsFound()) << key;
    }
}

// The bytes of one key may come apart, as over a slow line: a sequence
// whose rest comes within 50 ms is still one key.
TEST(PosixConsole, AKeyWhoseBytesComeApartIsStillOneKey) {
    CChild child([] { return ReportKeys(); });
    ASSERT_TRUE(child.Ready());
    const size_t from = child.output.size();
    child.Type("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child.Type("[A");
    ASSERT_TRUE(child.ReadUntil(">", from));
    child.Settle(100);
    EXPECT_EQ(child.output.substr(from), "<" + std::to_string(kOtherKey) + ">");
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
}

TEST(PosixConsole, CursorAndClearingAsAnsiSequences) {
    CChild child([] { return ReportKeys(); });
    ASSERT_TRUE(child.Ready());
    const size_t from = child.output.size();
    child.Type("c");
    ASSERT_TRUE(child.ReadUntil("cleared", from));
    EXPECT_EQ(child.output.substr(from), "<99>\x1b[12;1H" + terminal::ColourSequence(0x07) +
                                             "\x1b[H\x1b[2J\x1b[3J" +
                                             terminal::ColourSequence(0x1E) + "cleared");
    const size_t cleared = child.output.size();
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
    child.Settle(100);
    // The console wrote no row since the clear: at the end the cursor stays
    // where it is, and only the colours go back.
    const std::string end = child.output.substr(cleared);
    for (size_t at = end.find("\x1b["); at != std::string::npos; at = end.find("\x1b[", at + 1)) {
        const size_t last = end.find_first_not_of("0123456789;", at + 2);
        EXPECT_TRUE(last != std::string::npos && end[last] == 'm') << "at the end: " << end;
    }
}

// What the program wrote on the screen it cleared stays: at the end the
// cursor goes below its last row.
TEST(PosixConsole, AtTheEndTheCursorGoesBelowWhatWasWritten) {
    CChild child([] { return ReportKeys(false); });
    ASSERT_TRUE(child.Ready());
    child.Type("c");
    ASSERT_TRUE(child.ReadUntil("cleared"));
    const size_t from = child.output.size();
    child.Type("w");
    ASSERT_TRUE(child.ReadUntil("two", from));
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
    child.Settle(100);
    const std::string end = child.output.substr(from);
    EXPECT_NE(end.find("\x1b[3;1H"), std::string::npos) << "below the two rows: " << end;

    // Cleared again, the rows are gone: the cursor stays where the clear left it.
    CChild again([] { return ReportKeys(false); });
    ASSERT_TRUE(again.Ready());
    again.Type("c");
    ASSERT_TRUE(again.ReadUntil("cleared"));
    again.Type("w");
    ASSERT_TRUE(again.ReadUntil("two"));
    const size_t recleared = again.output.size();
    again.Type("c");
    ASSERT_TRUE(again.ReadUntil("cleared", recleared));
    again.Type("q");
    EXPECT_EQ(again.Exit(), 0);
    again.Settle(100);
    const size_t end2 = again.output.find("cleared", recleared);
    EXPECT_EQ(again.output.find(";1H", end2), std::string::npos) << again.output.substr(end2);
}

// Where no colour was ever set, none is written: not after a clear, not
// after fg, not at the end.
TEST(PosixConsole, NoColourSetIsNoColourWritten) {
    CChild child([] { return ReportKeys(false); });
    ASSERT_TRUE(child.Ready());
    const pid_t job = child.Job();
    child.Type("c");
    ASSERT_TRUE(child.ReadUntil("cleared"));
    const size_t from = child.output.size();
    child.Type("\x1a");
    ASSERT_TRUE(child.ReadUntil("<stopped>", from));
    ::kill(job, SIGCONT);
    ASSERT_TRUE(child.ReadUntil("<" + std::to_string(kRedrawKey) + ">", from));
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
    child.Settle(100);
    // The clear sets the screen grey and goes back to the terminal's own colours.
    EXPECT_NE(child.output.find(terminal::ColourSequence(0x07) + "\x1b[H\x1b[2J\x1b[3J" +
                                terminal::kResetColours + "cleared"),
              std::string::npos);
    EXPECT_EQ(child.output.find("\x1b[0;", from), std::string::npos) << child.output.substr(from);
}

TEST(PosixConsole, NoColourWantedIsNoneWritten) {
    CChild child([] {
        ::setenv("NO_COLOR", "1", 1);
        return ReportKeys();
    });
    ASSERT_TRUE(child.Ready());
    child.Type("c");
    ASSERT_TRUE(child.ReadUntil("cleared"));
    child.Type("q");
    EXPECT_EQ(child.Exit(), 0);
    child.Settle(100);
    EXPECT_EQ(child.output.find("\x1b[0"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("\x1b[H\x1b[2J\x1b[3J"), std::string::npos);
}

// --find asks as many ports at once as descriptors allow, less those a
// program has open besides.
TEST(PosixPlatform, DescriptorsToSpareAreTheLimitLessThoseInUse) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{64, 64};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &limit) == 0 && DescriptorsToSpare() == 48 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Standard input is read as it comes: what a read brings is kept whatever
// an earlier call left in errno, the end is 0, and a failure is told, never
// waited on. In a child, bounded by an alarm.
TEST(PosixPlatform, StandardInputIsReadAsItComes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        int ends[2];
        if (::pipe(ends) != 0 || ::write(ends[1], "abc", 3) != 3) {
            ::_exit(10);
        }
        ::close(ends[1]);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
        char buffer[16] = {};
        errno = EINTR;  // left by an interrupted call before
        if (ReadStandardInput(buffer, sizeof buffer) != 3 || std::string(buffer, 3) != "abc") {
            ::_exit(11);
        }
        if (ReadStandardInput(buffer, sizeof buffer) != 0) {
            ::_exit(12);
        }
        ::close(STDIN_FILENO);
        ::_exit(ReadStandardInput(buffer, sizeof buffer) == -1 && errno == EBADF ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PosixConsole, ColoursAsAnsiSequences) {
    EXPECT_EQ(terminal::ColourSequence(0x07), "\x1b[0;37;40m");
    EXPECT_EQ(terminal::ColourSequence(0x0F), "\x1b[0;97;40m");
    EXPECT_EQ(terminal::ColourSequence(0x1E), "\x1b[0;93;44m");
    EXPECT_EQ(terminal::ColourSequence(0xF0), "\x1b[0;30;107m");
    EXPECT_EQ(terminal::ColourSequence(0x4A), "\x1b[0;92;41m");
}

}  // namespace
}  // namespace vorn::app
