// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_transport.h"
#include "link_calls.h"
#include "vorn/serio.h"

namespace vorn::test {

// A link over a fake port; the fake stays reachable through `port`.
class LinkTest : public ::testing::Test {
protected:
    LinkTest()
        : m_owned(std::make_unique<CFakeTransport>()), port(*m_owned), link(std::move(m_owned)) {}

    void OpenCom3() { ASSERT_EQ(link.Open(L"COM3"), 0); }

private:
    std::unique_ptr<CFakeTransport> m_owned;

protected:
    CFakeTransport& port;
    CLinkOn link;
};

}  // namespace vorn::test
