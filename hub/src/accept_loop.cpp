// SPDX-License-Identifier: MIT
#include "accept_loop.h"

#include "log.h"

namespace vorn::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::chrono::milliseconds kAcceptPause{250};
}

// A fresh flag for each start: handlers left from an earlier run hold a weak pointer to the old
// one and find it expired.
void CAcceptLoop::Start(std::shared_ptr<Acceptor> acceptor, Admit admit) {
    m_acceptor = std::move(acceptor);
    m_admit = std::move(admit);
    m_running = std::make_shared<bool>(true);
    Accept();
}

// Also run by the destructor, so the flag goes first: a handler that still fires sees it expired
// and returns before touching a member. Without an acceptor, as before any start, only the timer
// is cancelled.
void CAcceptLoop::Stop() {
    m_running.reset();
    m_pause.cancel();
    if (m_acceptor) {
        error_code ignored;
        m_acceptor->cancel(ignored);
        m_acceptor.reset();
    }
}

void CAcceptLoop::Accept() {
    std::weak_ptr<bool> running = m_running;
    m_acceptor->async_accept([this, running](error_code error, tcp::socket socket) {
        // The flag is tested first because a completion already queued can arrive without an error
        // after Stop().
        if (running.expired() || error == asio::error::operation_aborted ||
            error == asio::error::bad_descriptor) {
            return;  // stopped, or the listener closed: nothing more to accept
        }
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == asio::error::no_memory) {
            // Stays set through repeated failed retries, so one shortage is logged once, not every
            // 250 ms.
            if (!m_paused) {
                LogLine(m_who + ": cannot accept: " + error.message() +
                        "; accepting pauses until there is room (raise ulimit -n, or LimitNOFILE)");
            }
            m_paused = true;
            m_pause.expires_after(kAcceptPause);
            m_pause.async_wait([this, running](error_code waited) {
                if (!waited && !running.expired()) {
                    Accept();
                }
            });
            return;
        }
        if (m_paused) {
            LogLine(m_who + ": accepting again");
            m_paused = false;
        }
        if (!error) {
            TuneAccepted(socket);
            m_admit(std::move(socket));
        }
        Accept();
    });
}

}  // namespace vorn::hub
