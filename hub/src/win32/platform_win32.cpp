// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <windows.h>

#include "hub_platform.h"
#include "system_message_win32.h"
#include "vorn/text.h"

namespace vorn::hub {

// Win32 helpers that turn the system's answers into byte strings or a yes or no, each with its own
// result for a failed call: an "error N" text, a fixed folder, false or an empty name.
std::string SystemMessage(DWORD error) {
    char* buffer = nullptr;
    std::string text = "error " + std::to_string(error);
    if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr) != 0 &&
        buffer != nullptr) {
        text = buffer;
        // Cuts "Access is denied.\r\n" to "Access is denied". If the text holds nothing else, the
        // search gives npos, and npos + 1 wraps to 0, which erases it all.
        text.erase(text.find_last_not_of("\r\n. ") + 1);
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    return text;
}

std::string DefaultConfigPath() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
    // 0 means unset or empty; a value too long for the buffer returns the size it needs, above
    // MAX_PATH.
    const std::wstring base =
        length > 0 && length < MAX_PATH ? std::wstring(folder, length) : L"C:\\ProgramData";
    return ToAnsiBytes(CString((base + L"\\vorn\\hub.toml").c_str()));
}

bool FileExists(const std::string& path) {
    const CString wide = FromAnsiBytes(path.data(), path.size());
    return ::GetFileAttributesW(wide.GetString()) != INVALID_FILE_ATTRIBUTES;
}

std::string ThisHostName() {
    char name[256] = {};
    DWORD size = sizeof name;
    return ::GetComputerNameA(name, &size) ? std::string(name, size) : "";
}

}  // namespace vorn::hub
