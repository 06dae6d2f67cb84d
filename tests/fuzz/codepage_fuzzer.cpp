// SPDX-License-Identifier: MIT
// Fuzzes the code-page conversions of POSIX in the C, the UTF-8 and a
// Latin-1 locale, both ways: no byte or character is lost, and whatever the
// locale maps one to one comes back as it went.
#include <locale.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "vorn/text.h"

namespace {

using vorn::CString;
using vorn::fuzz::Check;

// The locales, and whether each one maps every byte to a character of the
// same number. The Latin-1 locale is made by the build (localedef) in
// $LOCPATH; where it is missing that case is skipped.
struct Locale {
    const char* name;
    bool everyByte;
};
const Locale kLocales[] = {{"C", true}, {"C.UTF-8", false}, {"en_US.ISO-8859-1", true}};

// The length of the valid UTF-8 sequence at bytes[at], or 0 for none.
size_t Utf8Length(const std::string& bytes, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Made once and kept for the whole process.
    static locale_t made[3] = {};
    static const bool madeAll = [] {
        for (size_t i = 0; i < 3; ++i) {
            made[i] = ::newlocale(LC_CTYPE_MASK, kLocales[i].name, nullptr);
        }
        return true;
    }();
    (void)madeAll;
    const Locale& locale = kLocales[data[0] % 3];
    if (made[data[0] % 3] == nullptr) {
        return 0;
    }
    ::uselocale(made[data[0] % 3]);
    const bool bytesFirst = data[0] & 0x80;
    ++data;
    --size;

    if (bytesFirst) {
        // Bytes from the device, to text and back.
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        const std::wstring text = vorn::FromAnsiBytes(bytes.data(), bytes.size()).Str();
        const std::string back = vorn::ToAnsiBytes(CString(text));
        if (locale.everyByte) {
            Check(text.size() == bytes.size());
            for (size_t i = 0; i < size; ++i) {
                Check(text[i] == static_cast<wchar_t>(data[i]));
            }
            Check(back == bytes);
            return 0;
        }
        // UTF-8: each valid sequence is its character, each other byte one
        // replacement character.
        std::wstring expected;
        std::string expectedBack;
        for (size_t at = 0; at < bytes.size();) {
            const size_t length = Utf8Length(bytes, at);
            if (length == 0) {
                expected += L'\xFFFD';
                expectedBack += "\xEF\xBF\xBD";
                ++at;
            } else {
                const std::wstring one = vorn::FromAnsiBytes(bytes.data() + at, length).Str();
                // A valid sequence is one character: U+FFFD only where it is
                // EF BF BD, the replacement character's own bytes.
                Check(one.size() == 1 &&
                      (one[0] != L'\xFFFD' || bytes.compare(at, length, "\xEF\xBF\xBD") == 0));
                expected += one;
                expectedBack.append(bytes, at, length);
                at += length;
            }
        }
        Check(text == expected);
        Check(back == expectedBack);
        return 0;
    }

    // Text for the device, to bytes and back: three bytes a code point.
    std::wstring text;
    for (size_t i = 0; i + 2 < size; i += 3) {
        const uint32_t code =
            (uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2]) % 0x110000;
        text += static_cast<wchar_t>(code);
    }
    const std::string bytes = vorn::ToAnsiBytes(CString(text));
    const std::wstring back = vorn::FromAnsiBytes(bytes.data(), bytes.size()).Str();
    if (locale.everyByte) {
        Check(bytes.size() == text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            Check(back[i] == (c <= 0xFF ? c : L'?'));
        }
        return 0;
    }
    std::wstring expected;
    for (wchar_t c : text) {
        expected += (c >= 0xD800 && c <= 0xDFFF) ? L'?' : c;
    }
    Check(back == expected);
    return 0;
}
