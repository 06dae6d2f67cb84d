// SPDX-License-Identifier: MIT
// Bytes to a standard stream, for both platforms' WriteText: each failure
// is remembered, the first one's number for FirstWriteError().
#pragma once

#include <cstdio>
#include <string>

namespace vorn::app {

// Writes and flushes the bytes; false, with the failure remembered, when
// the stream did not take them all.
bool WriteBytes(std::FILE* stream, const std::string& bytes);

// Remembers a write that failed, with errno as the failing call left it.
bool WriteFailed();

// "PROGRAM: write error: <the first failure's text>" on standard error.
void ReportWriteError(const char* program);

}  // namespace vorn::app
