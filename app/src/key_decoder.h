// Splits what a terminal sends into keys: one press of a key is one key,
// whatever bytes the terminal sends for it.
#pragma once

#include <cstddef>

namespace vorn::app {

constexpr unsigned char kEsc = 0x1B;

// The length of the first key in bytes[0, length): an escape sequence (CSI
// or SS3 with its parameters and modifiers), Alt with a key (ESC and that
// key), a multibyte character of the locale, or a single byte. Returns 0
// when the key may go on in bytes that have not come yet; with `final` the
// bytes at hand are all there is, so a lone ESC is the Esc key and a cut
// sequence ends where it was cut. Never looks past `length`.
std::size_t KeyLength(const unsigned char* bytes, std::size_t length, bool final);

}  // namespace vorn::app
