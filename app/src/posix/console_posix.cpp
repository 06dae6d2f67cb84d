// The console on a POSIX terminal: ANSI sequences for colour, cursor and
// clearing; from the first key wait to the end, the terminal stays in
// one-key mode (no echo, no line editing, signal keys kept), and gives itself
// back as found on every way out: exit, a signal, Ctrl-Z.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "key_decoder.h"
#include "visible.h"

namespace vorn::demo {
namespace {

// How long the bytes of one key may lie apart (a terminal sends an escape
// sequence at once; a person pressing Esc and then a key does not).
constexpr int kInterByteMs = 50;

// Shared with the signal handlers, which put the terminal back.
termios g_savedTerminal{};
termios g_keyTerminal{};
volatile sig_atomic_t g_keyModeOn = 0;
volatile sig_atomic_t g_coloursUsed = 0;
volatile sig_atomic_t g_attribute = -1;  // the colour in force, -1 for the terminal's own
volatile sig_atomic_t g_redraw = 0;

constexpr char kResetColours[] = "\x1b[0m";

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
        if (code >= 100) {
            out[n++] = static_cast<char>('0' + code / 100);
        }
        out[n++] = static_cast<char>('0' + code / 10 % 10);
        out[n++] = static_cast<char>('0' + code % 10);
    }
    out[n++] = 'm';
    return n;
}

std::string ColourSequence(unsigned attribute) {
    char buffer[16];
    return std::string(buffer, FormatColour(buffer, attribute));
}

// The terminal as found: its settings and its own colours.
void LeaveTerminal() {
    if (g_keyModeOn != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    }
    if (g_coloursUsed != 0) {
        WriteRaw(kResetColours, sizeof kResetColours - 1);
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
// wait, a poll, returns at every signal all the same.
void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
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

void InstallHandlers() {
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

// A terminal that understands escape sequences: not one that says it is dumb.
bool TerminalTakesSequences() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

bool NoColourWanted() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

class CPosixConsole final : public CConsole {
public:
    CPosixConsole() {
        m_outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
        m_sequences = m_outputIsTerminal && TerminalTakesSequences();
        m_colour = m_sequences && !NoColourWanted();
        m_keyboard = ::isatty(STDIN_FILENO) == 1;
        if (m_keyboard && ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) {
            m_keyboard = false;
        }
        g_keyTerminal = g_savedTerminal;
        g_keyTerminal.c_lflag &= ~(ICANON | ECHO);
        g_keyTerminal.c_cc[VMIN] = 1;
        g_keyTerminal.c_cc[VTIME] = 0;
        InstallHandlers();
    }

    ~CPosixConsole() override {
        std::fflush(stdout);
        LeaveTerminal();
        g_keyModeOn = 0;
        g_coloursUsed = 0;
    }

    void Write(const CString& text) override {
        const std::string bytes = ToAnsiBytes(text);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

    void SetAttribute(uint16_t attribute) override {
        m_attribute = attribute;
        if (m_colour) {
            g_attribute = attribute;
            g_coloursUsed = 1;
            Emit(ColourSequence(attribute));
        }
    }

    void SetCursor(int column, int row) override {
        if (m_sequences) {
            Emit("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
        }
    }

    // The whole buffer blank, the scrollback too, as a Win32 console's.
    void ClearScreen() override {
        if (!m_sequences) {
            return;
        }
        static const char kClear[] = "\x1b[H\x1b[2J\x1b[3J";
        if (!m_colour) {
            Emit(kClear);
            return;
        }
        g_coloursUsed = 1;
        Emit(ColourSequence(kAttrGrey) + kClear +
             (g_attribute >= 0 ? ColourSequence(m_attribute) : std::string(kResetColours)));
    }

    int ReadLineChar() override {
        const int c = std::getchar();
        if (c == EOF && m_keyboard) {
            // On a terminal, end of input ends what is being typed, not the input.
            std::clearerr(stdin);
        }
        return c == EOF ? kEndOfInput : c;
    }

    int ReadKey() override {
        std::fflush(stdout);
        if (!m_keyboard) {
            return ReadLineChar();
        }
        if (g_keyModeOn == 0) {
            g_keyModeOn = 1;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &g_keyTerminal);
        }
        for (;;) {
            if (g_redraw != 0) {
                g_redraw = 0;
                return kRedrawKey;
            }
            const size_t length = KeyLength(m_pending.data(), m_pending.size(), false);
            if (length > 0) {
                return TakeKey(length);
            }
            switch (Fill(m_pending.empty() ? -1 : kInterByteMs)) {
                case FillResult::kMore:
                    break;
                case FillResult::kInterrupted:
                    break;
                case FillResult::kQuiet:
                    return TakeKey(KeyLength(m_pending.data(), m_pending.size(), true));
                case FillResult::kEnd:
                    if (m_pending.empty()) {
                        return kEndOfInput;
                    }
                    return TakeKey(KeyLength(m_pending.data(), m_pending.size(), true));
            }
        }
    }

    CString Displayable(const CString& outsideText) override {
        return m_outputIsTerminal ? Visible(outsideText) : outsideText;
    }

private:
    enum class FillResult { kMore, kInterrupted, kQuiet, kEnd };

    // Waits up to `timeoutMs` (for ever when negative) for more of the keyboard.
    FillResult Fill(int timeoutMs) {
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0) {
            return errno == EINTR ? FillResult::kInterrupted : FillResult::kEnd;
        }
        if (ready == 0) {
            return FillResult::kQuiet;
        }
        unsigned char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return FillResult::kInterrupted;
        }
        if (n <= 0) {
            return FillResult::kEnd;  // the terminal is gone
        }
        m_pending.append(buffer, static_cast<size_t>(n));
        return FillResult::kMore;
    }

    int TakeKey(size_t length) {
        const int key = length == 1 ? m_pending[0] : kOtherKey;
        m_pending.erase(0, length);
        return key;
    }

    void Emit(const std::string& sequence) {
        std::fwrite(sequence.data(), 1, sequence.size(), stdout);
        std::fflush(stdout);
    }

    bool m_outputIsTerminal = false;
    bool m_sequences = false;
    bool m_colour = false;
    bool m_keyboard = false;
    uint16_t m_attribute = kAttrGrey;
    std::basic_string<unsigned char> m_pending;
};

}  // namespace

std::unique_ptr<CConsole> CreatePlatformConsole() {
    return std::make_unique<CPosixConsole>();
}

}  // namespace vorn::demo
