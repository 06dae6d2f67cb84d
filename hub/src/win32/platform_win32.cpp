// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <windows.h>

#include "hub_platform.h"
#include "vorn/text.h"

namespace vorn::hub {

std::string DefaultConfigPath() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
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
