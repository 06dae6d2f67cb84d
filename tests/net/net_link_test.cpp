// SPDX-License-Identifier: MIT
// The link's network ports against scripted servers on the loopback
// address: each server plays one connection from a script, and the test
// then looks at every byte the link sent it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cancel.h"
#include "descriptors.h"
#include "link_calls.h"
#include "net/rfc2217_transport.h"
#include "net/tcp_transport.h"
#include "telnet.h"
#include "vorn/serio.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tn = vorn::telnet;

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error, and
// appends one at a time, so a zero byte is kept where a C string would end at it.
std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

const std::string kWillComPort = tn::Command(tn::kWill, tn::kComPort);
const std::string kDoComPort = tn::Command(tn::kDo, tn::kComPort);
// The rate goes as four bytes, highest first: 00 01 C2 00 is 65536 + 0xC2 * 256 = 65536 + 49664 =
// 115200. The server answers with the request's code plus 100, so 1 is confirmed by 101, 2 by 102
// and, in the tests below, 12 by 112.
const std::string kBaudRequest = tn::Subnegotiation(tn::kComPort, Bytes({1, 0, 1, 0xC2, 0}));
const std::string kSizeRequest = tn::Subnegotiation(tn::kComPort, Bytes({2, 8}));
const std::string kBaudAnswer = tn::Subnegotiation(tn::kComPort, Bytes({101, 0, 1, 0xC2, 0}));
const std::string kSizeAnswer = tn::Subnegotiation(tn::kComPort, Bytes({102, 8}));
const std::string kPurge = tn::Subnegotiation(tn::kComPort, Bytes({12, 3}));

// One end of a connection as a script plays it; every wait is bounded.
class CPeer {
public:
    // Borrows the descriptor: whoever accepted the connection closes it once the script is done.
    explicit CPeer(int fd) : m_fd(fd) {}
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send to a link that has already closed into a failed assertion; a
        // SIGPIPE would end the whole test program. A failing ASSERT returns from this helper
        // alone, and the script that called it goes on.
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until what came holds `wanted` (or 3 s have passed); true when it does.
    bool ReadUntil(const std::string& wanted) {
        const auto deadline = Clock::now() + 3s;
        // The search starts at m_from, behind the previous match, so asking twice for the same
        // command needs it to arrive twice. Polling in steps of 50 ms keeps the deadline in force
        // on a silent connection.
        while (m_got.find(wanted, m_from) == std::string::npos && Clock::now() < deadline) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                // End of stream or an error. The loop's condition has just found that `wanted` is
                // not in what came so far, and nothing more will come.
                if (n <= 0) {
                    return false;
                }
                m_got.append(buffer, static_cast<size_t>(n));
            }
        }
        const size_t at = m_got.find(wanted, m_from);
        if (at == std::string::npos) {
            return false;
        }
        // Whatever stood before the match is passed over too: later calls will not find it, though
        // it stays in m_got for the test to examine.
        m_from = at + wanted.size();
        return true;
    }
    // The usual start of an RFC 2217 server: agree to the COM port option, answer the settings.
    void AgreeAndSet() {
        // The size request is the last thing waited for, so a baud request sent ahead of it is
        // skipped here without a check. A failed wait returns from this helper, not from the
        // script.
        ASSERT_TRUE(ReadUntil(kWillComPort));
        Send(kDoComPort);
        ASSERT_TRUE(ReadUntil(kSizeRequest));
        Send(kBaudAnswer + kSizeAnswer);
    }
    // Holds what ReadUntil has received. Bytes that the link sends after a script's last ReadUntil
    // are not in it, so a test that looks for them needs another ReadUntil in its script.
    const std::string& Got() const { return m_got; }
    // Reads and drops `count` bytes (for at most `limit`); how many came.
    size_t Drain(size_t count, std::chrono::milliseconds limit) {
        // Counts without storing, so that megabytes do not pile up in m_got. Each read takes up to
        // 64 KB whatever is left of `count`, so the result can exceed `count` if the other end
        // sent more.
        const auto deadline = Clock::now() + limit;
        size_t drained = 0;
        while (drained < count && Clock::now() < deadline) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                char buffer[65536];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                drained += static_cast<size_t>(n);
            }
        }
        return drained;
    }

private:
    int m_fd;
    std::string m_got;
    // Index into m_got just behind the last match.
    size_t m_from = 0;
};

// A server on 127.0.0.1 that accepts one connection and plays `script` on it.
class CScriptedServer {
public:
    explicit CScriptedServer(std::function<void(CPeer&)> script) {
        // The port is left at zero, so the system picks a free one and getsockname reads it back.
        // Listening begins before the thread starts, so a link may connect as soon as the
        // constructor returns: its connection waits in the queue until accepted.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // An ASSERT returns from the function it is in, which a constructor does not allow, so
            // the failure is recorded and construction goes on.
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        m_port = ntohs(address.sin_port);
        // The thread has its own copy of the script, since the parameter is gone when the
        // constructor returns, but it uses this object through `this`, so the object has to stay
        // in place until the thread is joined.
        m_thread = std::thread([this, script] {
            pollfd entry{m_listener, POLLIN, 0};
            // Bounds the wait for a link that does not connect, so that Finish can still join;
            // m_got is then empty.
            if (::poll(&entry, 1, 5000) <= 0) {
                return;
            }
            const int fd = ::accept(m_listener, nullptr, nullptr);
            CPeer peer(fd);
            // The connection is closed as soon as the script returns. That is why many scripts end
            // with a sleep: without it the link could meet a hang-up while the test still expects
            // an open connection.
            script(peer);
            // Written by the thread and read by the test after the join in Finish, which is what
            // makes it visible there without a lock.
            m_got = peer.Got();
            ::close(fd);
        });
    }
    ~CScriptedServer() {
        // Joins before the listener is closed, because the thread may still be polling or
        // accepting on it; destroying a std::thread that is not joined would also end the process.
        Finish();
        ::close(m_listener);
    }
    std::wstring Address(const char* scheme) const {
        const std::string text = std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
        // Widening character by character is enough because the text is plain ASCII.
        return std::wstring(text.begin(), text.end());
    }
    // Waits for the script to end; what the link sent.
    const std::string& Finish() {
        // Makes a second call harmless: a test may call this for the bytes, and the destructor
        // calls it again. The reference returned lives as long as the server object.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_got;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::string m_got;
};

TEST(NetworkLink, RawAnswerInPiecesAfterStaleBytesThePurgeDrops) {
    CScriptedServer server([](CPeer& peer) {
        // A complete frame, from 0x02 to 0x03, so a link that kept it would report "stale" as the
        // answer to its own command.
        peer.Send("\x02stale\x03");
        ASSERT_TRUE(peer.ReadUntil("\x02VR\x03"));
        peer.Send("\x02VORN ");
        // Splits the answer in the middle of its text, so that the link is likely to read a frame
        // without its end and has to keep the first piece until the rest comes.
        std::this_thread::sleep_for(50ms);
        peer.Send("LC-4\x03");
        std::this_thread::sleep_for(200ms);
    });
    CVORNSerio link;
    std::this_thread::sleep_for(100ms);  // the stale answer is there before the command
    ASSERT_EQ(link.Open(server.Address("socket")), 0) << Narrow(link.LastErrorText());
    // The server can send once Open has connected, so this pause gives the stale bytes time to
    // arrive. Were they to come after the command, they would look like its answer.
    std::this_thread::sleep_for(100ms);
    const Exchange exchange = Ask(link, L"VR");
    EXPECT_EQ(exchange.code, 0) << exchange.message;
    EXPECT_EQ(exchange.answer, "VORN LC-4");
    EXPECT_EQ(server.Finish(), "\x02VR\x03");  // the line's bytes and nothing else
}

// An answer that is there is taken at once, and a connection made on the
// loopback gives a tail window of milliseconds: two exchanges with a server
// that answers at once take a small part of the quiet budget.
TEST(NetworkLink, AnswersThatAreThereAreTakenAtOnce) {
    CScriptedServer server([](CPeer& peer) {
        // Each round needs a command of its own, since ReadUntil does not match the same bytes
        // twice; the second answer therefore cannot go out before the second command.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(peer.ReadUntil("\x02VR\x03"));
            peer.Send("\x02VORN\x03");
        }
        std::this_thread::sleep_for(200ms);
    });
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    ASSERT_EQ(link.Open(server.Address("socket")), 0) << Narrow(link.LastErrorText());
    const auto start = Clock::now();
    EXPECT_EQ(Ask(link, L"VR").answer, "VORN");
    EXPECT_EQ(Ask(link, L"VR").answer, "VORN");
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(NetworkLink, AConnectionLostMidAnswerIsAHangUp) {
    CScriptedServer server([](CPeer& peer) {
        ASSERT_TRUE(peer.ReadUntil("\x03"));
        // The frame has no 0x03, and the script's end closes the connection. The link then sees an
        // end of stream, for which the system gives no error number, and has to report it as
        // ECONNRESET itself.
        peer.Send("\x02VO");
    });
    CVORNSerio link;
    ASSERT_EQ(link.Open(server.Address("socket")), 0);
    const Exchange exchange = Ask(link, L"VR");
    EXPECT_EQ(exchange.code, kErrReadRequestFailed) << exchange.message;
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(ECONNRESET));
    EXPECT_NE(exchange.message.find(std::strerror(ECONNRESET)), std::string::npos)
        << exchange.message;
}

TEST(NetworkLink, TelnetEscapesBothWaysAndIgnoresWhatItDoesNotNeed) {
    CScriptedServer server([](CPeer& peer) {
        ASSERT_TRUE(peer.ReadUntil(kWillComPort));
        // Offers and notifications the link has no use for, among the answers it needs.
        peer.Send(tn::Command(tn::kWill, 1) + tn::Command(tn::kDo, 24) + kDoComPort +
                  tn::Subnegotiation(tn::kComPort, Bytes({107, 0x30})));
        ASSERT_TRUE(peer.ReadUntil(kSizeRequest));
        // A subnegotiation of 200 bytes stands between the two confirmations: the link has to pass
        // over all of it and still recognise the size answer behind it.
        peer.Send(kBaudAnswer + tn::Subnegotiation(tn::kComPort, std::string(200, 'x')) +
                  kSizeAnswer);
        // In Telnet a data byte 0xFF is sent twice, so the command X FF travels as 02 58 FF FF 03.
        // The script does not answer the purge, so this also requires that the command follows
        // without that answer.
        ASSERT_TRUE(peer.ReadUntil(kPurge + Bytes({2, 'X', 0xFF, 0xFF, 3})));
        // The answer has a doubled 0xFF and a notification in its middle. The link has to undo the
        // doubling and lift the notification out, which leaves A FF B between the frame bytes.
        peer.Send(Bytes({2, 'A', 0xFF, 0xFF}) +
                  tn::Subnegotiation(tn::kComPort, Bytes({106, 0x60})) + Bytes({'B', 3}));
        std::this_thread::sleep_for(200ms);
    });
    CVORNSerio link;
    ASSERT_EQ(link.Open(server.Address("rfc2217")), 0) << Narrow(link.LastErrorText());
    CString answer;
    link.SendCmd(vorn::FromAnsiBytes("X\xff", 2));
    EXPECT_EQ(link.GetResponse(answer), 0);
    // The literal is in two pieces because B is a hexadecimal digit: written together, it would be
    // read as part of the escape.
    EXPECT_EQ(link.LastAnswerBytes(),
              "A\xff"
              "B");
    const std::string& sent = server.Finish();
    EXPECT_NE(sent.find(tn::Command(tn::kDont, 1)), std::string::npos) << "refuses the echo";
    EXPECT_NE(sent.find(tn::Command(tn::kWont, 24)), std::string::npos)
        << "refuses the terminal type";
    EXPECT_NE(sent.find(tn::Command(tn::kWill, tn::kBinary)), std::string::npos);
    EXPECT_NE(sent.find(kBaudRequest), std::string::npos) << "asks for 115200 baud";
}

TEST(NetworkLink, TelnetDropsWhatTheServerSentBeforeItsPurgeAnswer) {
    CScriptedServer server([](CPeer& peer) {
        peer.AgreeAndSet();
        ASSERT_TRUE(peer.ReadUntil(kPurge));
        // Still in the server's buffer when the purge came: stale.
        peer.Send("\x02stale\x03" + tn::Subnegotiation(tn::kComPort, Bytes({112, 3})));
        ASSERT_TRUE(peer.ReadUntil("\x02VR\x03"));
        peer.Send("\x02VORN\x03");
        std::this_thread::sleep_for(200ms);
    });
    CVORNSerio link;
    ASSERT_EQ(link.Open(server.Address("rfc2217")), 0) << Narrow(link.LastErrorText());
    const Exchange exchange = Ask(link, L"VR");
    EXPECT_EQ(exchange.code, 0) << exchange.message;
    EXPECT_EQ(exchange.answer, "VORN");
    const std::string& sent = server.Finish();
    // A missing purge fails here as well: find would give npos, the largest size_t, which is not
    // less than any position.
    EXPECT_LT(sent.find(kPurge), sent.find("\x02VR\x03")) << "the command waits for the purge";
    EXPECT_NE(sent.find(tn::Subnegotiation(tn::kComPort, Bytes({11, 0}))), std::string::npos)
        << "no modem-state notifications wanted";
}

// A server may confirm each setting in a packet of its own, in either
// order: the link opens once it has both.
TEST(NetworkLink, TelnetSettingsConfirmedOneByOneOpen) {
    for (const bool sizeFirst : {false, true}) {
        SCOPED_TRACE(sizeFirst ? "the size first" : "the rate first");
        CScriptedServer server([sizeFirst](CPeer& peer) {
            ASSERT_TRUE(peer.ReadUntil(kWillComPort));
            peer.Send(kDoComPort);
            ASSERT_TRUE(peer.ReadUntil(kSizeRequest));
            peer.Send(sizeFirst ? kSizeAnswer : kBaudAnswer);
            // Separates the two confirmations in time, so that the link is likely to read the
            // first alone and must remember it while it waits for the other.
            std::this_thread::sleep_for(50ms);
            peer.Send(sizeFirst ? kBaudAnswer : kSizeAnswer);
            ASSERT_TRUE(peer.ReadUntil(kPurge));
            peer.Send(tn::Subnegotiation(tn::kComPort, Bytes({112, 3})));
            ASSERT_TRUE(peer.ReadUntil("\x02VR\x03"));
            peer.Send("\x02VORN\x03");
            std::this_thread::sleep_for(100ms);
        });
        CVORNSerio link;
        ASSERT_EQ(link.Open(server.Address("rfc2217")), 0) << Narrow(link.LastErrorText());
        EXPECT_EQ(Ask(link, L"VR").answer, "VORN");
        server.Finish();
    }
}

TEST(NetworkLink, RequestsOverAndOverGetOneAnswerEach) {
    CScriptedServer server([](CPeer& peer) {
        ASSERT_TRUE(peer.ReadUntil(kWillComPort));
        std::string flood;
        for (int i = 0; i < 200; ++i) {
            // Two kinds of request, 200 times each: one for an option the link agrees to and one
            // for an option it refuses. The COM port agreement comes behind them all, so the link
            // has to work through the flood before it can open.
            flood += tn::Command(tn::kDo, tn::kBinary) + tn::Command(tn::kDo, 24);
        }
        peer.Send(flood + kDoComPort);
        ASSERT_TRUE(peer.ReadUntil(kSizeRequest));
        peer.Send(kBaudAnswer + kSizeAnswer);
        std::this_thread::sleep_for(200ms);
    });
    CVORNSerio link;
    ASSERT_EQ(link.Open(server.Address("rfc2217")), 0) << Narrow(link.LastErrorText());
    link.Close();
    const std::string& sent = server.Finish();
    size_t refusals = 0;
    // Counts each refusal in what the link sent; moving on by one byte is enough to leave the
    // match just counted.
    for (size_t at = sent.find(tn::Command(tn::kWont, 24)); at != std::string::npos;
         at = sent.find(tn::Command(tn::kWont, 24), at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 200u);  // one for each request, and never a request of its own
    // The inner find gives the first WILL BINARY and the outer one starts a byte later, so this
    // allows one at most. The link's state for the option does not change with the later requests,
    // which therefore call for no reply.
    EXPECT_EQ(sent.find(tn::Command(tn::kWill, tn::kBinary),
                        sent.find(tn::Command(tn::kWill, tn::kBinary)) + 1),
              std::string::npos)
        << "the repeated DO BINARY needs no answer";
}

// One way for an open to fail: what the server plays, the link's code and the system error it must
// report, and the span of time the failure may take. A `least` above zero shows that the link
// waited before it gave up, `most` that its wait is bounded.
struct OpenCase {
    const char* name;
    std::function<void(CPeer&)> script;
    int32_t code;
    int systemError;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
    const char* meaning = "";  // what the message says after the system's text
};

const OpenCase kOpenCases[] = {
    {"ComPortRefused",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         peer.Send(tn::Command(tn::kDont, tn::kComPort));
     },
     kErrOpenPort, EPROTONOSUPPORT, 0ms, 1000ms},
    {"NegotiationNeverAnswered",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         // Outlasts the link's own bound of at most 4000 ms, so that the failure comes from its
         // timer; a script that ended sooner would close the connection and give ECONNRESET
         // instead of ETIMEDOUT.
         std::this_thread::sleep_for(4s);
     },
     kErrOpenPort, ETIMEDOUT, 2500ms, 4000ms,
     ": no Telnet answer came, so the server's port may be a raw TCP one, which "
     "socket://127.0.0.1:"},
    // A server that speaks Telnet is no raw TCP one, whatever it left unanswered.
    {"NegotiationBegunThenSilent",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         // The one difference from the case before: a single Telnet command is enough to change
         // the explanation, while the code, the error and the time stay the same.
         peer.Send(tn::Command(tn::kWill, tn::kBinary));
         std::this_thread::sleep_for(4s);
     },
     kErrOpenPort, ETIMEDOUT, 2500ms, 4000ms,
     ": the server began Telnet's negotiation but did not finish it: it may not offer the COM "
     "port option (RFC 2217), or stopped answering"},
    {"SettingsNeverAnswered",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         // With the option agreed the connection counts as made, so the silence that follows is
         // charged to the line settings: another code, and a shorter bound than the negotiation
         // has.
         peer.Send(kDoComPort);
         std::this_thread::sleep_for(2s);
     },
     kErrSetLineSettings, ETIMEDOUT, 800ms, 1800ms},
    {"AnotherBaudRateSet",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         peer.Send(kDoComPort);
         ASSERT_TRUE(peer.ReadUntil(kSizeRequest));
         // Confirms 00 00 25 80, which is 0x25 * 256 + 0x80 = 9472 + 128 = 9600, where 115200 was
         // asked for. An answer of the right kind is not enough: its value has to match.
         peer.Send(tn::Subnegotiation(tn::kComPort, Bytes({101, 0, 0, 0x25, 0x80})) + kSizeAnswer);
         std::this_thread::sleep_for(200ms);
     },
     kErrSetLineSettings, EINVAL, 0ms, 1000ms},
    {"CutOffInTheNegotiation",
     [](CPeer& peer) {
         ASSERT_TRUE(peer.ReadUntil(kWillComPort));
         // Starts a subnegotiation and closes without its end. The link has to notice the hang-up
         // while it is still collecting the block, and not sit out its negotiation time.
         peer.Send(Bytes({tn::kIac, tn::kSb, tn::kComPort}));
     },
     kErrOpenPort, ECONNRESET, 0ms, 1000ms},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in OpenCase's namespace;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const OpenCase& openCase, std::ostream* out) {
    *out << openCase.name;
}

class NetworkOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(NetworkOpenTest, FailsWithTheReasonWithinItsBound) {
    CVORNSerio link;  // a link holds a descriptor of its own for its cancel
    const int before = vorn::test::OpenDescriptors();
    {
        // The inner scope joins the server and closes its descriptors before the count below, so
        // that a difference can come from the link alone.
        CScriptedServer server(GetParam().script);
        const auto start = Clock::now();
        EXPECT_EQ(link.Open(server.Address("rfc2217")), GetParam().code)
            << Narrow(link.LastErrorText());
        const auto took = Clock::now() - start;
        EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(GetParam().systemError))
            << Narrow(link.LastErrorText());
        EXPECT_GE(took, GetParam().least);
        EXPECT_LE(took, GetParam().most);
        EXPECT_FALSE(link.IsOpen());
        const std::string message = Narrow(link.LastErrorText());
        const std::string meaning = GetParam().meaning;
        // The search starts at the line break because the first line, "++ Error -1001: ...", has a
        // colon and a space of its own. Behind the break, a ": " must be there exactly when the
        // case names a meaning.
        EXPECT_EQ(message.find(": ", message.find('\n')) != std::string::npos, !meaning.empty())
            << message;
        // An empty meaning is found in any text, so for those cases the check above is the one
        // that counts.
        EXPECT_NE(message.find(meaning), std::string::npos) << message;
    }
    // The failed open let its connection go, though the link lives on.
    EXPECT_EQ(vorn::test::OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(NetworkLink, NetworkOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener whose queue is full takes no connection: the link gives up
// within its bound and says why.
TEST(NetworkLink, AConnectionNotMadeWithinTheBoundFailsWithTheReason) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    // On Linux a backlog of 0 still lets one finished connection wait. The one made below takes
    // that place and is not accepted, so the link's attempt gets no reply.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&address), size), 0);  // fills the queue
    const std::string name = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    CVORNSerio link;
    const auto start = Clock::now();
    EXPECT_EQ(link.Open(std::wstring(name.begin(), name.end()).c_str()), kErrOpenPort);
    const auto took = Clock::now() - start;
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(ETIMEDOUT)) << Narrow(link.LastErrorText());
    EXPECT_GE(took, 2500ms);
    EXPECT_LE(took, 5000ms);
    ::close(first);
    ::close(listener);
}

TEST(NetworkLink, AnIpv6AddressInBrackets) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    // Machines without IPv6 on the loopback fail at the socket or at the bind; the test is then
    // skipped, since nothing about the link could be learned.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // From here on the test uses EXPECT alone: an ASSERT would leave while the thread is not
    // joined, and its destructor would end the process. The bounded poll lets the join below
    // return even if the link does not connect.
    std::thread server([listener] {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 3000) > 0) {
            const int fd = ::accept(listener, nullptr, nullptr);
            CPeer peer(fd);
            if (peer.ReadUntil("\x02VR\x03")) {
                peer.Send("\x02VORN\x03");
            }
            std::this_thread::sleep_for(200ms);
            ::close(fd);
        }
    });
    const std::string name = "socket://[::1]:" + std::to_string(ntohs(address.sin6_port));
    CVORNSerio link;
    EXPECT_EQ(link.Open(std::wstring(name.begin(), name.end()).c_str()), 0)
        << Narrow(link.LastErrorText());
    const Exchange exchange = Ask(link, L"VR");
    EXPECT_EQ(exchange.answer, "VORN") << exchange.message;
    link.Close();
    server.join();
    ::close(listener);
}

// Each says what is wrong with the address, after the system's text.
TEST(NetworkLink, BadAddressesAreRefusedWithTheirReason) {
    // Taken from the system at run time, because its wording differs between C libraries.
    const std::string invalid = std::strerror(EINVAL);
    const std::string form = "; write HOST:PORT, or [IPv6 address]:PORT";
    const std::string schemes =
        "' is no scheme the link knows: it takes socket://HOST:PORT (raw TCP) and "
        "rfc2217://HOST:PORT (Telnet, RFC 2217)";
    const struct {
        const wchar_t* name;
        std::string text;
    } cases[] = {
        {L"socket://127.0.0.1", invalid + ": the address names no TCP port" + form},
        {L"rfc2217://[::1]", invalid + ": the address names no TCP port" + form},
        {L"socket://127.0.0.1:",
         invalid + ": the address names no TCP port after its colon" + form},
        {L"socket://:4000", invalid + ": the address names no host" + form},
        {L"rfc2217://[::1:4000", invalid + ": the IPv6 address is not closed by ]" + form},
        {L"socket://::1:4000", invalid + ": an IPv6 address goes in brackets" + form},
        {L"socket://127.0.0.1:65536",
         invalid + ": the TCP port is '65536', and must be a number from 1 to 65535"},
        {L"socket://127.0.0.1:0",
         invalid + ": the TCP port is '0', and must be a number from 1 to 65535"},
        {L"socket://127.0.0.1:4000/",
         invalid + ": the TCP port is '4000/', and must be a number from 1 to 65535"},
        {L"tcp://127.0.0.1:4000", invalid + ": 'tcp://" + schemes},
        {L"rfc2271://127.0.0.1:4000", invalid + ": 'rfc2271://" + schemes},
        {L"socket:/127.0.0.1:4000", invalid + ": 'socket:/" + schemes},
        {L"svn+ssh://127.0.0.1:4000", invalid + ": 'svn+ssh://" + schemes},
        {L"x-telnet://127.0.0.1:4000", invalid + ": 'x-telnet://" + schemes},
        {L"a.b://127.0.0.1:4000", invalid + ": 'a.b://" + schemes},
        {L"socket://no-such-host.invalid:4000", ""},  // the resolver's own words
    };
    for (const auto& c : cases) {
        CVORNSerio link;
        EXPECT_EQ(link.Open(c.name), kErrOpenPort);
        // For the resolver's case, whose text is empty, the number is compared with itself, which
        // leaves its value open; the other cases must give EINVAL.
        EXPECT_EQ(link.SystemError(), c.text.empty() ? link.SystemError() : EINVAL);
        const std::string message = Narrow(link.LastErrorText());
        const std::string expected =
            "++ Error -1001: Couldn't open port " + Narrow(CString(c.name)) + "\n" + c.text;
        // Compares the beginning alone, so the message may go on after the expected text, as it
        // does with the resolver's words.
        EXPECT_EQ(message.substr(0, expected.size()), expected);
        EXPECT_EQ(message.find("No translation"), std::string::npos) << message;
    }
}

TEST(NetworkLink, TheTailWindowIsTheLineAndTwiceTheRoundTrip) {
    // The line's share is 200 bit times, rounded down: 200 / 115200 s is 1736 us and 200 / 9600 s
    // is 20833 us. To that come a fixed 2000 us and twice the round trip, so 300 us adds 600.
    EXPECT_EQ(NetworkTailWindowUs(115200, 0), 2000u + 1736u);
    EXPECT_EQ(NetworkTailWindowUs(115200, 300), 2000u + 1736u + 600u);
    EXPECT_EQ(NetworkTailWindowUs(9600, 1000), 2000u + 20833u + 2000u);
    // A round trip of 10 s would add 20 s, but its share stops at 1000000 us.
    EXPECT_EQ(NetworkTailWindowUs(115200, 10000000), 2000u + 1736u + 1000000u);  // stalled
}

// A port's waits: one for line data waits its whole limit on a quiet line
// (Telnet's own bytes are no line data), one that something ends comes
// back with it, and a read given time waits for what comes.
class NetworkPortWaitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkPortWaitTest, WaitsItsLimitForLineDataAndReadsWhatComesMeanwhile) {
    const bool telnet = std::string(GetParam()) == "rfc2217";
    CScriptedServer server([telnet](CPeer& peer) {
        if (telnet) {
            peer.AgreeAndSet();
        }
        // The script's timetable: the NOP at about 100 ms (Telnet only) and "AB" at about 500 ms.
        // The first wait of 250 ms covers the NOP and ends well before "AB"; the second has "AB"
        // come to it.
        std::this_thread::sleep_for(100ms);
        if (telnet) {
            peer.Send(Bytes({tn::kIac, 241}));  // NOP
        }
        std::this_thread::sleep_for(400ms);
        peer.Send("AB");
        ASSERT_TRUE(peer.ReadUntil("go"));
        std::this_thread::sleep_for(100ms);
        peer.Send("CD");
        peer.ReadUntil("end");
    });
    const std::unique_ptr<CTransport> port =
        telnet ? CreateRfc2217Transport() : CreateTcpTransport();
    CCancel cancel;
    port->SetCancel(&cancel);
    const std::wstring address = server.Address(GetParam());
    ASSERT_EQ(port->Open(CString(address.c_str()), {115200, 8, 0}).failedStep,
              OpenOutcome::kOpened);

    auto start = Clock::now();
    uint32_t waitedUs = 0;
    EXPECT_FALSE(port->WaitForInput(250000, waitedUs));
    // Ten milliseconds below the limit of 250, as slack between the clocks; ending at the NOP,
    // after some 100 ms, would still fail.
    EXPECT_GE(Clock::now() - start, 240ms);
    EXPECT_GE(waitedUs, 240000u);

    start = Clock::now();
    EXPECT_TRUE(port->WaitForInput(3000000, waitedUs));
    EXPECT_LT(Clock::now() - start, 2s);
    uint8_t buffer[16] = {};
    // With no time given, the read takes what the wait before it has reported.
    IoOutcome outcome = port->Read(buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), outcome.count), "AB");

    // The server holds "CD" back until 100 ms after this word, so the read below finds nothing at
    // first and has to wait, which its status must show.
    const std::string go = "go";
    port->Write(reinterpret_cast<const uint8_t*>(go.data()), 2, 1000);
    outcome = port->Read(buffer, sizeof buffer, 3000);
    EXPECT_EQ(outcome.status, IoOutcome::kDoneAfterWait);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), outcome.count), "CD");
    // Lets the script's last ReadUntil return at once, where it would otherwise wait until the
    // connection closes or 3 s have passed.
    const std::string end = "end";
    port->Write(reinterpret_cast<const uint8_t*>(end.data()), 3, 1000);
    uint32_t closeError = 0;
    port->Close(closeError);
}

INSTANTIATE_TEST_SUITE_P(NetworkPort, NetworkPortWaitTest, ::testing::Values("socket", "rfc2217"),
                         [](const auto& info) { return std::string(info.param); });

// A write larger than the connection's buffers goes out as the server
// takes it, and one the server does not take ends at its bound with what
// went out.
TEST(NetworkPort, AWriteGoesOutAsTheServerTakesItWithinItsBound) {
    // 16 << 20 is 16777216 bytes, meant to exceed what the two socket buffers hold together, so
    // that the write cannot finish before the server reads.
    const std::string bytes(16 << 20, 'x');
    for (const bool serverReads : {true, false}) {
        SCOPED_TRACE(serverReads ? "a server that reads late" : "a server that never reads");
        size_t drained = 0;
        // Set by the test while the server's thread polls it, hence atomic. `drained` can be a
        // plain value because it is read after Finish has joined. Both are declared ahead of the
        // server, whose destructor joins the thread before they go.
        std::atomic<bool> writeEnded{false};
        CScriptedServer server([&](CPeer& peer) {
            if (serverReads) {
                std::this_thread::sleep_for(300ms);
                drained = peer.Drain(bytes.size(), 10s);
            }
            // Keeps the connection open until the write has returned, for about 10 s at most:
            // closing sooner would end the write with an error and not at its time limit.
            for (int i = 0; i < 1000 && !writeEnded; ++i) {
                std::this_thread::sleep_for(10ms);
            }
        });
        const std::unique_ptr<CTransport> port = CreateTcpTransport();
        CCancel cancel;
        port->SetCancel(&cancel);
        const std::wstring address = server.Address("socket");
        ASSERT_EQ(port->Open(CString(address.c_str()), {115200, 8, 0}).failedStep,
                  OpenOutcome::kOpened);
        const auto start = Clock::now();
        const IoOutcome outcome =
            port->Write(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()), serverReads ? 10000 : 300);
        const auto took = Clock::now() - start;
        writeEnded = true;
        if (serverReads) {
            EXPECT_EQ(outcome.status, IoOutcome::kDoneAfterWait);
            EXPECT_EQ(outcome.count, bytes.size());
            uint32_t closeError = 0;
            port->Close(closeError);
            server.Finish();
            EXPECT_EQ(drained, bytes.size());
        } else {
            EXPECT_EQ(outcome.status, IoOutcome::kTimedOut);
            // The part that went out is what the system's buffers took before they were full: more
            // than nothing, less than the whole.
            EXPECT_GT(outcome.count, 0u);
            EXPECT_LT(outcome.count, bytes.size());
            EXPECT_GE(took, 290ms);
            EXPECT_LT(took, 3s);
        }
    }
}

// A link dropped while connected lets its connection go.
TEST(NetworkLink, ALinkDroppedOpenLeavesNoDescriptor) {
    const int before = vorn::test::OpenDescriptors();
    {
        CScriptedServer server([](CPeer& peer) { peer.ReadUntil("\x03"); });
        {
            // The link goes first, in the inner scope, which ends the script's ReadUntil with an
            // end of stream; then the server is joined and closes its own descriptors, and the
            // count comes last.
            CVORNSerio link;
            ASSERT_EQ(link.Open(server.Address("socket")), 0);
        }
    }
    EXPECT_EQ(vorn::test::OpenDescriptors(), before);
}

// A connection refused leaves nothing open behind it.
TEST(NetworkLink, ARefusedConnectionLeavesNoDescriptor) {
    CVORNSerio link;  // a link holds a descriptor of its own for its cancel
    const int before = vorn::test::OpenDescriptors();
    // Relies on nothing listening on port 1 of the loopback, so that the system refuses the
    // connection at once.
    EXPECT_EQ(link.Open(L"socket://127.0.0.1:1"), kErrOpenPort);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(vorn::test::OpenDescriptors(), before);
}

// Schemes are the same in any case, as in every URL.
TEST(NetworkLink, ASchemeInCapitalsIsTheSame) {
    CScriptedServer server([](CPeer& peer) { peer.ReadUntil("\x03"); });
    std::wstring name = server.Address("socket");
    // Replaces the six letters of "socket" and leaves the rest of the address as it was.
    name.replace(0, 6, L"SoCkEt");
    CVORNSerio link;
    EXPECT_EQ(link.Open(name), 0) << Narrow(link.LastErrorText());
}

}  // namespace
}  // namespace vorn::test
