// SPDX-License-Identifier: MIT
// The console on Win32: console attributes, cursor and buffer filling; one
// key press read from the console's own key events.
#include <windows.h>

#include <cstdio>

#include "console.h"
#include "platform.h"
#include "rows_used.h"
#include "visible.h"

namespace vorn::app {
namespace {

// The console's output handle, shared with the console event handler.
HANDLE g_output = INVALID_HANDLE_VALUE;
WORD g_originalAttributes = kAttrGrey;
bool g_attributesChanged = false;
// The first row below what the program wrote, for the console event handler.
volatile LONG g_nextRow = -1;

void RestoreAttributes() {
    if (g_attributesChanged) {
        ::SetConsoleTextAttribute(g_output, g_originalAttributes);
    }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    RestoreAttributes();
    // The cursor below what was written, so that the shell overwrites none of it.
    if (g_nextRow > 0) {
        ::SetConsoleCursorPosition(g_output, COORD{0, static_cast<SHORT>(g_nextRow)});
    }
    return FALSE;  // and let the default handler end the program
}

class CWin32Console final : public CConsole {
public:
    CWin32Console() {
        g_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        m_screen = IsTerminal(stdout);
        m_keyboard = IsTerminal(stdin);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (::GetConsoleScreenBufferInfo(g_output, &info)) {
            g_originalAttributes = info.wAttributes;
        }
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }

    ~CWin32Console() override {
        std::fflush(stdout);
        RestoreAttributes();
    }

    void Write(const CString& text) override {
        WriteText(stdout, text);
        if (m_screen) {
            m_rows.Wrote(text.Str());
            g_nextRow = m_rows.Next();
        }
    }

    void SetAttribute(uint16_t attribute) override {
        g_attributesChanged = true;
        ::SetConsoleTextAttribute(g_output, attribute);
    }

    void SetCursor(int column, int row) override {
        ::SetConsoleCursorPosition(g_output,
                                   COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)});
        m_rows.CursorAt(row);
    }

    void ClearScreen() override {
        const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(output, &info)) {
            return;
        }
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        const COORD home{0, 0};
        DWORD done = 0;
        ::FillConsoleOutputCharacterA(output, ' ', cells, home, &done);
        ::FillConsoleOutputAttribute(output, kAttrGrey, cells, home, &done);
        ::SetConsoleCursorPosition(output, home);
        m_rows.Cleared();
        g_nextRow = 0;
    }

    int ReadLineChar() override {
        const int c = std::getchar();
        return c == EOF ? kEndOfInput : c;
    }

    // _getch would hand over a function key as two keys (0 or 0xE0, then the
    // scan code), and under Wine a key pressed with Alt as the plain
    // character; the key events say what was pressed, modifiers and all.
    int ReadKey() override {
        std::fflush(stdout);
        if (!m_keyboard) {
            return ReadLineChar();
        }
        if (m_repeats > 0) {
            --m_repeats;
            return m_repeatedKey;
        }
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            INPUT_RECORD record{};
            DWORD count = 0;
            if (!::ReadConsoleInputW(input, &record, 1, &count)) {
                return kEndOfInput;
            }
            if (count == 0) {
                continue;
            }
            if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
                return kRedrawKey;
            }
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown ||
                IsModifierOnly(record.Event.KeyEvent.wVirtualKeyCode)) {
                continue;
            }
            const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
            const int value = KeyOf(key);
            if (key.wRepeatCount > 1) {
                m_repeats = key.wRepeatCount - 1;
                m_repeatedKey = value;
            }
            return value;
        }
    }

    CString Displayable(const CString& outsideText) override {
        return vorn::app::Displayable(outsideText, m_screen);
    }

private:
    static bool IsModifierOnly(WORD virtualKey) {
        switch (virtualKey) {
            case VK_SHIFT:
            case VK_CONTROL:
            case VK_MENU:
            case VK_CAPITAL:
            case VK_NUMLOCK:
            case VK_SCROLL:
            case VK_LWIN:
            case VK_RWIN:
                return true;
            default:
                return false;
        }
    }

    // A plain character key gives its character; a key with no character
    // (function and cursor keys), one pressed with Alt, or a character
    // beyond ASCII is no menu key. AltGr (right Alt with Ctrl) types
    // characters and counts as no Alt.
    static int KeyOf(const KEY_EVENT_RECORD& key) {
        const DWORD state = key.dwControlKeyState;
        const bool altGr = (state & RIGHT_ALT_PRESSED) != 0 && (state & LEFT_CTRL_PRESSED) != 0;
        const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 && !altGr;
        const wchar_t c = key.uChar.UnicodeChar;
        if (c == 0 || alt || c >= 0x80) {
            return kOtherKey;
        }
        return static_cast<int>(c);
    }

    bool m_screen = false;
    bool m_keyboard = false;
    CRowsUsed m_rows;
    int m_repeats = 0;
    int m_repeatedKey = 0;
};

}  // namespace

std::unique_ptr<CConsole> CreatePlatformConsole() {
    return std::make_unique<CWin32Console>();
}

}  // namespace vorn::app
