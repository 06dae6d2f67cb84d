// SPDX-License-Identifier: MIT
// The platform on Win32: the module and command line the program runs with,
// and the standard streams.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "stream_bytes.h"

namespace vorn::app {
namespace {

HANDLE HandleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

// Whether the stream leads anywhere: a program started with a descriptor
// closed has a stream whose handle is no handle at all.
bool IsOpen(std::FILE* stream) {
    if (::_fileno(stream) < 0) {
        return false;
    }
    const HANDLE handle = HandleOf(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        reinterpret_cast<intptr_t>(handle) == -2) {
        return false;
    }
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

}  // namespace

StartupResult StartPlatform() {
    // Bytes in and out as they are: a text-mode stream would end the input at
    // a 0x1A byte and turn every line feed of an answer into CR LF.
    // A stream the program was started without reads nothing and takes
    // everything, as on POSIX.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        if (!IsOpen(stream)) {
            std::freopen("NUL", stream == stdin ? "rb" : "wb", stream);
        }
        ::_setmode(::_fileno(stream), _O_BINARY);
    }
    // The C library leaves a character device that is no console (NUL, a
    // serial port) unbuffered, a WriteFile a byte: answers are buffered
    // whole and flushed one write each, as on a file or a pipe.
    if (!IsTerminal(stdout)) {
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    }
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
    if (!IsTerminal(stream)) {
        return WriteBytes(stream, ToAnsiBytes(text));
    }
    std::fflush(stream);
    DWORD count = 0;
    const bool written =
        ::WriteConsoleW(HandleOf(stream), text.GetString(), static_cast<DWORD>(text.GetLength()),
                        &count, nullptr) != FALSE &&
        count == static_cast<DWORD>(text.GetLength());
    if (written) {
        return true;
    }
    // The console says why in its own numbers, not in errno's.
    const DWORD error = ::GetLastError();
    std::string reason = "error " + std::to_string(error);
    char* buffer = nullptr;
    if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr) != 0 &&
        buffer != nullptr) {
        reason = buffer;
        reason.erase(reason.find_last_not_of("\r\n. ") + 1);
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    return WriteFailedBecause(static_cast<int>(error), reason);
}

size_t DescriptorsToSpare() {
    return 4096;  // handles run to millions
}

long ReadStandardInput(char* buffer, unsigned size) {
    return ::_read(::_fileno(stdin), buffer, size);
}

void TreatBrokenPipesAsWriteErrors() {}

}  // namespace vorn::app
