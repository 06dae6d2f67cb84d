// SPDX-License-Identifier: MIT
#include "terminal_state.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace vorn::app::terminal {
namespace {

// Shared with the signal handlers, which put the terminal back.
termios g_savedTerminal{};
termios g_keyTerminal{};
volatile sig_atomic_t g_keyModeOn = 0;
volatile sig_atomic_t g_coloursUsed = 0;
volatile sig_atomic_t g_attribute = -1;  // the colour in force, -1 for the terminal's own
volatile sig_atomic_t g_redraw = 0;
volatile sig_atomic_t g_nextRow = -1;

void WriteRaw(const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, length);
        if (n <= 0 && errno != EINTR) {
            return;
        }
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
        }
    }
}

// `value` in decimal at out[n]; the count after it. Safe in a signal handler.
size_t AppendDecimal(char* out, size_t n, unsigned value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        out[n++] = digits[--count];
    }
    return n;
}

// ANSI colour number of the Win32 red, green and blue bits.
int AnsiColour(unsigned bits) {
    return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

// ESC [ 0 ; fg ; bg m into `out` (at least 16 bytes); safe in a signal handler.
size_t FormatColour(char* out, unsigned attribute) {
    const unsigned fg = attribute & 0x0F;
    const unsigned bg = (attribute >> 4) & 0x0F;
    const int codes[] = {((fg & 8) ? 90 : 30) + AnsiColour(fg),
                         ((bg & 8) ? 100 : 40) + AnsiColour(bg)};
    size_t n = 0;
    for (char c : {'\x1b', '[', '0'}) {
        out[n++] = c;
    }
    for (int code : codes) {
        out[n++] = ';';
        n = AppendDecimal(out, n, static_cast<unsigned>(code));
    }
    out[n++] = 'm';
    return n;
}

// ESC [ row ; 1 H, `row` 1-based, into `out` (at least 16 bytes); safe in a
// signal handler.
size_t FormatRowStart(char* out, int row) {
    size_t n = 0;
    out[n++] = '\x1b';
    out[n++] = '[';
    n = AppendDecimal(out, n, static_cast<unsigned>(row));
    for (char c : {';', '1', 'H'}) {
        out[n++] = c;
    }
    return n;
}

// The terminal as found: its settings and its own colours, the cursor
// below what the program wrote.
void LeaveTerminal() {
    if (g_keyModeOn != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    }
    if (g_coloursUsed != 0) {
        WriteRaw(kResetColours, sizeof kResetColours - 1);
    }
    if (g_nextRow > 0) {
        char sequence[16];
        WriteRaw(sequence, FormatRowStart(sequence, g_nextRow + 1));
    }
}

// The terminal as the program left it before it was stopped.
void TakeTerminalBack() {
    if (g_keyModeOn != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_keyTerminal);
    }
    if (g_coloursUsed != 0 && g_attribute >= 0) {
        char sequence[16];
        WriteRaw(sequence, FormatColour(sequence, static_cast<unsigned>(g_attribute)));
    }
}

void Unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Calls the signal interrupted go on (output is not cut short); the key
// wait, a poll, returns at every signal all the same. The handlers run on a
// stack of their own, so that even a stack overflow gives the terminal back.
void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// Ends the program with the signal, as its default would, once the terminal
// is back as found (exit status 128+n, a core dump where the default makes one).
void OnFatalSignal(int signal) {
    LeaveTerminal();
    ::signal(signal, SIG_DFL);
    Unblock(signal);
    ::raise(signal);
}

// Ctrl-Z: the terminal goes back to the shell as found, then the program stops.
void OnStop(int signal) {
    const int savedErrno = errno;
    LeaveTerminal();
    ::signal(signal, SIG_DFL);
    Unblock(signal);
    ::raise(signal);
    // Here again after fg; OnContinue has taken the terminal back.
    Install(signal, OnStop);
    errno = savedErrno;
}

void OnContinue(int) {
    const int savedErrno = errno;
    TakeTerminalBack();
    g_redraw = 1;
    errno = savedErrno;
}

void OnResize(int) {
    g_redraw = 1;
}

// Whoever started the program may ignore a signal (nohup) or handle it (a
// sanitizer); those stay as they are.
bool IsDefault(int signal) {
    struct sigaction previous {};
    return ::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
           (previous.sa_flags & SA_SIGINFO) == 0;
}

void UseSignalStack() {
    alignas(16) static char stack[64 * 1024];
    stack_t signalStack{};
    signalStack.ss_sp = stack;
    signalStack.ss_size = sizeof stack;
    ::sigaltstack(&signalStack, nullptr);
}

void InstallHandlers() {
    UseSignalStack();
    static const int kFatal[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    for (int signal : kFatal) {
        if (IsDefault(signal)) {
            Install(signal, OnFatalSignal);
        }
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        if (IsDefault(signal)) {
            Install(signal, OnFatalSignal);
        }
    }
    if (IsDefault(SIGTSTP)) {
        Install(SIGTSTP, OnStop);
    }
    Install(SIGCONT, OnContinue);
    if (IsDefault(SIGWINCH)) {
        Install(SIGWINCH, OnResize);
    }
}

}  // namespace

void Keep(const termios& found) {
    InstallHandlers();
    g_savedTerminal = found;
    g_keyTerminal = found;
    g_keyTerminal.c_lflag &= ~(ICANON | ECHO);
    g_keyTerminal.c_cc[VMIN] = 1;
    g_keyTerminal.c_cc[VTIME] = 0;
}

void EnterKeyMode() {
    if (g_keyModeOn == 0) {
        g_keyModeOn = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_keyTerminal);
    }
}

void ColourSet(unsigned attribute) {
    g_attribute = static_cast<sig_atomic_t>(attribute);
    g_coloursUsed = 1;
}

void ColoursTouched() {
    g_coloursUsed = 1;
}

bool ColourInForce() {
    return g_attribute >= 0;
}

void RowsUsed(int nextRow) {
    g_nextRow = static_cast<sig_atomic_t>(nextRow);
}

bool TakeRedraw() {
    if (g_redraw == 0) {
        return false;
    }
    g_redraw = 0;
    return true;
}

void Leave(bool forGood) {
    LeaveTerminal();
    if (forGood) {
        g_keyModeOn = 0;
        g_coloursUsed = 0;
    }
}

std::string ColourSequence(unsigned attribute) {
    char buffer[16];
    return std::string(buffer, FormatColour(buffer, attribute));
}

}  // namespace vorn::app::terminal
