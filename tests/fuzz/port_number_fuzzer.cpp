// SPDX-License-Identifier: MIT
// Fuzzes the port-number prompt against what scanf("%d") reads: white space
// (empty lines too) skipped, the word COM (the name the operator sees) if it
// stands there, a sign, the digits, a value beyond the 32-bit
// range clamped to it, no number leaving the fallback; and the rest of the
// number's line consumed, nothing after it, as far as the prompt's bound
// goes from the first character that is no white space.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "demo.h"
#include "fake_console.h"

namespace {

using vorn::fuzz::Check;

bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

struct Reading {
    int port;
    std::string rest;  // what is left to read afterwards
};

Reading Model(const std::string& in, int fallback) {
    // White space before the number costs nothing; from its first other
    // character on, the prompt reads at most its bound.
    size_t start = 0;
    while (start < in.size() && Space(in[start])) {
        ++start;
    }
    const size_t limit = start + static_cast<size_t>(vorn::app::kMostPromptBytes);
    const size_t readable = std::min(limit, in.size());
    size_t end = start;
    // "COM7" is 7: as much of the word as stands there, in either case.
    for (const char letter : {'C', 'O', 'M'}) {
        if (end < readable && (in[end] == letter || in[end] == letter + ('a' - 'A'))) {
            ++end;
        } else {
            break;
        }
    }
    const size_t number = end;
    if (end < readable && (in[end] == '+' || in[end] == '-')) {
        ++end;
    }
    const size_t digits = end;
    while (end < readable && Digit(in[end])) {
        ++end;
    }
    Reading reading{fallback, ""};
    if (end > digits) {
        errno = 0;
        const long long value = std::strtoll(in.substr(number, end - number).c_str(), nullptr, 10);
        reading.port = value > INT_MAX   ? INT_MAX
                       : value < INT_MIN ? INT_MIN
                                         : static_cast<int>(value);
    }
    // The character that ended the number is read, then the rest of its
    // line, as far as the bound goes.
    size_t consumed = end;
    if (consumed < readable) {
        const size_t lineEnd = in.find('\n', consumed);
        consumed = lineEnd == std::string::npos || lineEnd >= readable ? readable : lineEnd + 1;
    }
    reading.rest = in.substr(consumed);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const int fallback = 1;
    vorn::test::CFakeConsole console(input);
    const int port = vorn::app::ReadPortNumber(console, fallback);
    const Reading expected = Model(input, fallback);
    Check(port == expected.port);
    Check(console.Rest() == expected.rest);
    return 0;
}
