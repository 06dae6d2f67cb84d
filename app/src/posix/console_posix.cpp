// The console on a POSIX terminal: ANSI sequences for colour, cursor and
// clearing; single keys through a briefly non-canonical terminal.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"

namespace vorn::demo {
namespace {

// Shared with the signal handler, which puts the terminal back.
termios g_savedTerminal{};
volatile sig_atomic_t g_terminalSwitched = 0;
volatile sig_atomic_t g_coloursUsed = 0;

constexpr char kResetColours[] = "\x1b[0m";

void RestoreTerminal() {
    if (g_terminalSwitched != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_terminalSwitched = 0;
    }
    if (g_coloursUsed != 0) {
        ssize_t ignored = ::write(STDOUT_FILENO, kResetColours, sizeof kResetColours - 1);
        (void)ignored;
        g_coloursUsed = 0;
    }
}

void OnFatalSignal(int signal) {
    RestoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// ANSI colour number of the Win32 red, green and blue bits.
int AnsiColour(unsigned bits) {
    return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

std::string ColourSequence(uint16_t attribute) {
    const unsigned fg = attribute & 0x0F;
    const unsigned bg = (attribute >> 4) & 0x0F;
    const int fgCode = ((fg & 8) ? 90 : 30) + AnsiColour(fg);
    const int bgCode = ((bg & 8) ? 100 : 40) + AnsiColour(bg);
    return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

class CPosixConsole final : public CConsole {
public:
    CPosixConsole()
        : m_screen(::isatty(STDOUT_FILENO) == 1),
          m_colour(m_screen && !NoColourWanted()),
          m_keyboard(::isatty(STDIN_FILENO) == 1 &&
                     ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction previous {};
            ::sigaction(signal, nullptr, &previous);
            if (previous.sa_handler == SIG_IGN) {
                continue;  // ignored by whoever started us, as under nohup
            }
            struct sigaction action {};
            action.sa_handler = OnFatalSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    }

    ~CPosixConsole() override {
        std::fflush(stdout);
        RestoreTerminal();
    }

    void Write(const CString& text) override {
        const std::string bytes = ToAnsiBytes(text);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

    void SetAttribute(uint16_t attribute) override {
        m_attribute = attribute;
        m_attributeSet = true;
        if (m_colour) {
            Emit(ColourSequence(attribute));
            g_coloursUsed = 1;
        }
    }

    void SetCursor(int column, int row) override {
        if (m_screen) {
            Emit("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
        }
    }

    void ClearScreen() override {
        if (!m_screen) {
            return;
        }
        if (!m_colour) {
            Emit("\x1b[2J\x1b[H");
            return;
        }
        g_coloursUsed = 1;
        Emit(ColourSequence(kAttrGrey) + "\x1b[2J\x1b[H" +
             (m_attributeSet ? ColourSequence(m_attribute) : std::string(kResetColours)));
    }

    int ReadLineChar() override {
        const int c = std::getchar();
        return c == EOF ? kEndOfInput : c;
    }

    int ReadKey() override {
        std::fflush(stdout);
        if (!m_keyboard) {
            return ReadLineChar();
        }
        // Only while waiting: no line editing, no echo. Ctrl-C keeps working.
        termios keyMode = g_savedTerminal;
        keyMode.c_lflag &= ~(ICANON | ECHO);
        keyMode.c_cc[VMIN] = 1;
        keyMode.c_cc[VTIME] = 0;
        g_terminalSwitched = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &keyMode);
        const int c = std::getchar();
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_terminalSwitched = 0;
        return c == EOF ? kEndOfInput : c;
    }

private:
    static bool NoColourWanted() {
        const char* value = std::getenv("NO_COLOR");
        return value != nullptr && *value != '\0';
    }

    void Emit(const std::string& sequence) {
        std::fwrite(sequence.data(), 1, sequence.size(), stdout);
        std::fflush(stdout);
    }

    const bool m_screen;
    const bool m_colour;
    const bool m_keyboard;
    uint16_t m_attribute = kAttrGrey;
    bool m_attributeSet = false;
};

}  // namespace

std::unique_ptr<CConsole> CreatePlatformConsole() {
    return std::make_unique<CPosixConsole>();
}

StartupResult StartPlatform() {
    // Answers and system texts print in the user's language and encoding.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::setlocale(LC_ALL, "C");
    }
    return StartupResult::kOk;
}

}  // namespace vorn::demo
