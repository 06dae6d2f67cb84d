// SPDX-License-Identifier: MIT
// Fuzzes the text formatter against a plain reading of its rules: %d an
// integer, %s a text, %% a percent sign; a lone %, an unknown conversion or
// one without an argument left as written; an argument's own text never
// read as a format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "vorn/text.h"

namespace {

using vorn::fuzz::Check;

std::wstring Model(const std::wstring& format, const std::vector<vorn::FormatArg>& args) {
    std::wstring out;
    size_t used = 0;
    size_t i = 0;
    while (i < format.size()) {
        const wchar_t c = format[i];
        const wchar_t after = i + 1 < format.size() ? format[i + 1] : L'\0';
        if (c == L'%' && after == L'%') {
            out += L'%';
            i += 2;
        } else if (c == L'%' && (after == L'd' || after == L's') && used < args.size()) {
            const vorn::FormatArg& arg = args[used++];
            if (arg.isText) {
                out += after == L'd' ? L"?" : arg.text;
            } else {
                out += std::to_wstring(arg.number);
            }
            i += 2;
        } else {
            out += c;
            i += 1;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Up to the first 0xFF byte the format, one character a byte (a few
    // bytes stand for the characters that matter); then the arguments:
    // a byte below 0x80 an integer of the next four bytes, any other a
    // text of the next (byte & 0x0F) bytes.
    auto character = [](uint8_t byte) -> wchar_t {
        switch (byte % 8) {
            case 0:
                return L'%';
            case 1:
                return L'd';
            case 2:
                return L's';
            default:
                return static_cast<wchar_t>(byte == 0 ? 1 : byte);
        }
    };
    size_t i = 0;
    std::wstring format;
    for (; i < size && data[i] != 0xFF; ++i) {
        format += (data[i] & 0x80) ? static_cast<wchar_t>(data[i] & 0x7F ? data[i] & 0x7F : 1)
                                   : character(data[i]);
    }
    ++i;
    std::vector<std::wstring> texts;
    texts.reserve(size);
    std::vector<vorn::FormatArg> args;
    while (i < size) {
        const uint8_t kind = data[i++];
        if (kind < 0x80) {
            int32_t number = 0;
            for (int b = 0; b < 4 && i < size; ++b) {
                number = static_cast<int32_t>(static_cast<uint32_t>(number) << 8 | data[i++]);
            }
            args.emplace_back(number);
        } else {
            std::wstring text;
            for (size_t n = kind & 0x0F; n > 0 && i < size; --n) {
                text += character(data[i++]);
            }
            texts.push_back(text);
            args.emplace_back(texts.back());
        }
    }
    const std::wstring got = vorn::FormatText(format.c_str(), args.data(), args.size());
    Check(got == Model(format, args));
    return 0;
}
