// SPDX-License-Identifier: MIT
// Error codes of the controller link and the exception its data operations raise.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vorn/export.h"
#include "vorn/text.h"

namespace vorn {

enum ErrorCode : int32_t {
    kOk = 0,
    kErrOpenPort = -1001,
    kErrSetTimeouts = -1002,
    kErrSetLineSettings = -1003,
    kErrGetLineSettings = -1004,
    kErrClosePort = -1005,
    kErrWriteTimeout = -1006,
    kErrWriteFailed = -1007,
    kErrNotOpen = -1008,
    kErrReadTimeout = -1009,
    kErrCommandTooLong = -1010,
    kErrReadFailed = -1011,
    kErrReadRequestFailed = -1012,
    kErrFrameByteInCommand = -1013,
    kErrNoResponse = -1014,
    // Bytes came after an answer later than the link watches for its tail:
    // answers may be shifted (CVORNSerio::SetTailWait).
    kErrLateTail = -1015,
    // CVORNSerio::Cancel ended the call.
    kErrCancelled = -1016,
};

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
