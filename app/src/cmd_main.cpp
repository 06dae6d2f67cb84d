// vorn-cmd: sends commands to the controller from a script and prints each
// answer on a line of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd_args.h"
#include "platform.h"
#include "visible.h"
#include "vorn/serio.h"
#include "vorn/version.h"

namespace {

using vorn::app::Displayable;
using vorn::app::IsTerminal;
using vorn::app::WriteText;

constexpr int kAllAnswered = 0;
constexpr int kLinkFailed = 1;
constexpr int kBadUsage = 2;

const char kUsage[] = "usage: vorn-cmd [--fixed] PORT [COMMAND...]\n";

const char kHelp[] =
    "\n"
    "Opens COM<PORT> at 115200 baud / 8 data bits, sends each COMMAND to the VORN\n"
    "light controller and prints each answer on a line of its own. Without a\n"
    "COMMAND it reads commands from standard input, one a line, empty lines\n"
    "skipped, until end of input.\n"
    "\n"
    "  --fixed     wait for answers on the controller's fixed schedule (100 ms\n"
    "              pauses) instead of returning as soon as an answer is complete\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "The port is COM<PORT> in $VORN_PORT_DIR (else /dev) on POSIX, \\\\.\\COM<PORT>\n"
    "on Windows. Exit status: 0 when every command was answered; 1 on a link\n"
    "error, whose message goes to standard error (later commands are not sent);\n"
    "2 on bad usage.\n";

// Output to a terminal shows control characters visibly; to a pipe or a
// file every byte goes out as it came.
void Print(std::FILE* stream, const CString& text) {
    WriteText(stream, Displayable(text, IsTerminal(stream)) + L"\n");
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vorn-cmd: %s\n%s", message.c_str(), kUsage);
    return kBadUsage;
}

// Sends one command and prints its answer; false (with the message printed)
// when the link failed.
bool Transact(CVORNSerio& link, const CString& command) {
    try {
        CString answer;
        link.SendCmd(command);
        link.GetResponse(answer);
        Print(stdout, answer);
        return true;
    } catch (CVORNRs232IoError error) {
        Print(stderr, error.m_strMessage);
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (vorn::app::StartPlatform() != vorn::app::StartupResult::kOk) {
        std::fputs("vorn-cmd: the platform could not be started\n", stderr);
        return kLinkFailed;
    }
    const vorn::cmd::Invocation invocation =
        vorn::cmd::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (invocation.action) {
        case vorn::cmd::Invocation::kHelp:
            std::printf("%s%s", kUsage, kHelp);
            return kAllAnswered;
        case vorn::cmd::Invocation::kVersion:
            std::printf("vorn-cmd %s\n", VORN_VERSION);
            return kAllAnswered;
        case vorn::cmd::Invocation::kBadUsage:
            return UsageError(invocation.error);
        case vorn::cmd::Invocation::kRun:
            break;
    }

    CVORNSerio link;
    link.SetReceiveMode(invocation.fixed ? CVORNSerio::kReceiveFixedSchedule
                                         : CVORNSerio::kReceiveAsSoonAsComplete);
    if (link.Open(CString::Formatted(L"COM%d", invocation.port)) != 0) {
        Print(stderr, link.LastErrorText());
        return kLinkFailed;
    }
    if (!invocation.commands.empty()) {
        for (const CString& command : invocation.commands) {
            if (!Transact(link, command)) {
                return kLinkFailed;
            }
        }
        return kAllAnswered;
    }
    std::string line;
    while (vorn::cmd::NextCommandLine(std::getchar, line)) {
        if (!Transact(link, vorn::FromAnsiBytes(line.data(), line.size()))) {
            return kLinkFailed;
        }
    }
    return kAllAnswered;
}
