// SPDX-License-Identifier: MIT
// Splits what a terminal sends into keys: one press of a key is one key,
// whatever bytes the terminal sends for it.
#pragma once

#include <cstddef>

namespace vorn::app {

constexpr unsigned char kEsc = 0x1B;
// Longer than any key a terminal sends: an escape sequence that grows past
// it ends there as a key of its own, so that no flood of bytes is kept.
constexpr std::size_t kLongestKey = 32;

// The length of the first key in bytes[0, length): an escape sequence (CSI
// or SS3 with its parameters and modifiers), Alt with a key (ESC and that
// key), a multibyte character of the locale, or a single byte. Returns 0
// when the key may go on in bytes that have not come yet; with `final` the
// bytes at hand are all there is, so a lone ESC is the Esc key and a cut
// sequence ends where it was cut. Never looks past `length`, nor more than
// kLongestKey bytes into it.
std::size_t KeyLength(const unsigned char* bytes, std::size_t length, bool final);

// Whether the key of `length` bytes is an escape sequence cut at
// kLongestKey, whose rest (OverlongRest) is still to come.
bool IsOverlong(const unsigned char* key, std::size_t length);

// How many of bytes[0, length) are the rest of an overlong sequence: its
// parameters and its final byte. `ended` tells whether its end was among them.
std::size_t OverlongRest(const unsigned char* bytes, std::size_t length, bool& ended);

}  // namespace vorn::app
