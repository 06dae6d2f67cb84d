// SPDX-License-Identifier: MIT
// The hub's listening sockets, kept apart from the faces that accept on
// them, so that a configuration read again keeps every address it still
// names open, with the connections waiting in its backlog.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vorn::hub {

using Acceptor = boost::asio::ip::tcp::acceptor;

class CListeners {
public:
    explicit CListeners(boost::asio::io_context& loop) : m_loop(loop) {}

    // A socket listening on HOST:PORT for `owner` (a face's name), the one
    // open already for the same owner and address where there is one (PORT
    // 0: any free one). Listens exclusively: a second program on the
    // address is refused. nullptr, with the reason, when the address cannot be had.
    std::shared_ptr<Acceptor> Take(const std::string& owner, const std::string& host,
                                   const std::string& port, std::string& error);

    // A round is one configuration: what it took stays, what it did not is
    // closed at its end; a round given up closes what it opened itself.
    void BeginRound();
    void EndRound();
    void AbandonRound();

private:
    struct Entry {
        std::shared_ptr<Acceptor> acceptor;
        bool taken = false;     // by the round under way
        bool newInRound = false;
    };
    boost::asio::io_context& m_loop;
    std::map<std::string, Entry> m_open;  // by "owner host port"
};

// Sets the platform's exclusive use of an address on an acceptor not yet bound.
void ListenExclusively(Acceptor& acceptor, boost::system::error_code& error);
// Where an accepted connection is to have its keepalive probes, Nagle off.
void TuneAccepted(boost::asio::ip::tcp::socket& socket);
// Whether a listen address is this computer's alone: 127.0.0.1, ::1, localhost.
bool IsLoopbackHost(const std::string& host);
// "127.0.0.1:4001", "[::1]:8080".
std::string AddressText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vorn::hub
