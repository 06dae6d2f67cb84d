// SPDX-License-Identifier: MIT
// Fuzzes the POSIX console's key decoder: whatever a terminal sends, long
// pastes too, splits into keys of at most kLongestKey and one bytes (Alt and
// a cut sequence) with no byte lost or invented, a key is decided by the bytes at
// hand and never by what may follow, and the decoder never reads past its
// input (libFuzzer's own buffer ends where the input does, and each shorter
// piece is handed over as a copy of exactly its length).
#include <locale.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "check.h"
#include "key_decoder.h"

namespace {

using vorn::fuzz::Check;

using vorn::app::KeyLength;

// The first key of bytes[0, length), on a copy of exactly that length.
size_t KeyOf(const uint8_t* bytes, size_t length, bool final) {
    const std::vector<unsigned char> copy(bytes, bytes + length);
    const size_t key = KeyLength(copy.data(), copy.size(), final);
    Check(key <= length);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the locale: multibyte characters are keys of
    // their own in UTF-8, single bytes in the C locale.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    static const locale_t plain = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    Check(utf8 != nullptr && plain != nullptr);
    ::uselocale((data[0] & 1) ? utf8 : plain);
    const bool expand = (data[0] & 2) != 0;
    ++data;
    --size;
    // The second bit makes the input long, as a paste is: each pair of bytes
    // is a byte and how many times 4096 it stands in a row, up to a few MiB.
    std::vector<uint8_t> expanded;
    if (expand) {
        for (size_t i = 0; i + 1 < size && expanded.size() < (2u << 20); i += 2) {
            expanded.insert(expanded.end(), (size_t{data[i + 1]} + 1) * 4096, data[i]);
        }
        data = expanded.data();
        size = expanded.size();
    }

    size_t at = 0;
    size_t total = 0;
    while (at < size) {
        const size_t rest = size - at;
        const size_t key = KeyLength(data + at, rest, true);
        Check(key <= rest);
        // With all the bytes at hand, every key has at least one byte, and
        // no key holds more than the longest a terminal sends.
        Check(key >= 1);
        Check(key <= vorn::app::kLongestKey + 1);
        // A key that the bytes so far decide stays the same with more bytes
        // (checked on the first 64 KiB of a long input: the rest is the
        // same bytes again, and checking each key there is slow).
        const size_t prefixes = (expand && at > 65536) ? 0 : 16;
        for (size_t known = 1; known <= rest && known <= prefixes; ++known) {
            const size_t early = KeyOf(data + at, known, false);
            Check(early == 0 || early == key);
            if (early == 0 && known == rest) {
                Check(KeyOf(data + at, known, true) == key);
            }
        }
        // ESC with a byte after it is never a key of its own: Alt+0 is no 0.
        if (data[at] == vorn::app::kEsc && rest > 1) {
            Check(key >= 2);
        }
        at += key;
        total += key;
    }
    Check(total == size);
    return 0;
}
