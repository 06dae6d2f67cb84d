// SPDX-License-Identifier: MIT
// The platform on POSIX: the user's locale, and the standard streams.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <string>

#include "platform.h"
#include "standard_descriptors.h"

namespace vorn::app {

StartupResult StartPlatform() {
    KeepStandardDescriptors();
    // Answers and system texts print in the user's language and encoding.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::setlocale(LC_ALL, "C");
    }
    return StartupResult::kOk;
}

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

namespace {
int g_firstWriteError = 0;
}  // namespace

bool WriteText(std::FILE* stream, const CString& text) {
    const std::string bytes = ToAnsiBytes(text);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
                         std::fflush(stream) == 0;
    if (!written && g_firstWriteError == 0) {
        g_firstWriteError = errno != 0 ? errno : EIO;
    }
    return written;
}

int FirstWriteError() {
    return g_firstWriteError;
}

void TreatBrokenPipesAsWriteErrors() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vorn::app
