// SPDX-License-Identifier: MIT
// Runs vorn-sim in a private port directory for a test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {

// Runs argv[0] with these arguments in place of this process.
[[noreturn]] inline void ExecArguments(std::vector<std::string> argv) {
    // These pointers borrow the strings of `argv`, a copy of this function's own, so they hold
    // until execv replaces the process.
    std::vector<char*> raw;
    for (std::string& arg : argv) {
        raw.push_back(arg.data());
    }
    // execv finds the end of the arguments by this null pointer.
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
}

class CSimProcess {
public:
    // Starts the emulator with `args` and waits until it says it listens.
    explicit CSimProcess(std::vector<std::string> args, const std::string& dir = MakeDir())
        : m_dir(dir), m_logPath(m_dir + "/sim.log") {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        std::vector<std::string> argv{VORN_SIM_PATH, "--log", m_logPath};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("VORN_PORT_DIR", m_dir.c_str(), 1);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ExecArguments(argv);
        }
        ::close(out[1]);
        // With the parent's write end closed, a child that exits before its first line ends the
        // read at once instead of after 3 s.
        m_stdout = out[0];
        m_banner = ReadLine(3000);
    }

    // The process is stopped first and the log removed next, because rmdir takes only an empty
    // directory.
    ~CSimProcess() {
        Stop(SIGTERM);
        if (m_stdout >= 0) {
            ::close(m_stdout);
        }
        ::unlink(m_logPath.c_str());
        ::rmdir(m_dir.c_str());
    }

    // Sends `signal` and returns the exit status.
    int Stop(int signal) {
        // Without this check kill would get -1, which signals every process it may reach.
        if (m_pid <= 0) {
            return m_status;
        }
        ::kill(m_pid, signal);
        return Wait();
    }

    // Reaps the child once and keeps its status as waitpid gives it, to be read with WIFEXITED and
    // the like; later calls return the same value, and -1 means no child was started.
    int Wait() {
        if (m_pid > 0) {
            ::waitpid(m_pid, &m_status, 0);
            m_pid = -1;
        }
        return m_status;
    }

    bool Listening() const { return m_banner.find("listening on") != std::string::npos; }
    // Where a listener on the loopback address listens, "127.0.0.1:PORT"; "" for none.
    std::string Address() const {
        const size_t at = m_banner.find("127.0.0.1:");
        // When the address ends the banner, npos - at is still larger than what is left, and
        // substr stops at the end.
        return at == std::string::npos
                   ? ""
                   : m_banner.substr(at, m_banner.find_first_of(" \n", at) - at);
    }
    const std::string& Banner() const { return m_banner; }
    const std::string& Dir() const { return m_dir; }

    std::string Log() const {
        std::ifstream file(m_logPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static std::string MakeDir() {
        char name[] = "/tmp/vorn-sim-XXXXXX";
        return ::mkdtemp(name) ? name : "/tmp";
    }

private:
    // Returns what came before the newline, the end of the output or the deadline, so the line may
    // be partial or empty.
    std::string ReadLine(int timeoutMs) {
        std::string line;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_stdout, POLLIN, 0};
            // Waits in slices of 50 ms, so the deadline is checked again even if nothing arrives.
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char c;
            if (::read(m_stdout, &c, 1) != 1 || c == '\n') {
                break;
            }
            line += c;
        }
        return line;
    }

    // Must stay declared before m_logPath, whose initializer reads it.
    std::string m_dir;
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_status = -1;
    std::string m_banner;
};

}  // namespace vorn::test
