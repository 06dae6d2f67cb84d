// SPDX-License-Identifier: MIT
#include "listeners.h"

#include <boost/asio/ip/address.hpp>

namespace vorn::hub {

namespace asio = boost::asio;
using asio::ip::tcp;

// Opens TCP listeners and keeps them across configuration rounds, so that an address both
// configurations use is never closed in between. BeginRound clears the marks, Take reuses or opens
// a listener and marks it, and then either EndRound closes what was not taken or AbandonRound
// closes what was newly opened. The small helpers judge and print addresses and tune accepted
// sockets.
bool IsLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Brackets set an IPv6 address apart from its port, as in "[::1]:8080", the form SplitHostPort
// takes.
std::string AddressText(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
           std::to_string(endpoint.port());
}

void TuneAccepted(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, so small answers are not held back, while keep-alive probes
    // find peers that vanished. A failure is ignored, as the connection works without either.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

std::shared_ptr<Acceptor> CListeners::Take(const std::string& owner, const std::string& host,
                                           const std::string& port, std::string& error) {
    const std::string key = owner + " " + host + " " + port;
    const auto open = m_open.find(key);
    if (open != m_open.end()) {
        open->second.taken = true;
        return open->second.acceptor;
    }
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + port;
    boost::system::error_code failed;
    // make_address looks up no names, so "localhost" is translated by hand and any other name is
    // an error.
    const asio::ip::address address =
        asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, failed);
    if (failed) {
        error = "cannot listen on " + where +
                ": give a numeric address, such as 127.0.0.1:4001 or [::1]:4001";
        return nullptr;
    }
    // The port must already be digits up to 65535, as SplitHostPort ensures; stoul throws on other
    // text and the cast would turn 65536 into 0.
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
    auto acceptor = std::make_shared<Acceptor>(m_loop);
    // Each step runs only if the one before succeeded, so `failed` keeps the first error. A failed
    // acceptor never enters m_open and closes when its last pointer goes.
    acceptor->open(endpoint.protocol(), failed);
    if (!failed) {
        ListenExclusively(*acceptor, failed);
    }
    if (!failed) {
        acceptor->bind(endpoint, failed);
    }
    if (!failed) {
        acceptor->listen(asio::socket_base::max_listen_connections, failed);
    }
    if (failed) {
        error = "cannot listen on " + where + ": " + failed.message() +
                (failed == asio::error::address_in_use
                     ? " (another program listens there: stop it, or give another port)"
                     : failed == boost::system::errc::address_not_available
                           ? " (no address of this computer's)"
                           : "");
        return nullptr;
    }
    // Marked both taken and new: EndRound keeps it, AbandonRound closes it.
    m_open[key] = Entry{acceptor, true, true};
    return acceptor;
}

void CListeners::BeginRound() {
    for (auto& [key, entry] : m_open) {
        entry.taken = false;
        entry.newInRound = false;
    }
}

void CListeners::EndRound() {
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (!it->second.taken) {
            boost::system::error_code ignored;
            // Closed outright, since a face may still share the acceptor. Erasing from the map
            // leaves the other iterators valid, so the loop goes on from the one returned.
            it->second.acceptor->close(ignored);
            it = m_open.erase(it);
        } else {
            ++it;
        }
    }
}

// If 8080 was open and the failed round added 4001, only 4001 is closed. The `taken` marks stay as
// they are until the next BeginRound resets them.
void CListeners::AbandonRound() {
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (it->second.newInRound) {
            boost::system::error_code ignored;
            it->second.acceptor->close(ignored);
            it = m_open.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace vorn::hub
