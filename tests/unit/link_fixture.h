// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_serial_port.h"
#include "link_calls.h"
#include "vorn/serio.h"

namespace vorn::test {

// A link over a fake port; the fake stays reachable through `port`.
class LinkTest : public ::testing::Test {
protected:
    LinkTest()
        : m_owned(std::make_unique<CFakeSerialPort>()), port(*m_owned), link(std::move(m_owned)) {}

    void OpenCom3() { ASSERT_EQ(link.Open(L"COM3"), 0); }

private:
    std::unique_ptr<CFakeSerialPort> m_owned;

protected:
    CFakeSerialPort& port;
    CVORNSerio link;
};

}  // namespace vorn::test
