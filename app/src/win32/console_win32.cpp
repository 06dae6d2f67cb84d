// The console on Win32: console attributes, cursor and buffer filling; one
// key through _getch.
#include <conio.h>
#include <windows.h>

#include <cstdio>

#include "console.h"

namespace {

// The application object: what start-up found out about the program.
struct CDemoApp {
    HMODULE module = nullptr;
    LPCWSTR commandLine = nullptr;
};

CDemoApp theApp;

}  // namespace

// The console's output handle, fetched once at start-up.
HANDLE hStdOut = ::GetStdHandle(STD_OUTPUT_HANDLE);

namespace vorn::demo {
namespace {

WORD g_originalAttributes = kAttrGrey;
bool g_attributesChanged = false;

void RestoreAttributes() {
    if (g_attributesChanged) {
        ::SetConsoleTextAttribute(hStdOut, g_originalAttributes);
    }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    RestoreAttributes();
    return FALSE;  // and let the default handler end the program
}

class CWin32Console final : public CConsole {
public:
    CWin32Console() {
        DWORD mode = 0;
        m_screen = ::GetConsoleMode(hStdOut, &mode) != FALSE;
        m_keyboard = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (::GetConsoleScreenBufferInfo(hStdOut, &info)) {
            g_originalAttributes = info.wAttributes;
        }
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }

    ~CWin32Console() override {
        std::fflush(stdout);
        RestoreAttributes();
    }

    void Write(const CString& text) override {
        if (m_screen) {
            // Wide text straight to the console, so that every language shows.
            std::fflush(stdout);
            DWORD written = 0;
            ::WriteConsoleW(hStdOut, text.GetString(), static_cast<DWORD>(text.GetLength()),
                            &written, nullptr);
            return;
        }
        const std::string bytes = ToAnsiBytes(text);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

    void SetAttribute(uint16_t attribute) override {
        g_attributesChanged = true;
        ::SetConsoleTextAttribute(hStdOut, attribute);
    }

    void SetCursor(int column, int row) override {
        ::SetConsoleCursorPosition(hStdOut,
                                   COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)});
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
    }

    int ReadLineChar() override {
        const int c = std::getchar();
        return c == EOF ? kEndOfInput : c;
    }

    int ReadKey() override {
        std::fflush(stdout);
        if (m_keyboard) {
            return _getch();
        }
        return ReadLineChar();
    }

private:
    bool m_screen = false;
    bool m_keyboard = false;
};

}  // namespace

std::unique_ptr<CConsole> CreatePlatformConsole() {
    return std::make_unique<CWin32Console>();
}

StartupResult StartPlatform() {
    theApp.module = ::GetModuleHandleW(nullptr);
    if (theApp.module == nullptr) {
        return StartupResult::kNoModuleHandle;
    }
    theApp.commandLine = ::GetCommandLineW();
    if (theApp.commandLine == nullptr) {
        return StartupResult::kLibraryNotInitialised;
    }
    return StartupResult::kOk;
}

}  // namespace vorn::demo
