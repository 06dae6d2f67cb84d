// SPDX-License-Identifier: MIT
// What the library's own code and its tests may do with a link beyond the
// installed header.
#pragma once

#include <cstddef>
#include <memory>

#include "transport.h"
#include "vorn/export.h"
#include "vorn/serio.h"

namespace vorn {

struct VORN_API CLinkInternals {
    // Makes `link` run on `transport` from now on, whatever name Open is
    // given: for a test double. The link must be closed.
    static void UseTransport(CVORNSerio& link, std::unique_ptr<CTransport> transport);
    // SendCmdBytes and GetResponse as one call: a cancel that comes between
    // the two ends the ask, as one that comes during either does.
    static void Ask(CVORNSerio& link, const char* command, std::size_t length, CString& answer);
    // Wakes the call under way without ending it: its thread runs `handler`
    // (set while no call is under way), then goes on. Safe from any thread
    // and from a signal handler.
    static void Poke(CVORNSerio& link) noexcept;
    static void SetPokeHandler(CVORNSerio& link, CCancel::PokeHandler handler, void* context);
    // For a child process after fork: lets go of the port without touching
    // it, and leaves the link closed.
    static void Abandon(CVORNSerio& link);
    // What Close does first: lets an owed answer come and drops it, unless
    // a cancel ended the ask that left it. A cancel ends the wait (and
    // raises -1016); nothing is owed after it.
    static void SettleBeforeClose(CVORNSerio& link);
};

}  // namespace vorn
