// SPDX-License-Identifier: MIT
// What the C interface does for its own tests beyond vorn/vorn.h.
#pragma once

#include <functional>
#include <memory>

#include "transport.h"
#include "vorn/serio.h"
#include "vorn/vorn.h"

// As vorn_open, with `prepare` (when set) run on the link before it opens.
vorn_link* VornOpenWith(const std::function<void(CVORNSerio&)>& prepare, const char* port,
                        vorn_error* error);

// As vorn_open, on a transport of the caller's (a test double) whatever
// `port` names; in the tests only (link_on.cpp).
vorn_link* VornOpenOn(std::unique_ptr<vorn::CTransport> transport, const char* port,
                      vorn_error* error);
