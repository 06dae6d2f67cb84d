// The platform on Win32: the module and command line the program runs with,
// and the standard streams.
#include <io.h>
#include <windows.h>

#include <string>

#include "platform.h"

namespace vorn::app {
namespace {

HANDLE HandleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

}  // namespace

StartupResult StartPlatform() {
    if (::GetModuleHandleW(nullptr) == nullptr) {
        return StartupResult::kNoModuleHandle;
    }
    if (::GetCommandLineW() == nullptr) {
        return StartupResult::kNoCommandLine;
    }
    return StartupResult::kOk;
}

bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE handle = HandleOf(stream);
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

bool WriteText(std::FILE* stream, const CString& text) {
    if (IsTerminal(stream)) {
        std::fflush(stream);
        DWORD written = 0;
        return ::WriteConsoleW(HandleOf(stream), text.GetString(),
                               static_cast<DWORD>(text.GetLength()), &written, nullptr) != FALSE &&
               written == static_cast<DWORD>(text.GetLength());
    }
    const std::string bytes = ToAnsiBytes(text);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace vorn::app
