// SPDX-License-Identifier: MIT
// Accepting on a listener, for any face: each connection tuned (Nagle off,
// keepalive on) and handed on; at the descriptor limit accepting pauses,
// told once, rather than spin on a backlog it cannot take.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "listeners.h"

namespace vorn::hub {

class CAcceptLoop {
public:
    using Admit = std::function<void(boost::asio::ip::tcp::socket)>;
    CAcceptLoop(boost::asio::io_context& loop, std::string who) : m_pause(loop), m_who(std::move(who)) {}
    ~CAcceptLoop() { Stop(); }

    void Start(std::shared_ptr<Acceptor> acceptor, Admit admit);
    // Accepts no more; the listener stays open for whoever takes it next.
    void Stop();

private:
    void Accept();

    boost::asio::steady_timer m_pause;
    const std::string m_who;
    std::shared_ptr<Acceptor> m_acceptor;
    Admit m_admit;
    std::shared_ptr<bool> m_running;
    bool m_paused = false;
};

}  // namespace vorn::hub
