#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_serial_port.h"
#include "vorn/serio.h"

namespace vorn::test {

// A link over a fake port; the fake stays reachable through `port`.
class LinkTest : public ::testing::Test {
protected:
    LinkTest()
        : m_owned(std::make_unique<CFakeSerialPort>()), port(*m_owned), link(std::move(m_owned)) {}

    void OpenCom3() { ASSERT_EQ(link.Open(L"COM3"), 0); }

    // The message of the exception that `action` raises; fails the test if none.
    template <typename Action>
    CVORNRs232IoError Raised(Action action) {
        try {
            action();
        } catch (CVORNRs232IoError error) {
            return error;
        }
        ADD_FAILURE() << "no CVORNRs232IoError raised";
        return CVORNRs232IoError(0, L"");
    }

private:
    std::unique_ptr<CFakeSerialPort> m_owned;

protected:
    CFakeSerialPort& port;
    CVORNSerio link;
};

inline std::string Narrow(const CString& text) {
    std::string out;
    for (wchar_t c : text.Str()) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace vorn::test
