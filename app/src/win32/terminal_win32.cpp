/*
 * Takes a stream for a console when GetConsoleMode succeeds on its handle; the mode itself goes
 * unused.
 */
#include <io.h>
#include <windows.h>

#include "terminal.h"

namespace vorn::demo {

bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace vorn::demo
