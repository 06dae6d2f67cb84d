// SPDX-License-Identifier: MIT
// On Windows an address another program listens on may be taken over by
// a second listener unless the first asks for it alone: SO_EXCLUSIVEADDRUSE,
// so that a second hub on one address fails instead of sharing it.
#include <winsock2.h>

#include "listeners.h"

namespace vorn::hub {

void ListenExclusively(Acceptor& acceptor, boost::system::error_code& error) {
    const BOOL alone = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&alone), sizeof alone) != 0) {
        error.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
    }
}

}  // namespace vorn::hub
