// SPDX-License-Identifier: MIT
#include "raw_face.h"

#include <array>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "accept_loop.h"
#include "connections.h"
#include "frame_splitter.h"
#include "log.h"
#include "vorn/error.h"

namespace vorn::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Frames read ahead of the one asked: past this, nothing more is read
// until one has been answered, and TCP holds the client back.
constexpr size_t kMostCommandsAhead = 16;
// An ask that found its controller's queue full is offered again after this.
constexpr std::chrono::milliseconds kFullQueueRetry{20};

// One raw connection, run by completion handlers: Read() to Arrived() to Offer(), then the
// controller's reply to Answered(), Write() and Written(). The flags allow one read, one ask and
// one write at a time, so these methods may be called freely and return when there is nothing to
// do. Each pending handler holds a shared_ptr to the client, which keeps it alive until the
// handler has run.
class CRawClient final : public CConnection, public std::enable_shared_from_this<CRawClient> {
public:
    CRawClient(tcp::socket socket, CController& controller, AskerId asker,
               std::chrono::milliseconds idleLimit)
        : m_socket(std::move(socket)),
          m_idle(m_socket.get_executor()),
          m_retry(m_socket.get_executor()),
          m_controller(controller),
          m_asker(asker),
          m_idleLimit(idleLimit) {
        // The peer may be gone already; taking the error code keeps remote_endpoint from throwing.
        error_code ignored;
        const std::string address = AddressText(m_socket.remote_endpoint(ignored));
        m_name = "client " + address;
        m_by = "raw " + address;
    }

    // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
    // the client.
    void Start() {
        Read();
        WatchIdle();
    }

    bool Busy() const override {
        // m_reading is left out on purpose: a quiet client nearly always has a read pending, and
        // counting it would make it look busy forever.
        return m_asking || m_writing || !m_commands.empty() || !m_unsent.empty();
    }

protected:
    void OnClose() override {
        // Tells asks still queued that nobody waits for them any more.
        m_gone->store(true);
        error_code ignored;
        m_socket.close(ignored);
        // The waiting handlers hold the client; cancelled, they run with an error, return, and let
        // go of it.
        m_idle.cancel();
        m_retry.cancel();
        if (m_strayBytes != 0 || m_overlongFrames != 0) {
            LogLine(Who() + "went, having sent " + std::to_string(m_strayBytes) +
                    " bytes outside a frame and " + std::to_string(m_overlongFrames) +
                    " frames too long, all dropped");
        }
    }

private:
    std::string Who() const { return m_controller.Settings().name + ": " + m_name + ": "; }

    void Read() {
        // The limit is checked before a read, not within it: with 15 frames waiting, a read that
        // brings 10 makes 25, and reading then pauses until fewer than 16 are left.
        if (Closed() || m_reading || m_endOfInput || m_commands.size() >= kMostCommandsAhead) {
            return;
        }
        m_reading = true;
        m_socket.async_read_some(asio::buffer(m_buffer),
                                 [self = shared_from_this()](error_code error, size_t length) {
                                     self->Arrived(error, length);
                                 });
    }

    void Arrived(error_code error, size_t length) {
        m_reading = false;
        if (Closed()) {
            return;
        }
        if (error == asio::error::eof) {
            // Its sending side shut down: what it asked is still answered.
            m_endOfInput = true;
            // Closes now if nothing is owed; otherwise Answered() and Written() ask again as the
            // remaining work ends.
            FinishWhenDone();
            return;
        }
        if (error) {
            Close();  // reset: its asks not yet sent are dropped with it
            return;
        }
        Touch();
        const CFrameSplitter::Result frames = m_splitter.Feed(m_buffer.data(), length);
        Tell(frames.strayBytes, frames.overlongFrames);
        m_commands.insert(m_commands.end(), frames.commands.begin(), frames.commands.end());
        Offer();
        // Reads on while an ask is under way, so frames sent in a row are ready when their turn
        // comes.
        Read();
    }

    void Tell(size_t stray, size_t overlong) {
        // Only the first loss of each kind is logged here; the totals follow in OnClose(), so a
        // flood of bad bytes costs few log lines.
        if (stray != 0 && m_strayBytes == 0) {
            LogLine(Who() + "dropped " + std::to_string(stray) +
                    " bytes outside a frame (more are told when it goes)");
        }
        if (overlong != 0 && m_overlongFrames == 0) {
            LogLine(Who() +
                    "dropped a frame longer than a command may be (more are told when it goes)");
        }
        m_strayBytes += stray;
        m_overlongFrames += overlong;
    }

    void Offer() {
        // Called from Arrived(), Answered() and the retry timer; m_asking makes sure a frame is
        // not submitted twice.
        if (Closed() || m_asking || m_commands.empty()) {
            return;
        }
        m_asking = true;
        Ask ask;
        ask.asker = m_asker;
        // A copy: the frame stays at the front until Answered() removes it, so a retry sends the
        // same one and Busy() stays true meanwhile.
        ask.commands = {m_commands.front()};
        ask.face = "raw";
        ask.by = m_by;
        ask.gone = m_gone;
        auto executor = m_socket.get_executor();
        // The ask holds its client until it is answered.
        ask.reply = [self = shared_from_this(), executor](const Outcome& outcome) {
            // Posted to the socket's executor, so Answered() runs among the client's other
            // handlers whichever thread replies. The answer is copied because `outcome` is only a
            // reference.
            asio::post(executor, [self, answer = outcome.Last()] { self->Answered(answer); });
        };
        m_controller.Submit(std::move(ask));
    }

    void Answered(const Answer& answer) {
        m_asking = false;
        if (Closed()) {
            return;
        }
        if (answer.code == kErrOpenPort) {
            // The controller is offline: the client hears so at once, as
            // from a device server whose line is gone, not by its time-out.
            LogLine(Who() + "closed: " + m_controller.Settings().name + " is offline");
            Close();
            return;
        }
        // The frame is still at the front and m_asking is already false, so the timer's Offer()
        // submits it anew.
        if (answer.code == kErrQueueFull) {
            // Its turn comes again shortly; nothing is lost.
            m_retry.expires_after(kFullQueueRetry);
            m_retry.async_wait([self = shared_from_this()](error_code error) {
                if (!error) {
                    self->Offer();
                }
            });
            return;
        }
        m_commands.pop_front();
        // Any other failure sends nothing: the frame is used up and the client gets no bytes for
        // it.
        if (answer.code == 0) {
            m_unsent += '\x02';
            m_unsent += answer.bytes;
            m_unsent += '\x03';
            Write();
        }
        Offer();
        // Removing a frame may have brought the count from 16 to 15, in which case the paused
        // reading starts again here.
        Read();
        FinishWhenDone();
    }

    void Write() {
        if (Closed() || m_writing || m_unsent.empty()) {
            return;
        }
        m_writing = true;
        // The buffer given to async_write must not change until it is done, so answers arriving
        // meanwhile gather in m_unsent, and this swap takes them all in one write.
        m_outgoing.swap(m_unsent);
        asio::async_write(m_socket, asio::buffer(m_outgoing),
                          [self = shared_from_this()](error_code error, size_t) {
                              self->Written(error);
                          });
    }

    void Written(error_code error) {
        m_writing = false;
        // Must come before Write(): its swap would otherwise put the bytes just written back into
        // m_unsent, to be sent again.
        m_outgoing.clear();
        if (Closed()) {
            return;
        }
        if (error) {
            Close();
            return;
        }
        Touch();
        // Sends what gathered during the write just finished.
        Write();
        FinishWhenDone();
    }

    void FinishWhenDone() {
        if (m_endOfInput && !Busy()) {
            error_code ignored;
            // Ends the sending side after the last answer, so the client reads a regular end of
            // stream.
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            Close();
        }
    }

    void WatchIdle() {
        // The timer is not moved on every byte; it works out a new due time when it fires. With a
        // limit of 60 s and bytes last seen at 50 s, it fires at 60 s, finds the client active and
        // waits until 110 s.
        const auto due = LastActive() + m_idleLimit;
        m_idle.expires_at(due);
        m_idle.async_wait([self = shared_from_this()](error_code error) {
            if (error || self->Closed()) {
                return;
            }
            if (!self->Busy() &&
                std::chrono::steady_clock::now() >= self->LastActive() + self->m_idleLimit) {
                LogLine(self->Who() + "closed after " +
                        std::to_string(self->m_idleLimit.count() / 1000) + " s with nothing sent");
                self->Close();
                return;
            }
            if (self->Busy()) {
                // Without this the due time would remain in the past while the client is busy, and
                // the timer would fire again and again at once.
                self->Touch();  // a long ask is no idleness
            }
            self->WatchIdle();
        });
    }

    tcp::socket m_socket;
    asio::steady_timer m_idle;
    asio::steady_timer m_retry;
    CController& m_controller;
    const AskerId m_asker;
    const std::chrono::milliseconds m_idleLimit;
    std::string m_name;
    std::string m_by;  // "raw ADDRESS:PORT", for the record
    // Filled by the one read under way; m_reading keeps a second from overwriting it.
    std::array<char, 4096> m_buffer{};
    CFrameSplitter m_splitter;
    std::deque<std::string> m_commands;  // read, not yet answered; the first is the one asked
    std::string m_unsent;                // answer frames not yet written
    std::string m_outgoing;              // those being written
    bool m_reading = false;
    bool m_asking = false;
    bool m_writing = false;
    // Set once the client has ended its sending side; no read is started after that.
    bool m_endOfInput = false;
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
    size_t m_strayBytes = 0;
    size_t m_overlongFrames = 0;
};

// Serves one controller's raw port on the hub's loop. Listen() comes first, as it sets the
// controller and acceptor that Start() and Admit() use. Each accepted socket becomes a CRawClient
// held in m_connections, and all of them are closed when the controller goes offline or the face
// stops.
class CRawFace final : public CFace {
public:
    CRawFace(FaceContext& context, const ControllerEntry& entry)
        : m_context(context),
          m_entry(entry),
          m_connections(context.options.limits.connections),
          m_accepting(context.loop, entry.settings.name) {}
    ~CRawFace() override { Stop(); }

    bool Listen(std::string& error) override {
        m_controller = m_context.controllers.Find(m_entry.settings.name);
        // Without a configured host only this computer can connect.
        const std::string host = m_entry.listenHost.empty() ? "127.0.0.1" : m_entry.listenHost;
        m_acceptor = m_context.listeners.Take("raw " + m_entry.settings.name, host,
                                              m_entry.listenPort, error);
        if (!m_acceptor) {
            error = m_entry.settings.name + ": " + error;
            return false;
        }
        error_code ignored;
        // The bound address rather than the configured one, so a port chosen by the system shows
        // as it is.
        m_address = AddressText(m_acceptor->local_endpoint(ignored));
        // Its clients go when the controller goes offline.
        std::weak_ptr<bool> alive = m_alive;
        auto executor = m_context.loop.get_executor();
        m_controller->AddStateWatcher([this, alive, executor](const CController& which,
                                                              bool online) {
            // Coming online needs no closing, and neither does a controller that is itself
            // stopping.
            if (online || which.Stopping()) {
                return;
            }
            // The watcher may be called from another thread and may outlive the face, so the work
            // moves to the loop, where `alive` is checked before `this` is used.
            boost::asio::post(executor, [this, alive] {
                if (alive.expired()) {
                    return;
                }
                // Counted before CloseAll(), for the log line.
                const size_t clients = m_connections.Count();
                m_connections.CloseAll();
                if (clients != 0) {
                    LogLine(m_entry.settings.name + ": offline: closed its " +
                            std::to_string(clients) + " raw clients");
                }
            });
        });
        if (!IsLoopbackHost(host)) {
            LogLine("warning: " + m_entry.settings.name + "'s raw port " + m_address +
                    " can be reached from other computers, and has no authentication");
        }
        return true;
    }

    void Start() override {
        m_accepting.Start(m_acceptor, [this](tcp::socket socket) { Admit(std::move(socket)); });
    }

    void Stop() override {
        // Accepting ends first, so no new client can join after the others were closed.
        m_accepting.Stop();
        m_connections.CloseAll();
    }

    std::string Describe() const override {
        return m_entry.settings.name + ": " + m_entry.settings.port + ", raw frames on " +
               m_address;
    }

private:
    void Admit(tcp::socket socket) {
        // Returning destroys `socket`, which closes the connection. m_refusing limits the log to
        // one line until a client finds the controller online again.
        if (m_controller->Offline()) {
            if (!m_refusing) {
                LogLine(m_entry.settings.name + ": refusing raw clients while it is offline");
            }
            m_refusing = true;
            return;
        }
        m_refusing = false;
        if (!m_connections.MakeRoom()) {
            // Unlike m_refusing this count is never set back, so the face logs a full house only
            // once in its life.
            if (m_turnedAway++ == 0) {
                LogLine(m_entry.settings.name + ": turned away a client: " +
                        std::to_string(m_connections.Most()) +
                        " clients are served already, all busy (more are not told)");
            }
            return;
        }
        auto client = std::make_shared<CRawClient>(std::move(socket), *m_controller,
                                                   m_context.controllers.NewAsker(),
                                                   m_context.options.limits.rawIdle);
        // Added before it starts, so CloseAll() reaches it from its first read on.
        m_connections.Add(client);
        client->Start();
    }

    FaceContext& m_context;
    // A copy, so the face does not depend on the caller's entry living on.
    const ControllerEntry m_entry;
    CController* m_controller = nullptr;
    std::shared_ptr<Acceptor> m_acceptor;
    std::string m_address;
    CConnections m_connections;
    CAcceptLoop m_accepting;
    // The only strong reference; the watcher holds a weak one, which expires with the face.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_refusing = false;
    size_t m_turnedAway = 0;
};

}  // namespace

std::unique_ptr<CFace> CreateRawFace(FaceContext& context, const ControllerEntry& entry) {
    return std::make_unique<CRawFace>(context, entry);
}

}  // namespace vorn::hub
