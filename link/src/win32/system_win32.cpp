// SPDX-License-Identifier: MIT
#include <windows.h>

#include "system.h"

namespace vorn {

bool DescribeError(uint32_t error, CString& text, uint32_t& failure) {
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
    // argument, hence the cast of a pointer's address. The buffer must go back through LocalFree.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                         error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        // FormatMessage's own error, not the one being described; text is left as it was.
        failure = ::GetLastError();
        return false;
    }
    text = CString(buffer);
    ::LocalFree(buffer);
    return true;
}

void SleepMilliseconds(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

}  // namespace vorn
