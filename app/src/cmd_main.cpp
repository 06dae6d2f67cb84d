// SPDX-License-Identifier: MIT
// vorn-cmd: sends commands to the controller from a script and prints each
// answer on a line of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd_args.h"
#include "platform.h"
#include "port_finder.h"
#include "program_options.h"
#include "stream_bytes.h"
#include "visible.h"
#include "vorn/serio.h"
#include "vorn/trace.h"
#include "vorn/version.h"

namespace {

using vorn::CString;
using vorn::app::Displayable;
using vorn::app::IsTerminal;
using vorn::app::WriteText;

constexpr int kAllAnswered = 0;
constexpr int kLinkFailed = 1;
constexpr int kBadUsage = 2;

const char kUsage[] =
    "usage: vorn-cmd [--fixed] [--timeout MS] [--tail-wait MS] [--trace[=FILE]] PORT "
    "[COMMAND...]\n"
    "       vorn-cmd --list | --find [--timeout MS]\n";
const char kTryHelp[] = "Try 'vorn-cmd --help'.\n";

const char kHelp[] =
    "\n"
    "Opens PORT at 115200 baud / 8 data bits, sends each COMMAND to the VORN\n"
    "light controller and prints each answer on a line of its own. Without a\n"
    "COMMAND it reads commands from standard input, one a line, empty lines\n"
    "skipped, until end of input.\n"
    "\n";

const char kAbout[] =
    "\n"
    "PORT is a number n for COMn, a port name, or a device path used as it is:\n"
    "COMn and other names are in $VORN_PORT_DIR (else /dev) on POSIX and behind\n"
    "\\\\.\\ on Windows; a path has a / on POSIX (/dev/ttyUSB0) and begins with\n"
    "\\\\.\\ or \\\\?\\ on Windows. A serial device server is reached at\n"
    "socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (Telnet, RFC 2217), on a\n"
    "trusted network only: neither has authentication or encryption.\n"
    "A command that cannot go out as one frame (over 253 bytes, a\n"
    "line break, STX, ETX or NUL) is refused; a line of standard input with a\n"
    "control byte other than tab ends the input.\n"
    "Exit status: 0 when every command was answered; 1 on a link error, whose\n"
    "message goes to standard error (later commands are not sent), on such a\n"
    "line, or when the answers cannot be written; 2 on bad usage.\n";

// Whether standard output is a terminal, asked once.
bool g_outputIsTerminal = false;
// The trace, where one was asked for: link failures go into it too.
vorn::CTraceWriter* g_trace = nullptr;

// Output to a terminal shows control characters visibly; to a pipe or a
// file every byte goes out as it came. False when it could not be written.
bool Print(std::FILE* stream, const CString& text) {
    return WriteText(stream, Displayable(text, IsTerminal(stream)) + L"\n");
}

// A message to standard error comes after the answers before it.
void PrintError(const CString& text) {
    vorn::app::FlushBytes(stdout);
    Print(stderr, text);
}

// To a pipe or a file the answer's own bytes go out, in every locale:
// flushed, or left in the buffer for a flush when more input is awaited.
bool PrintAnswer(const CVORNSerio& link, const CString& answer, bool flush) {
    if (g_outputIsTerminal) {
        return Print(stdout, answer);
    }
    const std::string line = link.LastAnswerBytes() + "\n";
    return flush ? vorn::app::WriteBytes(stdout, line) : vorn::app::BufferBytes(stdout, line);
}

// Standard input, read as it comes: the answers given so far are flushed
// before each wait for more, so that a program on the other end of both
// pipes sees each answer before it sends the next command.
class CCommandInput {
public:
    // The next byte, or EOF at the end of input or when the answers could not
    // be written (WriteFailed()).
    int Next() {
        if (m_next == m_end) {
            if (m_ended) {
                return EOF;
            }
            if (!vorn::app::FlushBytes(stdout)) {
                m_writeFailed = true;
                m_ended = true;
                return EOF;
            }
            const long n = vorn::app::ReadStandardInput(m_buffer, sizeof m_buffer);
            if (n <= 0) {
                m_ended = true;
                return EOF;
            }
            m_next = m_buffer;
            m_end = m_buffer + n;
        }
        return static_cast<unsigned char>(*m_next++);
    }
    bool WriteFailed() const { return m_writeFailed; }

private:
    char m_buffer[4096];
    const char* m_next = m_buffer;
    const char* m_end = m_buffer;
    bool m_ended = false;
    bool m_writeFailed = false;
};

// Passes what the link shows on to the trace, if there is one, and says
// once on standard error that a device sends tails later than the link
// watches for. (In the fast mode the command then fails, and its message
// says so.)
class CTailWarning final : public vorn::CLinkObserver {
public:
    // `timeoutMs`: the --timeout given, 0 for none.
    CTailWarning(vorn::CLinkObserver* trace, bool warn, long timeoutMs)
        : m_trace(trace), m_warn(warn), m_timeoutMs(timeoutMs) {}
    void Opened(const CString& device) override {
        m_device = device;
        Forward([&](vorn::CLinkObserver& o) { o.Opened(device); });
    }
    void Purged() override {
        Forward([](vorn::CLinkObserver& o) { o.Purged(); });
    }
    void Written(const uint8_t* bytes, std::size_t count) override {
        Forward([&](vorn::CLinkObserver& o) { o.Written(bytes, count); });
    }
    void Received(const uint8_t* bytes, std::size_t count) override {
        Forward([&](vorn::CLinkObserver& o) { o.Received(bytes, count); });
    }
    void NothingWaiting() override {
        Forward([](vorn::CLinkObserver& o) { o.NothingWaiting(); });
    }
    void TailDropped(std::size_t count, bool late) override {
        Forward([&](vorn::CLinkObserver& o) { o.TailDropped(count, late); });
        if (late && m_warn && !m_warned) {
            m_warned = true;
            PrintError(CString::Formatted(
                L"vorn-cmd: warning: the device on %s sent %d bytes after an answer, later than "
                L"the link watches for: it sends more than one frame per command, and answers "
                L"may be shifted; give --tail-wait MS the time it takes to send them",
                m_device, static_cast<int>(count)));
        }
    }
    void LateAnswerDropped(std::size_t count, uint32_t afterMs) override {
        Forward([&](vorn::CLinkObserver& o) { o.LateAnswerDropped(count, afterMs); });
        if (m_timeoutMs != 0 && !m_lateAnswerTold) {
            m_lateAnswerTold = true;
            PrintError(CString::Formatted(
                L"vorn-cmd: warning: the device on %s answered %d ms after the command, when "
                L"--timeout %d had given up on it: give --timeout more than %d",
                m_device, static_cast<int>(afterMs), static_cast<int>(m_timeoutMs),
                static_cast<int>(afterMs)));
        }
    }
    void Closed() override {
        Forward([](vorn::CLinkObserver& o) { o.Closed(); });
    }

private:
    template <typename Call>
    void Forward(Call call) {
        if (m_trace != nullptr) {
            call(*m_trace);
        }
    }

    vorn::CLinkObserver* m_trace;
    bool m_warn;
    long m_timeoutMs;
    bool m_warned = false;
    bool m_lateAnswerTold = false;
    CString m_device;
};

int WriteError() {
    vorn::app::ReportWriteError("vorn-cmd");
    return kLinkFailed;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vorn-cmd: %s\n%s", message.c_str(), kTryHelp);
    return kBadUsage;
}

// Writes a text of ours to standard output: exit status 0, or 1 when it
// could not be written.
int Say(const std::string& text) {
    return vorn::app::WriteBytes(stdout, text) ? kAllAnswered : WriteError();
}

// --find: the ports that answered VR on standard output (name, tab, answer),
// the ports not asked and why on standard error. 0 when a controller answered.
int Find(long timeoutMs) {
    std::string found;
    for (const vorn::app::ProbeResult& result :
         vorn::app::ProbePorts(vorn::ListPorts(), timeoutMs,
                               vorn::app::PortsToAskAtOnce(vorn::app::DescriptorsToSpare()))) {
        if (result.outcome == vorn::app::ProbeResult::kAnswered) {
            found += result.port.name + "\t" + result.text + "\n";
        } else if (result.outcome != vorn::app::ProbeResult::kSilent) {
            std::fprintf(stderr, "vorn-cmd: not asked: %s: %s\n", result.port.name.c_str(),
                         result.text.c_str());
        }
    }
    const int written = Say(found);
    return written != kAllAnswered ? written : (found.empty() ? kLinkFailed : kAllAnswered);
}

enum class Outcome { kAnswered, kLinkFailed, kWriteFailed };

// Sends one command and prints its answer, or the link's message.
// The command's bytes go out as they were given, in any locale.
// `timeoutGiven`: a --timeout was given, which may be shorter than the
// device takes: after no answer, the answer is waited for once more (as
// long again, at most) so that the warning can say how late it came.
Outcome Transact(CVORNSerio& link, const std::string& command, bool flush, bool timeoutGiven) {
    try {
        CString answer;
        link.SendCmdBytes(command);
        link.GetResponse(answer);
        return PrintAnswer(link, answer, flush) ? Outcome::kAnswered : Outcome::kWriteFailed;
    } catch (CVORNRs232IoError error) {
        if (g_trace != nullptr) {
            g_trace->Failed(error.m_strMessage);
        }
        PrintError(error.m_strMessage);
        if (timeoutGiven && error.m_nCode == vorn::kErrNoResponse) {
            try {
                link.DropLateAnswer();
            } catch (CVORNRs232IoError) {
                // What the line says now changes nothing of what was told.
            }
        }
        return Outcome::kLinkFailed;
    }
}

int Status(Outcome outcome) {
    return outcome == Outcome::kWriteFailed ? WriteError() : kLinkFailed;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::app::TreatBrokenPipesAsWriteErrors();
    if (vorn::app::StartPlatform() != vorn::app::StartupResult::kOk) {
        std::fputs("vorn-cmd: the platform could not be started\n", stderr);
        return kLinkFailed;
    }
    const vorn::cmd::Invocation invocation =
        vorn::cmd::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (invocation.action) {
        case vorn::cmd::Invocation::kHelp:
            return Say(std::string(kUsage) + kHelp +
                       vorn::app::OptionHelp(vorn::app::CmdOptions()) + kAbout);
        case vorn::cmd::Invocation::kVersion:
            return Say(std::string("vorn-cmd ") + VORN_VERSION + "\n");
        case vorn::cmd::Invocation::kBadUsage:
            return UsageError(invocation.error);
        case vorn::cmd::Invocation::kList:
            return Say(vorn::app::PortListing(vorn::ListPorts(), !IsTerminal(stdout)));
        case vorn::cmd::Invocation::kFind:
            return Find(invocation.quietBudgetMs != 0 ? invocation.quietBudgetMs
                                                      : vorn::cmd::kFindTimeoutMs);
        case vorn::cmd::Invocation::kRun:
            break;
    }

    // The trace outlives the link, which reports its closing to it.
    const bool traceToFile = invocation.trace && !invocation.tracePath.empty();
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceFile(
        traceToFile ? std::fopen(invocation.tracePath.c_str(), "wb") : nullptr, &std::fclose);
    if (traceToFile && traceFile == nullptr) {
        std::fprintf(stderr, "vorn-cmd: cannot write the trace %s: %s\n",
                     invocation.tracePath.c_str(), std::strerror(errno));
        return kLinkFailed;
    }
    std::unique_ptr<vorn::CTraceWriter> trace;
    if (invocation.trace) {
        trace = std::make_unique<vorn::CTraceWriter>(traceToFile ? traceFile.get() : stderr);
    }
    g_outputIsTerminal = IsTerminal(stdout);
    g_trace = trace.get();
    CTailWarning observer(trace.get(), invocation.fixed, invocation.quietBudgetMs);
    const bool timeoutGiven = invocation.quietBudgetMs != 0 && !invocation.fixed;
    CVORNSerio link;
    link.SetObserver(&observer);
    link.SetReceiveMode(invocation.fixed ? CVORNSerio::kReceiveFixedSchedule
                                         : CVORNSerio::kReceiveAsSoonAsComplete);
    if (invocation.quietBudgetMs != 0) {
        link.SetQuietBudget(static_cast<uint32_t>(invocation.quietBudgetMs));
    }
    link.SetTailWait(static_cast<uint32_t>(invocation.tailWaitMs));
    if (link.Open(invocation.port) != 0) {
        if (g_trace != nullptr) {
            g_trace->Failed(link.LastErrorText());
        }
        Print(stderr, link.LastErrorText());
        return kLinkFailed;
    }
    if (!invocation.commands.empty()) {
        for (const std::string& command : invocation.commands) {
            const Outcome outcome = Transact(link, command, true, timeoutGiven);
            if (outcome != Outcome::kAnswered) {
                return Status(outcome);
            }
        }
        return kAllAnswered;
    }
    CCommandInput input;
    auto next = [&input] { return input.Next(); };
    std::string line;
    for (long number = 1; vorn::cmd::NextCommandLine(next, line); ++number) {
        const size_t control = vorn::cmd::ControlByteAt(line);
        if (control != std::string::npos) {
            vorn::app::FlushBytes(stdout);
            std::fprintf(
                stderr,
                "vorn-cmd: command %ld of standard input holds the control byte 0x%02x, so "
                "it is no command; nothing more is sent\n",
                number, static_cast<unsigned char>(line[control]));
            return kLinkFailed;
        }
        const Outcome outcome = Transact(link, line, false, timeoutGiven);
        if (outcome != Outcome::kAnswered) {
            return Status(outcome);
        }
    }
    if (input.WriteFailed() || !vorn::app::FlushBytes(stdout)) {
        return WriteError();
    }
    return kAllAnswered;
}
