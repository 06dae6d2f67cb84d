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
    "usage: vorn-cmd [--fixed] [--timeout MS] [--trace[=FILE]] PORT [COMMAND...]\n"
    "       vorn-cmd --list | --find [--timeout MS]\n";
const char kTryHelp[] = "Try 'vorn-cmd --help'.\n";

const char kHelp[] =
    "\n"
    "Opens PORT at 115200 baud / 8 data bits, sends each COMMAND to the VORN\n"
    "light controller and prints each answer on a line of its own. Without a\n"
    "COMMAND it reads commands from standard input, one a line, empty lines\n"
    "skipped, until end of input.\n"
    "\n"
    "  --fixed        wait for answers on the controller's fixed schedule (100 ms\n"
    "                 pauses) instead of returning as soon as an answer is complete\n"
    "  --timeout MS   give up on an answer after MS milliseconds with nothing\n"
    "                 arriving (default 5100; --fixed keeps its 50 x 100 ms)\n"
    "  --trace[=FILE] write every byte sent and received, with its time, to\n"
    "                 standard error or FILE\n"
    "  --list         the machine's serial ports, one a line (to a pipe: name, device,\n"
    "                 driver, USB vendor:product, serial number, product, by tabs)\n"
    "  --find         send VR (the bytes 02 56 52 03) to every listed port that is\n"
    "                 free, all at once, and print the ports that answer with their\n"
    "                 answers (wait: --timeout, default 300 ms). It sends to devices\n"
    "                 that may be no controller; it never opens the system console,\n"
    "                 and a port another program holds is refused before any byte\n"
    "                 goes out. Exit 0 when a controller answered, 1 when none did\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "  --             what follows is the port and commands, even if it begins with -\n"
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

// Output to a terminal shows control characters visibly; to a pipe or a
// file every byte goes out as it came. False when it could not be written.
bool Print(std::FILE* stream, const CString& text) {
    return WriteText(stream, Displayable(text, IsTerminal(stream)) + L"\n");
}

// To a pipe or a file the answer's own bytes go out, in every locale.
bool PrintAnswer(const CVORNSerio& link, const CString& answer) {
    if (IsTerminal(stdout)) {
        return Print(stdout, answer);
    }
    return vorn::app::WriteBytes(stdout, link.LastAnswerBytes() + "\n");
}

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
         vorn::app::ProbePorts(vorn::ListPorts(), timeoutMs)) {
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
Outcome Transact(CVORNSerio& link, const CString& command) {
    try {
        CString answer;
        link.SendCmd(command);
        link.GetResponse(answer);
        return PrintAnswer(link, answer) ? Outcome::kAnswered : Outcome::kWriteFailed;
    } catch (CVORNRs232IoError error) {
        Print(stderr, error.m_strMessage);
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
            return Say(std::string(kUsage) + kHelp);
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
    CVORNSerio link;
    link.SetObserver(trace.get());
    link.SetReceiveMode(invocation.fixed ? CVORNSerio::kReceiveFixedSchedule
                                         : CVORNSerio::kReceiveAsSoonAsComplete);
    if (invocation.quietBudgetMs != 0) {
        link.SetQuietBudget(static_cast<uint32_t>(invocation.quietBudgetMs));
    }
    if (link.Open(invocation.port) != 0) {
        Print(stderr, link.LastErrorText());
        return kLinkFailed;
    }
    if (!invocation.commands.empty()) {
        for (const CString& command : invocation.commands) {
            const Outcome outcome = Transact(link, command);
            if (outcome != Outcome::kAnswered) {
                return Status(outcome);
            }
        }
        return kAllAnswered;
    }
    std::string line;
    for (long number = 1; vorn::cmd::NextCommandLine(std::getchar, line); ++number) {
        const size_t control = vorn::cmd::ControlByteAt(line);
        if (control != std::string::npos) {
            std::fprintf(
                stderr,
                "vorn-cmd: command %ld of standard input holds the control byte 0x%02x, so "
                "it is no command; nothing more is sent\n",
                number, static_cast<unsigned char>(line[control]));
            return kLinkFailed;
        }
        const Outcome outcome = Transact(link, vorn::FromAnsiBytes(line.data(), line.size()));
        if (outcome != Outcome::kAnswered) {
            return Status(outcome);
        }
    }
    return kAllAnswered;
}
