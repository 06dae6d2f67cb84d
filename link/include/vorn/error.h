// SPDX-License-Identifier: MIT
// Error codes of the controller link and the exception its data operations raise.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vorn/codes.h"
#include "vorn/export.h"
#include "vorn/text.h"

namespace vorn {

// The codes of vorn/codes.h: kErrOpenPort (-1001) to kErrQueueFull
// (-1017). kErrLateTail: bytes came after an answer later than the link
// watches for its tail, so answers may be shifted (CVORNSerio::SetTailWait).
// kErrCancelled: CVORNSerio::Cancel ended the call. kErrQueueFull is
// vorn-hub's alone: a controller had too many asks waiting to take another.
enum ErrorCode : int32_t {
    kOk = 0,
#define VORN_CXX_CODE(code, cName, cxxName, text) kErr##cxxName = code,
    VORN_LINK_CODES(VORN_CXX_CODE)
#undef VORN_CXX_CODE
};

// The short English text of a code ("incomplete or no response"); "" for
// 0, nullptr for a code that is none of the link's.
VORN_API const char* ErrorCodeText(int32_t code);

}  // namespace vorn

// What SendCmd and GetResponse throw (Open and Close return their code
// instead). Raised by value and caught by value, as the controller's tools
// always have: a copy holds the code and the whole message. It is a
// std::exception too, so that one nobody catches is not silent: what() is the
// message in the locale's encoding (on Windows: the ANSI code page).
class VORN_API CVORNRs232IoError : public std::exception {
public:
    using CString = vorn::CString;

    CVORNRs232IoError(int32_t code, const CString& message)
        : m_nCode(code), m_strMessage(message), m_what(vorn::ToAnsiBytes(message)) {}

    const char* what() const noexcept override { return m_what.c_str(); }

    int32_t m_nCode;
    CString m_strMessage;

private:
    std::string m_what;
};
