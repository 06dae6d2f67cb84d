// SPDX-License-Identifier: MIT
// Fuzzes the rendering of outside text for a terminal: nothing of what it
// writes is a control character but line feed and tab, it reads back to the
// very text it was given, and text with nothing to show differently is left
// as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "visible.h"

namespace {

using vorn::CString;
using vorn::fuzz::Check;

// What acts on a terminal instead of showing: C0 but LF and TAB, DEL, C1.
bool ActsOnATerminal(wchar_t c) {
    return (c < 0x20 && c != L'\n' && c != L'\t') || (c >= 0x7F && c <= 0x9F);
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    return -1;
}

// Reads the shown form back. A run of backslashes before an x holds each
// backslash twice, and one more when the run starts a \xNN form.
std::wstring ReadBack(const std::wstring& shown) {
    std::wstring text;
    size_t i = 0;
    while (i < shown.size()) {
        if (shown[i] != L'\\') {
            text += shown[i++];
            continue;
        }
        size_t run = 0;
        while (i + run < shown.size() && shown[i + run] == L'\\') {
            ++run;
        }
        const bool beforeX = i + run < shown.size() && shown[i + run] == L'x';
        if (!beforeX) {
            text.append(run, L'\\');
            i += run;
            continue;
        }
        text.append(run / 2, L'\\');
        i += run;
        if (run % 2 == 1) {
            Check(i + 2 < shown.size());
            const int high = HexDigit(shown[i + 1]);
            const int low = HexDigit(shown[i + 2]);
            Check(high >= 0 && low >= 0);
            text += static_cast<wchar_t>(high * 16 + low);
            i += 3;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks how the rest makes characters: one byte each, or
    // three bytes each for any code point.
    std::wstring text;
    if (data[0] & 1) {
        for (size_t i = 1; i + 2 < size; i += 3) {
            const uint32_t code =
                (uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2]) % 0x110000;
            text += static_cast<wchar_t>(code);
        }
    } else {
        for (size_t i = 1; i < size; ++i) {
            text += static_cast<wchar_t>(data[i]);
        }
    }

    const std::wstring shown = vorn::app::Visible(CString(text)).Str();
    bool plain = true;
    for (wchar_t c : text) {
        plain = plain && !ActsOnATerminal(c) && c != L'\\';
    }
    for (wchar_t c : shown) {
        Check(!ActsOnATerminal(c));
    }
    Check(ReadBack(shown) == text);
    Check(!plain || shown == text);
    return 0;
}
