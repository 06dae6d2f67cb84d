// SPDX-License-Identifier: MIT
// Wide text with value semantics, printf-style formatting and the code-page
// conversions between text and the 8-bit bytes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "vorn/export.h"

namespace vorn {

// One argument of a format: a signed integer or a text.
struct FormatArg {
    bool isText;
    long long number;
    const wchar_t* text;

    template <typename Integer, typename = std::enable_if_t<
                                    (std::is_integral_v<Integer> ||
                                     std::is_enum_v<Integer>)&&!std::is_same_v<Integer, bool>>>
    FormatArg(Integer value) : isText(false), number(AsNumber(value)), text(nullptr) {}
    FormatArg(const wchar_t* value) : isText(true), number(0), text(value ? value : L"") {}
    FormatArg(const std::wstring& value) : isText(true), number(0), text(value.c_str()) {}

private:
    // `%d` takes a signed 32-bit integer, as printf reads it: a 32-bit
    // unsigned value such as 0x80070005 prints as -2147024891.
    template <typename Integer>
    static long long AsNumber(Integer value) {
        if constexpr (sizeof(Integer) <= sizeof(int32_t)) {
            return static_cast<int32_t>(value);
        } else {
            return static_cast<long long>(value);
        }
    }
};

// Formats `format` with `%d` for an integer, `%s` for a text and `%%` for a
// percent sign. The same rules hold on every platform.
VORN_API std::wstring FormatText(const wchar_t* format, const FormatArg* args, std::size_t count);

// The link's text type, in the namespace so that it never meets a CString of
// another library (MFC's, ATL's) in a program that uses both. The link's
// classes name it as their member type CVornio::CString.
class VORN_API CString {
public:
    CString() = default;
    CString(const wchar_t* text) : m_text(text ? text : L"") {}
    CString(std::wstring text) : m_text(std::move(text)) {}

    template <typename... Args>
    void Format(const wchar_t* format, const Args&... args) {
        m_text = Formatted(format, args...).m_text;
    }

    template <typename... Args>
    void AppendFormat(const wchar_t* format, const Args&... args) {
        m_text += Formatted(format, args...).m_text;
    }

    template <typename... Args>
    static CString Formatted(const wchar_t* format, const Args&... args) {
        const FormatArg list[] = {FormatArg(Arg(args))..., FormatArg(0)};
        return CString(FormatText(format, list, sizeof...(Args)));
    }

    CString& operator+=(const CString& other) {
        m_text += other.m_text;
        return *this;
    }
    CString& operator+=(const wchar_t* other) {
        m_text += other;
        return *this;
    }
    friend CString operator+(CString left, const CString& right) { return left += right; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const CString& a, const CString& b) { return a.m_text != b.m_text; }

    void Empty() { m_text.clear(); }
    bool IsEmpty() const { return m_text.empty(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    const wchar_t* GetString() const { return m_text.c_str(); }
    const std::wstring& Str() const { return m_text; }

private:
    static const wchar_t* Arg(const CString& value) { return value.GetString(); }
    template <typename T>
    static const T& Arg(const T& value) {
        return value;
    }

    std::wstring m_text;
};

// Text to bytes in the code page of the current thread (on POSIX: the
// multibyte encoding of the locale). A character that has no byte form
// becomes '?'.
VORN_API std::string ToAnsiBytes(const CString& text);

// Bytes in the code page of the current thread to text. A byte sequence that
// cannot be decoded becomes U+FFFD; nothing is dropped.
VORN_API CString FromAnsiBytes(const char* bytes, std::size_t length);

}  // namespace vorn
