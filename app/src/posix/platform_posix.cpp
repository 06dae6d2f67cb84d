// SPDX-License-Identifier: MIT
// The platform on POSIX: the user's locale, and the standard streams.
#include <sys/resource.h>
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

size_t DescriptorsToSpare() {
    // The soft limit, less what a program has open besides (its standard
    // streams, a trace, the libraries' own).
    constexpr rlim_t kInUse = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 4096;
    }
    return limit.rlim_cur > kInUse ? static_cast<size_t>(limit.rlim_cur - kInUse) : 0;
}

long ReadStandardInput(char* buffer, unsigned size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

void TreatBrokenPipesAsWriteErrors() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vorn::app
