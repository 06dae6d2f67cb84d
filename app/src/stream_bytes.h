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

// Hands the bytes to the stream's buffer, for a flush (FlushBytes) later;
// false, with the failure remembered, when it did not take them all.
bool BufferBytes(std::FILE* stream, const std::string& bytes);
bool FlushBytes(std::FILE* stream);

// Remembers a write that failed, with errno as the failing call left it;
// always false.
bool WriteFailed();
// The same for a failure the system numbers and describes its own way (a
// Windows console's).
bool WriteFailedBecause(int error, const std::string& reason);

// "PROGRAM: write error: <the first failure's text>" on standard error.
void ReportWriteError(const char* program);

}  // namespace vorn::app
