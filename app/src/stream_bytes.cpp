// SPDX-License-Identifier: MIT
#include "stream_bytes.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace vorn::app {
namespace {

// 0 until a write fails; number and text are then set together, once.
int g_firstWriteError = 0;
std::string g_firstWriteErrorText;

}  // namespace

bool WriteFailed() {
    // errno is read before strerror, which may change it.
    const int error = errno != 0 ? errno : EIO;
    return WriteFailedBecause(error, std::strerror(error));
}

bool WriteFailedBecause(int error, const std::string& reason) {
    if (g_firstWriteError == 0) {
        // A 0 stored here would read as no failure and let the next one overwrite it.
        g_firstWriteError = error != 0 ? error : EIO;
        g_firstWriteErrorText = reason;
    }
    return false;
}

bool BufferBytes(std::FILE* stream, const std::string& bytes) {
    // WriteFailed() runs only on a short count and supplies the false; empty bytes pass as 0 == 0.
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() || WriteFailed();
}

bool FlushBytes(std::FILE* stream) {
    return std::fflush(stream) == 0 || WriteFailed();
}

bool WriteBytes(std::FILE* stream, const std::string& bytes) {
    // No flush is tried once buffering has failed.
    return BufferBytes(stream, bytes) && FlushBytes(stream);
}

void ReportWriteError(const char* program) {
    std::fprintf(stderr, "%s: write error: %s\n", program, g_firstWriteErrorText.c_str());
}

int FirstWriteError() {
    return g_firstWriteError;
}

}  // namespace vorn::app
