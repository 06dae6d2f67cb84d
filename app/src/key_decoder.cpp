// SPDX-License-Identifier: MIT
#include "key_decoder.h"

#include <algorithm>
#include <climits>
#include <cwchar>

namespace vorn::app {
namespace {

bool IsParameterOrIntermediate(unsigned char b) {
    return b >= 0x20 && b <= 0x3F;
}

bool IsFinal(unsigned char b) {
    return b >= 0x40 && b <= 0x7E;
}

bool IsIntroducer(unsigned char b) {
    return b == '[' || b == 'O';
}

// An escape sequence: ESC, its introducer ([ or O), parameters and
// intermediates, then one final byte.
std::size_t SequenceLength(const unsigned char* bytes, std::size_t length, bool final) {
    // The Linux console's F1 to F5 are ESC [ [ and a letter.
    if (bytes[1] == '[' && length > 2 && bytes[2] == '[') {
        return length > 3 ? 4 : (final ? 3 : 0);
    }
    const std::size_t end = std::min(length, kLongestKey);
    for (std::size_t i = 2; i < end; ++i) {
        if (IsFinal(bytes[i])) {
            return i + 1;
        }
        if (!IsParameterOrIntermediate(bytes[i])) {
            return i;  // broken off: the sequence ends before the stranger
        }
    }
    if (end == kLongestKey) {
        return kLongestKey;
    }
    return final ? length : 0;
}

std::size_t CharacterLength(const unsigned char* bytes, std::size_t length, bool final) {
    std::mbstate_t state{};
    const std::size_t n = std::mbrlen(reinterpret_cast<const char*>(bytes),
                                      std::min<std::size_t>(length, MB_LEN_MAX), &state);
    if (n == static_cast<std::size_t>(-2)) {
        return final ? length : 0;
    }
    if (n == static_cast<std::size_t>(-1) || n == 0) {
        return 1;
    }
    return n;
}

// A key that has no Alt in front: a character, Esc, or an escape sequence.
std::size_t KeyWithoutAlt(const unsigned char* bytes, std::size_t length, bool final) {
    if (bytes[0] != kEsc) {
        return CharacterLength(bytes, length, final);
    }
    if (length == 1) {
        return final ? 1 : 0;
    }
    return IsIntroducer(bytes[1]) ? SequenceLength(bytes, length, final) : 1;
}

}  // namespace

std::size_t KeyLength(const unsigned char* bytes, std::size_t length, bool final) {
    if (length == 0) {
        return 0;
    }
    if (bytes[0] != kEsc || length == 1 || IsIntroducer(bytes[1])) {
        return KeyWithoutAlt(bytes, length, final);
    }
    // Alt and a key: ESC, then that key whole. Alt comes once: after ESC ESC
    // whatever is no sequence is a key of its own.
    const std::size_t key = KeyWithoutAlt(bytes + 1, length - 1, final);
    return key == 0 ? 0 : 1 + key;
}

bool IsOverlong(const unsigned char* key, std::size_t length) {
    // Alt and an overlong sequence are one byte longer.
    return length >= kLongestKey && IsParameterOrIntermediate(key[length - 1]);
}

std::size_t OverlongRest(const unsigned char* bytes, std::size_t length, bool& ended) {
    for (std::size_t i = 0; i < length; ++i) {
        if (!IsParameterOrIntermediate(bytes[i])) {
            ended = true;
            return IsFinal(bytes[i]) ? i + 1 : i;
        }
    }
    ended = false;
    return length;
}

}  // namespace vorn::app
