// SPDX-License-Identifier: MIT
// What the library's own code and its tests may do with a link beyond the
// installed header.
#pragma once

#include <memory>

#include "transport.h"
#include "vorn/serio.h"

namespace vorn {

struct CLinkInternals {
    // Makes `link` run on `transport` from now on, whatever name Open is
    // given: for a test double. The link must be closed.
    static void UseTransport(CVORNSerio& link, std::unique_ptr<CTransport> transport);
    // Leaves the answer the last ask left owed to whoever opens the port
    // next: for a search of the ports, whose time-out says how long a
    // controller may take, and which leaves a silent port at once.
    static void ForgetOwedAnswer(CVORNSerio& link);
};

}  // namespace vorn
