// SPDX-License-Identifier: MIT
// A secret's file on Windows is its owner's alone when its ACL lets
// nobody else read it: only the owner, SYSTEM and the Administrators.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "system_message_win32.h"
#include "token_file.h"
#include "vorn/text.h"

namespace vorn::hub {
namespace {

// Reads a secret from a file once the file's access list raises no objection. ReadSecretFile opens
// the file a single time and hands that handle to OthersMayRead before reading a byte, so the
// check and the read concern the same file even if the path is changed in between. The reason
// OthersMayRead returns, empty for none, decides whether the contents are read or an error is
// built.
constexpr size_t kMostSecretFileBytes = 65536;

// Whether an entry that allows reading is for whom it may be.
bool MayRead(PSID who, PSID owner) {
    return ::EqualSid(who, owner) || ::IsWellKnownSid(who, WinLocalSystemSid) ||
           ::IsWellKnownSid(who, WinBuiltinAdministratorsSid);
}

constexpr DWORD kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// "" when none but the owner, SYSTEM and the Administrators may read the
// file, else why not.
std::string OthersMayRead(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, so it must stay allocated until the loop below is done
    // with them.
    const DWORD got = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (got != ERROR_SUCCESS) {
        return "its access list cannot be read (" + SystemMessage(got) + ")";
    }
    std::string why;
    // A null list grants everyone access, unlike a list with no entries, which grants nobody and
    // passes the loop untouched.
    if (dacl == nullptr) {
        why = "it has no access list, so everyone may read it";
    }
    for (DWORD i = 0; why.empty() && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            continue;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // One reading bit is enough. The SID lies inside the entry from SidStart on, so that
        // field's address serves as the PSID.
        if ((allowed->Mask & kReading) != 0 &&
            !MayRead(const_cast<DWORD*>(&allowed->SidStart), owner)) {
            why = "others than its owner, SYSTEM and the Administrators may read it";
        }
    }
    ::LocalFree(descriptor);
    return why;
}

}  // namespace

std::string ReadSecretFile(const std::string& path, const std::string& what, std::string& error) {
    const CString wide = FromAnsiBytes(path.data(), path.size());
    // Sharing for reading only keeps others from opening the file to write while it is checked and
    // read.
    const HANDLE file = ::CreateFileW(wide.GetString(), GENERIC_READ | READ_CONTROL,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot read " + what + " " + path + ": " + SystemMessage(::GetLastError());
        return "";
    }
    std::string text;
    const std::string others = OthersMayRead(file);
    if (!others.empty()) {
        error = what + " " + path + ": " + others + ": icacls \"" + path +
                "\" /inheritance:r /grant:r \"%USERNAME%:F\" /grant:r SYSTEM:F";
    } else {
        char buffer[4096];
        DWORD count = 0;
        // The limit is tested before each read, so short reads can overshoot it: 65000 bytes plus
        // 4096 make 69096, which the resize cuts to 65536.
        while (text.size() < kMostSecretFileBytes &&
               ::ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            text.append(buffer, count);
        }
        text.resize(std::min(text.size(), kMostSecretFileBytes));
        if (FirstLine(text).empty()) {
            error = what + " " + path + " holds nothing on its first line";
        }
    }
    ::CloseHandle(file);
    // error doubles as the success flag, so the caller must pass it in empty.
    return error.empty() ? text : "";
}

}  // namespace vorn::hub
