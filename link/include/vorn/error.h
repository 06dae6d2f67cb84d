// SPDX-License-Identifier: MIT
// Error codes of the controller link and the exception its data operations raise.
#pragma once

#include <cstdint>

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
};

}  // namespace vorn

// Raised by value, caught by value: a copy holds the code and the whole message.
class CVORNRs232IoError {
public:
    CVORNRs232IoError(int32_t code, const CString& message)
        : m_nCode(code), m_strMessage(message) {}

    int32_t m_nCode;
    CString m_strMessage;
};
