// SPDX-License-Identifier: MIT
#include "vorn/text.h"

namespace vorn {

// Builds a message from a wide format string in one pass, handing the arguments out in order to %d
// and %s.
std::wstring FormatText(const wchar_t* format, const FormatArg* args, std::size_t count) {
    std::wstring out;
    std::size_t next = 0;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        // A '%' at the very end reads the terminator here, which matches no conversion.
        const wchar_t conversion = p[1];
        if (conversion == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        const bool known = conversion == L'd' || conversion == L's';
        if (!known || next >= count) {
            // Left as written, so that a faulty format shows itself.
            out += L'%';
            // Only the '%' is consumed, so the next round copies the character after it: "%x"
            // stays "%x".
            continue;
        }
        const FormatArg& arg = args[next++];
        if (conversion == L'd') {
            out += arg.isText ? std::wstring(L"?") : std::to_wstring(arg.number);
        } else {
            out += arg.isText ? std::wstring(arg.text) : std::to_wstring(arg.number);
        }
        ++p;
    }
    return out;
}

}  // namespace vorn
