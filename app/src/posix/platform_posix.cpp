// Start-up on POSIX: the user's locale.
#include <clocale>

#include "platform.h"

namespace vorn::demo {

StartupResult StartPlatform() {
    // Answers and system texts print in the user's language and encoding.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::setlocale(LC_ALL, "C");
    }
    return StartupResult::kOk;
}

}  // namespace vorn::demo
