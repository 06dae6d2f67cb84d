// SPDX-License-Identifier: MIT
#include "link_on.h"

#include <utility>

#include "link_internals.h"

vorn_link* VornOpenOn(std::unique_ptr<vorn::CTransport> transport, const char* port,
                      vorn_error* error) {
    // By reference, since std::function needs a copyable callable; VornOpenWith runs it before
    // returning, while `transport` still lives.
    return VornOpenWith(
        [&transport](CVORNSerio& link) {
            vorn::CLinkInternals::UseTransport(link, std::move(transport));
        },
        port, error);
}
