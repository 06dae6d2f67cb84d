// The platform on POSIX: the user's locale, and the standard streams.
#include <unistd.h>

#include <clocale>
#include <string>

#include "platform.h"

namespace vorn::app {

StartupResult StartPlatform() {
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
    const std::string bytes = ToAnsiBytes(text);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace vorn::app
