// SPDX-License-Identifier: MIT
// A console for the demo's tests: every call is recorded, and what is typed
// comes from one string, as from a pipe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "console.h"
#include "link_calls.h"
#include "visible.h"

namespace vorn::test {

class CFakeConsole final : public vorn::app::CConsole {
public:
    explicit CFakeConsole(std::string input) : m_input(std::move(input)) {}

    std::vector<std::string> events;

    void Write(const CString& text) override { events.push_back(Narrow(text)); }
    void SetAttribute(uint16_t attribute) override {
        events.push_back("<attr " + std::to_string(attribute) + ">");
    }
    void SetCursor(int column, int row) override {
        events.push_back("<cursor " + std::to_string(column) + "," + std::to_string(row) + ">");
    }
    void ClearScreen() override { events.push_back("<clear>"); }
    int ReadLineChar() override { return Next(); }
    // In the keys, 0xFE stands for a key that is no character, 0xFF for a
    // request to redraw.
    int ReadKey() override {
        events.push_back("<key>");
        const int key = Next();
        return key == 0xFE ? vorn::app::kOtherKey : key == 0xFF ? vorn::app::kRedrawKey : key;
    }
    CString Displayable(const CString& outsideText) override {
        return vorn::app::Visible(outsideText);
    }

    std::string Rest() const { return m_input.substr(m_position); }

private:
    int Next() {
        return m_position < m_input.size() ? static_cast<unsigned char>(m_input[m_position++])
                                           : vorn::app::kEndOfInput;
    }
    std::string m_input;
    std::size_t m_position = 0;
};

}  // namespace vorn::test
