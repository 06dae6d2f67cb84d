// SPDX-License-Identifier: MIT
// On POSIX an address is the listener's own unless SO_REUSEPORT is asked
// for, which it never is here. SO_REUSEADDR only lets a restarted hub
// listen again while connections of the one before linger in TIME_WAIT.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "listeners.h"

namespace vorn::hub {

void ListenExclusively(Acceptor& acceptor, boost::system::error_code& error) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

}  // namespace vorn::hub
