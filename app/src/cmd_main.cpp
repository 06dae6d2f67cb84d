// vorn-cmd: sends commands to the controller from a script and prints each
// answer on a line of its own.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "terminal.h"
#include "visible.h"
#include "vorn/serio.h"
#include "vorn/version.h"

namespace {

using vorn::demo::IsTerminal;
using vorn::demo::Visible;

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
    const std::string bytes = vorn::ToAnsiBytes(IsTerminal(stream) ? Visible(text) : text);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "vorn-cmd: %s\n%s", message.c_str(), kUsage);
    std::exit(kBadUsage);
}

bool ParsePort(const char* text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

CString FromLocal(const std::string& bytes) {
    return vorn::FromAnsiBytes(bytes.data(), bytes.size());
}

// The next non-empty line of standard input, without its line break.
bool NextCommandLine(std::string& line) {
    for (;;) {
        line.clear();
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
            line += static_cast<char>(c);
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            return true;
        }
        if (c == EOF) {
            return false;
        }
    }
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
    if (vorn::demo::StartPlatform() != vorn::demo::StartupResult::kOk) {
        std::fputs("vorn-cmd: the platform could not be started\n", stderr);
        return kLinkFailed;
    }
    bool fixed = false;
    int next = 1;
    for (; next < argc && argv[next][0] == '-' && argv[next][1] == '-'; ++next) {
        const std::string option = argv[next];
        if (option == "--") {
            ++next;
            break;
        }
        if (option == "--fixed") {
            fixed = true;
        } else if (option == "--help") {
            std::printf("%s%s", kUsage, kHelp);
            return kAllAnswered;
        } else if (option == "--version") {
            std::printf("vorn-cmd %s\n", VORN_VERSION);
            return kAllAnswered;
        } else {
            UsageError("unknown option " + option);
        }
    }
    if (next >= argc) {
        UsageError("say which port (the number n of COMn)");
    }
    int port = 0;
    if (!ParsePort(argv[next], port)) {
        UsageError(std::string("PORT must be a whole number, not '") + argv[next] + "'");
    }
    std::vector<CString> commands;
    for (int i = next + 1; i < argc; ++i) {
        commands.push_back(FromLocal(argv[i]));
        const size_t bytes = vorn::ToAnsiBytes(commands.back()).size();
        if (bytes > static_cast<size_t>(CVORNSerio::kMaxCommandLength)) {
            UsageError("command " + std::to_string(commands.size()) + " is " +
                       std::to_string(bytes) + " bytes long, at most " +
                       std::to_string(CVORNSerio::kMaxCommandLength) +
                       " fit a frame; nothing was sent");
        }
    }

    CVORNSerio link;
    link.SetReceiveMode(fixed ? CVORNSerio::kReceiveFixedSchedule
                              : CVORNSerio::kReceiveAsSoonAsComplete);
    if (link.Open(CString::Formatted(L"COM%d", port)) != 0) {
        Print(stderr, link.LastErrorText());
        return kLinkFailed;
    }
    if (!commands.empty()) {
        for (const CString& command : commands) {
            if (!Transact(link, command)) {
                return kLinkFailed;
            }
        }
        return kAllAnswered;
    }
    std::string line;
    while (NextCommandLine(line)) {
        if (!Transact(link, FromLocal(line))) {
            return kLinkFailed;
        }
    }
    return kAllAnswered;
}
