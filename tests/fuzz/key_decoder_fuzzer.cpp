// SPDX-License-Identifier: MIT
// Fuzzes the POSIX console's key decoder: whatever a terminal sends, long
// pastes too, splits into keys of at most kLongestKey and one bytes (Alt and
// a cut sequence) with no byte lost or invented, a key is decided by the bytes at
// hand and never by what may follow, and the decoder never reads past its
// input (libFuzzer's own buffer ends where the input does, and each shorter
// piece is handed over as a copy of exactly its length).
#include <locale.h>

#include <algorithm>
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

constexpr size_t kPrefixesChecked = 16;

// The first key of bytes[0, length), on a copy that ends where the heap
// block ends, so that a read past it is caught. One block for every call:
// a block for each would cost most of the fuzzer's time.
size_t KeyOf(const uint8_t* bytes, size_t length, bool final) {
    static unsigned char* const block = new unsigned char[kPrefixesChecked];
    Check(length <= kPrefixesChecked);
    unsigned char* const copy = block + kPrefixesChecked - length;
    std::copy(bytes, bytes + length, copy);
    const size_t key = KeyLength(copy, length, final);
    Check(key <= length);
    return key;
}

// The runs of one byte in an input, found once: whether the bytes on
// either side of a place, as far as a key and its prefixes reach, are all
// the byte there.
class CRuns {
public:
    CRuns(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Inside(size_t at) {
        while (m_end <= at) {
            m_start = m_end;
            while (m_end < m_size && m_data[m_end] == m_data[m_start]) {
                ++m_end;
            }
        }
        constexpr size_t reach = 2 * (vorn::app::kLongestKey + 1);
        return at - m_start >= reach && m_end - at >= reach;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_start = 0;
    size_t m_end = 0;
};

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
    // The second bit makes the input long, as a paste is: each pair of bytes
    // is a byte and how many units of it stand in a row. A unit is a byte
    // (up to 1 KiB in all); a first byte of 0xA7 asks for units of 4 KiB (up
    // to 2 MiB). A value the fuzzer rarely picks, as it does 0xFF: long
    // inputs cost a thousand short ones.
    const bool expand = (data[0] & 2) != 0;
    const bool huge = data[0] == 0xA7;
    const size_t unit = huge ? 4096 : 1;
    const size_t most = huge ? (2u << 20) : 1024;
    ++data;
    --size;
    std::vector<uint8_t> expanded;
    if (expand) {
        for (size_t i = 0; i + 1 < size && expanded.size() < most; i += 2) {
            expanded.insert(expanded.end(), (size_t{data[i + 1]} + 1) * unit, data[i]);
        }
        data = expanded.data();
        size = expanded.size();
    }

    CRuns runs(data, size);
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
        // (not checked deep inside a run of one byte, where every key is the
        // one before again).
        // An ASCII byte other than ESC is a key of its own, decided at once
        // whatever follows, in both locales.
        const bool plain = data[at] < 0x80 && data[at] != vorn::app::kEsc;
        if (plain) {
            Check(key == 1);
            Check(KeyOf(data + at, 1, false) == 1);
        }
        const size_t prefixes = (plain || runs.Inside(at)) ? 0 : kPrefixesChecked;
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
