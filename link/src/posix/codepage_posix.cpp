// SPDX-License-Identifier: MIT
// On POSIX the thread's code page is the multibyte encoding of the locale.
#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "vorn/text.h"

namespace vorn {
namespace {

// The C and POSIX locales name plain ASCII, which would turn every byte from
// 0x80 up into '?'. There each byte stands for the character of the same
// number (Latin-1), both ways, so that nothing from the device is lost.
bool LocaleIsAscii() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
            std::strcmp(codeset, "US-ASCII") == 0);
}

// glibc's UTF-8 still reads and writes the old five- and six-byte forms of
// numbers beyond Unicode; those are no characters.
bool IsCharacter(wchar_t c) {
    return static_cast<unsigned long>(c) <= 0x10FFFF;
}

}  // namespace

std::string ToAnsiBytes(const CString& text) {
    std::string out;
    if (LocaleIsAscii()) {
        for (wchar_t c : text.Str()) {
            out += (c >= 0 && c <= 0xFF) ? static_cast<char>(c) : '?';
        }
        return out;
    }
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (wchar_t c : text.Str()) {
        const std::size_t n =
            IsCharacter(c) ? std::wcrtomb(bytes, c, &state) : static_cast<std::size_t>(-1);
        // Some code pages drop a character they cannot show (glibc's
        // Latin-1 drops the tag characters) instead of refusing it: no byte
        // for a character is as unencodable as a refusal.
        if (n == static_cast<std::size_t>(-1) || n == 0) {
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(bytes, n);
        }
    }
    return out;
}

CString FromAnsiBytes(const char* bytes, std::size_t length) {
    std::wstring out;
    if (LocaleIsAscii()) {
        for (std::size_t i = 0; i < length; ++i) {
            out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
        }
        return CString(std::move(out));
    }
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < length) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, bytes + i, length - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) ||
            (n != 0 && !IsCharacter(c))) {
            // Undecodable or cut short: one replacement per byte, then resynchronise.
            out += L'\xFFFD';
            state = std::mbstate_t{};
            ++i;
        } else if (n == 0) {
            out += L'\0';
            ++i;
        } else {
            out += c;
            i += n;
        }
    }
    return CString(std::move(out));
}

}  // namespace vorn
