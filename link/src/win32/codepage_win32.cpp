// SPDX-License-Identifier: MIT
// Conversions in the ANSI code page of the current thread.
#include <windows.h>

#include <system_error>

#include "vorn/text.h"

namespace vorn {

// Converts between wide text and bytes in the thread's ANSI code page. Each direction calls the
// system twice, first to learn the size and then to fill a buffer of that size, and throws a
// std::system_error with the system's number if either call fails.
std::string ToAnsiBytes(const CString& text) {
    if (text.IsEmpty()) {
        return std::string();
    }
    const int needed = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.GetString(), text.GetLength(),
                                             nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(needed), '\0');
    // A size of 0 means the first call failed; the second is then skipped, so the error number is
    // still the first one's.
    if (needed == 0 || ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.GetString(), text.GetLength(),
                                             &bytes[0], needed, nullptr, nullptr) != needed) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "WideCharToMultiByte");
    }
    return bytes;
}

CString FromAnsiBytes(const char* bytes, std::size_t length) {
    // Windows rejects a length of 0 as an invalid parameter, so empty input returns before the
    // call instead of throwing.
    if (length == 0) {
        return CString();
    }
    const int size = static_cast<int>(length);
    const int needed = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, size, nullptr, 0);
    std::wstring text(static_cast<size_t>(needed), L'\0');
    if (needed == 0 ||
        ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, size, &text[0], needed) != needed) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "MultiByteToWideChar");
    }
    return CString(std::move(text));
}

}  // namespace vorn
