// SPDX-License-Identifier: MIT
// The console on a POSIX terminal: ANSI sequences for colour, cursor and
// clearing; from the first key wait to the end, the terminal stays in
// one-key mode (terminal_state.h gives it back on every way out).
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "key_decoder.h"
#include "platform.h"
#include "rows_used.h"
#include "terminal_state.h"
#include "visible.h"

namespace vorn::app {
namespace {

// How long the bytes of one key may lie apart (a terminal sends an escape
// sequence at once; a person pressing Esc and then a key does not).
constexpr int kInterByteMs = 50;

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
        m_outputIsTerminal = IsTerminal(stdout);
        m_sequences = m_outputIsTerminal && TerminalTakesSequences();
        m_colour = m_sequences && !NoColourWanted();
        termios found{};
        m_keyboard = IsTerminal(stdin) && ::tcgetattr(STDIN_FILENO, &found) == 0;
        terminal::Keep(found);
    }

    ~CPosixConsole() override {
        std::fflush(stdout);
        terminal::Leave(true);
    }

    void Write(const CString& text) override {
        WriteText(stdout, text);
        if (m_sequences) {
            m_rows.Wrote(text.Str());
            terminal::RowsUsed(m_rows.Next());
        }
    }

    void SetAttribute(uint16_t attribute) override {
        m_attribute = attribute;
        if (m_colour) {
            terminal::ColourSet(attribute);
            Emit(terminal::ColourSequence(attribute));
        }
    }

    void SetCursor(int column, int row) override {
        if (m_sequences) {
            Emit("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
            m_rows.CursorAt(row);
        }
    }

    // The whole buffer blank, the scrollback too, as a Win32 console's.
    void ClearScreen() override {
        if (!m_sequences) {
            return;
        }
        static const char kClear[] = "\x1b[H\x1b[2J\x1b[3J";
        // From here on the rows are the program's own, and it knows them.
        m_rows.Cleared();
        terminal::RowsUsed(0);
        if (!m_colour) {
            Emit(kClear);
            return;
        }
        terminal::ColoursTouched();
        Emit(terminal::ColourSequence(kAttrGrey) + kClear +
             (terminal::ColourInForce() ? terminal::ColourSequence(m_attribute)
                                        : std::string(terminal::kResetColours)));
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
        terminal::EnterKeyMode();
        for (;;) {
            if (terminal::TakeRedraw()) {
                return kRedrawKey;
            }
            SkipOverlongRest();
            const size_t length =
                m_inOverlong ? 0 : KeyLength(m_pending.data(), m_pending.size(), false);
            if (length > 0) {
                const int key = TakeKey(length);
                // A burst of keys that only redraw (a paste, a key held
                // down) redraws once, after its last key.
                if (key == kOtherKey && MoreKeysAtHand()) {
                    continue;
                }
                return key;
            }
            switch (Fill(m_pending.empty() ? -1 : kInterByteMs)) {
                case FillResult::kMore:
                    break;
                case FillResult::kQuiet:
                    if (m_inOverlong) {
                        m_inOverlong = false;  // its end never came
                        break;
                    }
                    return TakeKey(KeyLength(m_pending.data(), m_pending.size(), true));
                case FillResult::kEnd:
                    if (m_pending.empty()) {
                        return kEndOfInput;
                    }
                    m_inOverlong = false;
                    return TakeKey(KeyLength(m_pending.data(), m_pending.size(), true));
            }
        }
    }

    CString Displayable(const CString& outsideText) override {
        return vorn::app::Displayable(outsideText, m_outputIsTerminal);
    }

private:
    // kMore: bytes came, or a signal ended the wait; look again.
    enum class FillResult { kMore, kQuiet, kEnd };

    // Waits up to `timeoutMs` (for ever when negative) for more of the keyboard.
    FillResult Fill(int timeoutMs) {
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0) {
            return errno == EINTR ? FillResult::kMore : FillResult::kEnd;
        }
        if (ready == 0) {
            return FillResult::kQuiet;
        }
        unsigned char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return FillResult::kMore;
        }
        if (n <= 0) {
            return FillResult::kEnd;  // the terminal is gone
        }
        m_pending.append(buffer, static_cast<size_t>(n));
        return FillResult::kMore;
    }

    int TakeKey(size_t length) {
        const int key = length == 1 ? m_pending[0] : kOtherKey;
        m_inOverlong = IsOverlong(m_pending.data(), length);
        m_pending.erase(0, length);
        return key;
    }

    // What follows an overlong sequence up to its end is dropped as it
    // comes, never kept.
    void SkipOverlongRest() {
        if (!m_inOverlong) {
            return;
        }
        bool ended = false;
        m_pending.erase(0, OverlongRest(m_pending.data(), m_pending.size(), ended));
        m_inOverlong = !ended;
    }

    // Whether another key's bytes are there already, or are readable now.
    // The rest of an overlong sequence is no other key.
    bool MoreKeysAtHand() {
        SkipOverlongRest();
        if (m_inOverlong) {
            return false;
        }
        if (!m_pending.empty()) {
            return true;
        }
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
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
    CRowsUsed m_rows;
    std::basic_string<unsigned char> m_pending;  // never more than a key and one read
    bool m_inOverlong = false;
};

}  // namespace

std::unique_ptr<CConsole> CreatePlatformConsole() {
    return std::make_unique<CPosixConsole>();
}

}  // namespace vorn::app
