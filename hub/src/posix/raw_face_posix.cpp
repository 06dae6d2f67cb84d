// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "frame_splitter.h"
#include "raw_face.h"

namespace vorn::hub {
namespace {

// The most clients one raw port serves at once; more are closed at once.
constexpr size_t kMostClients = 256;
// A frame waiting for room in a full queue is offered again this often.
constexpr int kFullQueueRetryMs = 20;

// Both parts are asked for as numbers, so no name lookup can hold up the serving thread. If the
// call fails, the "?" marks remain.
std::string PeerName(const sockaddr_storage& address) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                  port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
}

// One connection's state. Only the serving thread touches it, so it needs no lock; `gone` alone is
// shared, with the asks made for this client.
struct Client {
    int fd = -1;
    // Replies find their client by this number, not by pointer, so one that comes after the client
    // was erased matches nobody.
    AskerId asker = 0;
    std::string name;
    CFrameSplitter splitter;
    std::deque<std::string> commands;  // read, not yet asked
    // With one ask out at a time, answers go back in the order of the frames.
    bool asking = false;               // an ask of its is queued or under way
    std::string unsent;                // an answer frame the socket has not taken yet
    // Held jointly with each ask, so the flag can still be read after the Client is erased.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // What was dropped of its bytes: the first time is told at once, the
    // rest when it goes, so that a flood cannot flood the log.
    size_t strayBytes = 0;
    size_t overlongFrames = 0;
};

// One thread serves the listener and its clients with poll(). Frames read become asks to the
// controller; their replies are queued under a mutex, and an eventfd wakes the thread to send
// them. Listen() must have succeeded before Start(), as the thread uses both descriptors it makes.
class CPosixRawFace final : public CRawFace {
public:
    explicit CPosixRawFace(CController& controller) : m_controller(controller) {}
    ~CPosixRawFace() override {
        // The thread polls both descriptors, so it has to be joined before they are closed.
        Stop();
        if (m_listener >= 0) {
            ::close(m_listener);
        }
        if (m_wake >= 0) {
            ::close(m_wake);
        }
    }

    bool Listen(const std::string& host, const std::string& port, std::string& error) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot listen on " + host + ":" + port + ": " + ::gai_strerror(rc) +
                    " (give a numeric address, such as 127.0.0.1:4001)";
            return false;
        }
        m_listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A failed socket() is caught here too: -1 ends the chain before bind, and errno still
        // tells of the step that failed.
        const bool bound = m_listener >= 0 &&
                           ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0 &&
                           ::listen(m_listener, 16) == 0;
        // Saved before freeaddrinfo, which might change errno.
        const int failure = errno;
        ::freeaddrinfo(found);
        if (!bound) {
            error = "cannot listen on " + host + ":" + port + ": " + std::strerror(failure);
            return false;
        }
        // Read back from the socket rather than taken from the arguments: for port 0 the system
        // picks the port, and Address() then tells the real one.
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_address = PeerName(address);
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wake < 0) {
            error = std::string("cannot make the raw port's wake: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string Address() const override { return m_address; }

    void Start() override {
        m_thread = std::thread([this] { Serve(); });
    }

    void Stop() override {
        // Not joinable means never started or already joined, so a second call, such as the
        // destructor's, does nothing.
        if (!m_thread.joinable()) {
            return;
        }
        // Set before the wake. The other way round, the thread could consume the wake, still see
        // false, and sleep in poll() with nothing left to rouse it.
        m_stopping = true;
        Wake();
        m_thread.join();
    }

private:
    void Wake() {
        // An eventfd takes exactly eight bytes. A failed write for a full counter does no harm,
        // since the descriptor is then readable anyway.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }

    void Serve() {
        while (!m_stopping) {
            // Built anew each round: entry 0 is the listener, entry 1 the wake, and client k,
            // counted from 0, has entry k + 2.
            std::vector<pollfd> entries{{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
            bool waitingForRoom = false;
            for (Client& client : m_clients) {
                // Zero means neither reading nor writing: the client waits for its answer, and its
                // further bytes stay in the kernel until TCP holds it back. poll() still reports
                // errors and hang-ups.
                short events = 0;
                if (!client.unsent.empty()) {
                    events |= POLLOUT;
                } else if (!client.asking && client.commands.empty()) {
                    events |= POLLIN;  // nothing of its is waiting: read on
                }
                // No descriptor tells when the controller's queue has room, so while a frame waits
                // without an ask, poll() returns after 20 ms; otherwise it sleeps until something
                // happens.
                waitingForRoom = waitingForRoom || (!client.asking && !client.commands.empty());
                entries.push_back({client.fd, events, 0});
            }
            ::poll(entries.data(), entries.size(), waitingForRoom ? kFullQueueRetryMs : -1);
            if ((entries[1].revents & POLLIN) != 0) {
                // Reading sets the counter back to 0, however many wakes came; left unread, poll()
                // would return at once forever. It is done before TakeReplies(), so a reply queued
                // later leaves a fresh wake.
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
            }
            TakeReplies();
            size_t i = 2;
            // `i` advances in step with the list whether a client is kept or erased, so each gets
            // its own poll result.
            for (auto it = m_clients.begin(); it != m_clients.end(); ++i) {
                const short happened = i < entries.size() ? entries[i].revents : 0;
                if (!Serve(*it, happened)) {
                    Drop(*it);
                    it = m_clients.erase(it);
                } else {
                    ++it;
                }
            }
            // Admitted only after the loop above, because a new client has no entry in this
            // round's poll results.
            if ((entries[0].revents & POLLIN) != 0) {
                Admit();
            }
        }
        for (Client& client : m_clients) {
            Drop(client);
        }
        m_clients.clear();
    }

    // False when the client is to go.
    bool Serve(Client& client, short happened) {
        if ((happened & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        // A hang-up is read as well, since recv() then yields the remaining bytes, or the end or
        // error that lets the client go.
        if ((happened & POLLIN) != 0 || ((happened & POLLHUP) != 0 && client.unsent.empty())) {
            char buffer[4096];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            // 0 is the end of the stream. EAGAIN and EINTR only mean that nothing came this time.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            if (n > 0) {
                const CFrameSplitter::Result frames =
                    client.splitter.Feed(buffer, static_cast<size_t>(n));
                Tell(client, frames.strayBytes, frames.overlongFrames);
                // One read may complete several frames; they wait here and are asked singly from
                // the front.
                client.commands.insert(client.commands.end(), frames.commands.begin(),
                                       frames.commands.end());
            }
        }
        if (!client.unsent.empty() && (happened & POLLOUT) != 0) {
            const ssize_t n =
                ::send(client.fd, client.unsent.data(), client.unsent.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            // The socket may take only part: of 100 bytes with 60 sent, 40 stay and POLLOUT is
            // asked for again.
            if (n > 0) {
                client.unsent.erase(0, static_cast<size_t>(n));
            }
        }
        // Reached after a complete send, after a new frame, and on each 20 ms round while the
        // queue is full.
        if (!client.asking && client.unsent.empty() && !client.commands.empty()) {
            Offer(client);
        }
        return true;
    }

    void Offer(Client& client) {
        Ask ask;
        ask.asker = client.asker;
        ask.command = client.commands.front();
        ask.gone = client.gone;
        const AskerId asker = client.asker;
        // Touches only the locked queue and the wake, never a Client, so it may run on another
        // thread. It does hold `this`, so the face must outlive the reply.
        ask.reply = [this, asker](const Answer& answer) {
            {
                const std::lock_guard<std::mutex> lock(m_repliesMutex);
                m_replies.emplace_back(asker, answer);
            }
            Wake();
        };
        client.asking = true;
        if (!m_controller.Submit(std::move(ask))) {
            client.asking = false;  // the queue is full: offered again soon, read no more
            return;
        }
        // Removed only once accepted: a refused frame keeps its place at the front and is the next
        // one offered.
        client.commands.pop_front();
    }

    void TakeReplies() {
        // Swapped out so that the lock is held briefly and is free again when Offer() submits
        // below, where a reply given at once would need it.
        std::deque<std::pair<AskerId, Answer>> replies;
        {
            const std::lock_guard<std::mutex> lock(m_repliesMutex);
            replies.swap(m_replies);
        }
        for (auto& [asker, answer] : replies) {
            for (Client& client : m_clients) {
                if (client.asker != asker) {
                    continue;
                }
                client.asking = false;
                if (answer.code == 0) {
                    // Only a success is sent, framed: "OK" goes out as 02 4F 4B 03. After any
                    // other code the client receives nothing for that frame.
                    client.unsent += '\x02' + answer.bytes + '\x03';
                }
                // True after a failed ask, which leaves nothing to send. After a success the next
                // frame waits until the answer is out.
                if (client.unsent.empty() && !client.commands.empty()) {
                    Offer(client);
                }
            }
        }
    }

    void Admit() {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        // Takes one connection a round; others keep the listener readable, so the next poll()
        // returns at once for them.
        const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Accepted first and then closed: left in the backlog, the connection would keep poll()
        // returning without end.
        if (m_clients.size() >= kMostClients) {
            LogLine(m_controller.Settings().name + ": turned away " + PeerName(address) + ": " +
                    std::to_string(kMostClients) + " clients are served already");
            ::close(fd);
            return;
        }
        // Answers are small, and Nagle's algorithm could hold them back.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Client client;
        client.fd = fd;
        // Counts up from 1 and is not handed on when a client goes, so a late reply cannot reach a
        // newer client.
        client.asker = ++m_lastAsker;
        client.name = "client " + PeerName(address);
        m_clients.push_back(std::move(client));
    }

    // With 5 stray bytes and later 7, the log gets a line about 5 now and one about 12 from
    // Drop().
    void Tell(Client& client, size_t stray, size_t overlong) {
        const std::string who = m_controller.Settings().name + ": " + client.name + ": ";
        if (stray != 0 && client.strayBytes == 0) {
            LogLine(who + "dropped " + std::to_string(stray) +
                    " bytes outside a frame (more are told when it goes)");
        }
        if (overlong != 0 && client.overlongFrames == 0) {
            LogLine(who +
                    "dropped a frame longer than a command may be (more are told when it "
                    "goes)");
        }
        client.strayBytes += stray;
        client.overlongFrames += overlong;
    }

    // Leaves the list alone: the caller erases the entry afterwards. The flag goes up first, so
    // asks still queued can be seen to have lost their client.
    void Drop(Client& client) {
        client.gone->store(true);
        ::close(client.fd);
        if (client.strayBytes != 0 || client.overlongFrames != 0) {
            LogLine(m_controller.Settings().name + ": " + client.name + " went, having sent " +
                    std::to_string(client.strayBytes) + " bytes outside a frame and " +
                    std::to_string(client.overlongFrames) + " frames too long, all dropped");
        }
    }

    CController& m_controller;
    int m_listener = -1;
    int m_wake = -1;
    std::string m_address;
    std::thread m_thread;
    // Set by the thread that calls Stop(), read by the serving thread.
    std::atomic<bool> m_stopping{false};
    std::list<Client> m_clients;
    AskerId m_lastAsker = 0;
    // Guards m_replies, which reply callbacks fill and the serving thread empties.
    std::mutex m_repliesMutex;
    std::deque<std::pair<AskerId, Answer>> m_replies;
};

}  // namespace

std::unique_ptr<CRawFace> CreateRawFace(CController& controller) {
    return std::make_unique<CPosixRawFace>(controller);
}

}  // namespace vorn::hub
