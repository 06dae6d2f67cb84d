#include "visible.h"

namespace vorn::demo {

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
        } else if (c == L'\\' && i + 1 < in.size() && in[i + 1] == L'x') {
            out += L"\\\\";
        } else {
            out += c;
        }
    }
    return CString(std::move(out));
}

}  // namespace vorn::demo
