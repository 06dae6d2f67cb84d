// SPDX-License-Identifier: MIT
// An observer of a link that hears nothing but what a test overrides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/trace.h"

namespace vorn::test {

struct CQuietObserver : CLinkObserver {
    void Opened(const CString&) override {}
    void Purged() override {}
    void Written(const uint8_t*, std::size_t) override {}
    void Received(const uint8_t*, std::size_t) override {}
    void NothingWaiting() override {}
    void Closed() override {}
};

}  // namespace vorn::test
