#include "key_decoder.h"

#include <cwchar>

namespace vorn::app {
namespace {

bool IsParameterOrIntermediate(unsigned char b) {
    return b >= 0x20 && b <= 0x3F;
}

bool IsFinal(unsigned char b) {
    return b >= 0x40 && b <= 0x7E;
}

// A control sequence after its introducer (ESC [ or ESC O) at `start`:
// parameters and intermediates, then one final byte.
std::size_t SequenceLength(const unsigned char* bytes, std::size_t length, std::size_t start,
                           bool final) {
    for (std::size_t i = start; i < length; ++i) {
        if (IsFinal(bytes[i])) {
            return i + 1;
        }
        if (!IsParameterOrIntermediate(bytes[i])) {
            return i;  // broken off: the sequence ends before the stranger
        }
    }
    return final ? length : 0;
}

std::size_t CharacterLength(const unsigned char* bytes, std::size_t length, bool final) {
    std::mbstate_t state{};
    const std::size_t n = std::mbrlen(reinterpret_cast<const char*>(bytes), length, &state);
    if (n == static_cast<std::size_t>(-2)) {
        return final ? length : 0;
    }
    if (n == static_cast<std::size_t>(-1) || n == 0) {
        return 1;
    }
    return n;
}

}  // namespace

std::size_t KeyLength(const unsigned char* bytes, std::size_t length, bool final) {
    if (length == 0) {
        return 0;
    }
    if (bytes[0] != kEsc) {
        return CharacterLength(bytes, length, final);
    }
    if (length == 1) {
        return final ? 1 : 0;
    }
    switch (bytes[1]) {
        case '[':
            // The Linux console's F1 to F5 are ESC [ [ and a letter.
            if (length > 2 && bytes[2] == '[') {
                return length > 3 ? 4 : (final ? 3 : 0);
            }
            return SequenceLength(bytes, length, 2, final);
        case 'O':
            return SequenceLength(bytes, length, 2, final);
        default: {
            // Alt and a key: ESC, then that key whole.
            const std::size_t rest = KeyLength(bytes + 1, length - 1, final);
            return rest == 0 ? 0 : 1 + rest;
        }
    }
}

}  // namespace vorn::app
