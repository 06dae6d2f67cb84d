// SPDX-License-Identifier: MIT
// What the program has written on a screen it cleared: the first row below
// all of it, so that every way out can leave the cursor there and the
// shell's next lines overwrite none of it.
#pragma once

#include <algorithm>
#include <string>

namespace vorn::app {

class CRowsUsed {
public:
    void Cleared() {
        m_row = 0;
        m_next = 0;
    }
    void CursorAt(int row) {
        if (m_row >= 0) {
            m_row = row;
        }
    }
    void Wrote(const std::wstring& text) {
        if (m_row < 0) {
            return;
        }
        m_row += static_cast<int>(std::count(text.begin(), text.end(), L'\n'));
        const bool lineOpen = !text.empty() && text.back() != L'\n';
        m_next = std::max(m_next, m_row + (lineOpen ? 1 : 0));
    }
    // -1 while the screen is not the program's (it has not cleared it).
    int Next() const { return m_next; }

private:
    int m_row = -1;
    int m_next = -1;
};

}  // namespace vorn::app
