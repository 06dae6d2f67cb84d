/*
 * Tells whether a stdio stream's descriptor is a terminal, through isatty.
 */
#include <unistd.h>

#include "terminal.h"

namespace vorn::demo {

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

}  // namespace vorn::demo
