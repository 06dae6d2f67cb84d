// On POSIX the thread's code page is the multibyte encoding of the locale.
#include <climits>
#include <cwchar>

#include "vorn/text.h"

namespace vorn {

std::string ToAnsiBytes(const CString& text) {
    std::string out;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (wchar_t c : text.Str()) {
        const std::size_t n = std::wcrtomb(bytes, c, &state);
        if (n == static_cast<std::size_t>(-1)) {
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
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < length) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, bytes + i, length - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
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
