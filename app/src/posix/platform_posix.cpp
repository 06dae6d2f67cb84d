// SPDX-License-Identifier: MIT
// The platform on POSIX: the user's locale, and the standard streams.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <string>

#include "platform.h"
#include "standard_descriptors.h"
#include "stream_bytes.h"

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

bool WriteText(std::FILE* stream, const CString& text) {
    return WriteBytes(stream, ToAnsiBytes(text));
}

void TreatBrokenPipesAsWriteErrors() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vorn::app
