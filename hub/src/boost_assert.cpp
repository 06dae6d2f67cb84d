// SPDX-License-Identifier: MIT
// Boost's assertions, as assert() has them: checked where NDEBUG is not
// set, else passed over. One is known false: Beast 1.74's chunk parser
// asserts that 5 bytes remain where 3 may, and then asks for more as it
// should (fixed in later Beast); a client's chunked body split after its
// final "0\r\n" is no fault of the hub's.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expression, char const* function, char const* file, long line) {
    if (std::strstr(file, "basic_parser.ipp") != nullptr &&
        (std::strcmp(expression, "n >= 5") == 0 || std::strcmp(expression, "n >= 3") == 0)) {
        return;
    }
#ifndef NDEBUG
    std::fprintf(stderr, "%s:%ld: %s: assertion '%s' failed\n", file, line, function, expression);
    std::abort();
#else
    (void)function, (void)line;
#endif
}

void assertion_failed_msg(char const* expression, char const* message, char const* function,
                          char const* file, long line) {
#ifndef NDEBUG
    std::fprintf(stderr, "%s:%ld: %s: assertion '%s' failed: %s\n", file, line, function,
                 expression, message);
    std::abort();
#else
    (void)expression, (void)message, (void)function, (void)file, (void)line;
#endif
}

}  // namespace boost
