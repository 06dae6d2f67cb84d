// SPDX-License-Identifier: MIT
#include "visible.h"

namespace vorn::app {

bool IsControl(wchar_t c) {
    if (c == L'\n' || c == L'\t') {
        return false;
    }
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

CString Visible(const CString& text) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    const std::wstring& in = text.Str();
    std::wstring out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const wchar_t c = in[i];
        if (IsControl(c)) {
            const unsigned code = static_cast<unsigned>(c);
            out += L"\\x";
            out += kHex[(code >> 4) & 0xF];
            out += kHex[code & 0xF];
        } else if (c == L'\\') {
            // A run of backslashes that the reader could take for the start
            // of a \xNN form (it stands before an x, or before a control
            // character's form) is written twice over.
            size_t run = 1;
            while (i + run < in.size() && in[i + run] == L'\\') {
                ++run;
            }
            const bool beforeForm =
                i + run < in.size() && (in[i + run] == L'x' || IsControl(in[i + run]));
            out.append(beforeForm ? 2 * run : run, L'\\');
            i += run - 1;
        } else {
            out += c;
        }
    }
    return CString(std::move(out));
}

}  // namespace vorn::app
