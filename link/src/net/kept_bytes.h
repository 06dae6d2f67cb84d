// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorn {

// Bytes taken from a connection and not yet read. They are read from the
// front a little at a time, so what is read is passed over rather than
// erased: the rest moves along only once it is no larger than what lies
// read before it, and a full store read in small pieces costs each byte
// one copy, not one for every piece read before it.
class CKeptBytes {
public:
    size_t Size() const { return m_bytes.size() - m_start; }
    bool Empty() const { return m_start == m_bytes.size(); }
    void Clear() {
        m_bytes.clear();
        m_start = 0;
    }

    // Where more is appended.
    std::string& End() {
        if (m_start != 0 && m_start >= Size()) {
            m_bytes.erase(0, m_start);
            m_start = 0;
        }
        return m_bytes;
    }
    void Append(const uint8_t* bytes, size_t count) {
        End().append(reinterpret_cast<const char*>(bytes), count);
    }

    // Moves at most `length` bytes from the front into `buffer`; the count.
    uint32_t HandOver(uint8_t* buffer, uint32_t length) {
        const size_t count = std::min<size_t>(length, Size());
        std::memcpy(buffer, m_bytes.data() + m_start, count);
        m_start += count;
        if (Empty()) {
            Clear();
        }
        return static_cast<uint32_t>(count);
    }

private:
    std::string m_bytes;
    size_t m_start = 0;  // the bytes before it have been read
};

}  // namespace vorn
