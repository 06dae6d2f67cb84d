// SPDX-License-Identifier: MIT
#include "stream_bytes.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace vorn::app {
namespace {

int g_firstWriteError = 0;

}  // namespace

bool WriteFailed() {
    if (g_firstWriteError == 0) {
        g_firstWriteError = errno != 0 ? errno : EIO;
    }
    return false;
}

bool WriteBytes(std::FILE* stream, const std::string& bytes) {
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
                         std::fflush(stream) == 0;
    return written || WriteFailed();
}

void ReportWriteError(const char* program) {
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(g_firstWriteError));
}

int FirstWriteError() {
    return g_firstWriteError;
}

}  // namespace vorn::app
