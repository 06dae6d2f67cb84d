// SPDX-License-Identifier: MIT
// The few socket calls the network ports are made of, on the loopback
// address: what each returns when ready, quiet, closed, refused, cancelled
// and poked, and that every wait keeps its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cancel.h"
#include "net/socket.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The steady clock never steps back or jumps with the system's time, so the bounds checked below
// hold. The result keeps fractions: 54.9 ms fails a check for at least 55.
double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 and a free port.
class CListener {
public:
    // A constructor has no result to return, so a failure is recorded with ADD_FAILURE and the
    // test goes on with an empty port.
    explicit CListener(int backlog = 4) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0 from the initializer, which makes bind pick a free one; getsockname
        // then writes the chosen port over this address.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The chain stops at the first call that fails, so errno below still belongs to it.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no listener on the loopback address: " << std::strerror(errno);
            return;
        }
        m_port = std::to_string(ntohs(address.sin_port));
    }
    ~CListener() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    const std::string& Port() const { return m_port; }
    // Blocks until a connection is queued, so it is called once the near end has connected. The
    // caller owns the descriptor.
    int Accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    std::string m_port;
};

// Returns a value, so it can't use the ASSERT macros, which need a void function. An empty result
// is reported and replaced by a default endpoint.
net::Endpoint LoopbackEndpoint(const std::string& port) {
    uint32_t error = 0;
    const std::vector<net::Endpoint> found = net::Resolve("127.0.0.1", port, error);
    EXPECT_EQ(found.size(), 1u) << "resolver error " << error;
    return found.empty() ? net::Endpoint{} : found.front();
}

// A connection made through the calls under test, with its accepted far end.
struct Connection {
    // Both ends start at "none", so the destructor closes just what was opened, even when
    // ConnectTo gave up halfway.
    net::SocketHandle near = net::kNoSocket;
    int far = -1;
    ~Connection() {
        if (near != net::kNoSocket) {
            net::Close(near);
        }
        if (far >= 0) {
            ::close(far);
        }
    }
};

// A fatal failure in here returns from this helper alone. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, or the test would run on with half a connection.
void ConnectTo(const CListener& listener, Connection& connection) {
    uint32_t error = 0;
    connection.near = net::StartConnect(LoopbackEndpoint(listener.Port()), error);
    ASSERT_NE(connection.near, net::kNoSocket) << std::strerror(static_cast<int>(error));
    // Bounds are in microseconds, so this one is 2 s. The result is 1 when connected, 0 when the
    // bound ran out and -1 on failure.
    ASSERT_EQ(net::FinishConnect(connection.near, 2000000, error), 1)
        << std::strerror(static_cast<int>(error));
    connection.far = listener.Accept();
    ASSERT_GE(connection.far, 0);
}

TEST(Socket, AConnectionIsMadeWithCommandsSentAtOnce) {
    CListener listener;
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(listener, connection));
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(
        ::getsockopt(static_cast<int>(connection.near), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size),
        0);
    EXPECT_NE(noDelay, 0) << "small commands wait for Nagle's timer";
}

// What a wait and a transfer return as the far end sends, stays quiet and
// goes; quiet waits last their bound and no longer.
TEST(Socket, WaitsAndTransfersTellReadyQuietAndClosed) {
    CListener listener;
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(listener, connection));
    uint32_t error = 0;
    uint8_t buffer[16] = {};

    EXPECT_EQ(net::Wait(connection.near, net::kWritable, 1000000, error), net::kWritable);
    // Both are asked for, but the far end has sent nothing, so only writable may come back.
    EXPECT_EQ(net::Wait(connection.near, net::kReadable | net::kWritable, 1000000, error),
              net::kWritable);
    const auto start = Clock::now();
    EXPECT_EQ(net::Wait(connection.near, net::kReadable, 60000, error), 0);
    // The bound is 60 ms: 5 ms are allowed for an early wake, and the wide upper limit is for a
    // busy machine.
    EXPECT_GE(MsSince(start), 55);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(net::Receive(connection.near, buffer, sizeof buffer, error), 0)
        << "nothing there is 0, not a failure";

    const uint8_t command[] = {'V', 'R'};
    EXPECT_EQ(net::Send(connection.near, command, sizeof command, error), 2);
    char got[2] = {};
    // MSG_WAITALL holds the read until both bytes are in, so a command arriving in two pieces
    // still passes.
    ASSERT_EQ(::recv(connection.far, got, sizeof got, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "VR");

    ASSERT_EQ(::send(connection.far, "abc", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(net::Wait(connection.near, net::kReadable, 1000000, error), net::kReadable);
    EXPECT_EQ(net::Receive(connection.near, buffer, sizeof buffer, error), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");

    ::close(connection.far);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    connection.far = -1;
    EXPECT_NE(net::Wait(connection.near, net::kReadable, 1000000, error) & net::kReadable, 0)
        << "a closed connection wakes a read, which tells it";
    // Cleared so that the number checked next comes from this Receive. As 0 already means quiet,
    // the far end's close has to show as -1.
    error = 0;
    EXPECT_EQ(net::Receive(connection.near, buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, net::Errors().reset);
    // Sending into the closed connection fails (after the reset it draws),
    // and never raises SIGPIPE.
    long sent = 0;
    // The first send may still succeed, as the kernel takes the bytes before the reset is back. Up
    // to 50 tries, 2 ms apart, give it about 100 ms to arrive.
    for (int i = 0; i < 50 && sent >= 0; ++i) {
        error = 0;
        sent = net::Send(connection.near, command, sizeof command, error);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(static_cast<int>(error));
}

// A cancel ends the wait at once, raised before or during it; a poke wakes
// it without ending it, and it waits on to its bound.
TEST(Socket, ACancelEndsAWaitAndAPokeDoesNot) {
    CListener listener;
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(listener, connection));
    uint32_t error = 0;
    CCancel cancel;

    cancel.Raise();
    EXPECT_EQ(net::Wait(connection.near, net::kReadable, 5000000, error, &cancel),
              net::kWaitCancelled);
    // Lowered again, so that the next wait can be ended only by the raise from the thread.
    cancel.Clear();

    auto start = Clock::now();
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        cancel.Raise();
    });
    EXPECT_EQ(net::Wait(connection.near, net::kReadable, 5000000, error, &cancel),
              net::kWaitCancelled);
    // The thread must be joined before it is destroyed, or the program terminates. The check above
    // is an EXPECT, which doesn't return early and skip this.
    raiser.join();
    EXPECT_LT(MsSince(start), 2000);
    cancel.Clear();

    start = Clock::now();
    std::thread poker([&] {
        std::this_thread::sleep_for(20ms);
        cancel.Poke();
    });
    // The poke comes after about 20 ms of a 150 ms bound, so a wait that ended on it would fall
    // far short of the 140 ms checked below.
    EXPECT_EQ(net::Wait(connection.near, net::kReadable, 150000, error, &cancel), 0);
    poker.join();
    EXPECT_GE(MsSince(start), 140) << "a poke ended the wait";
}

TEST(Socket, ARefusedConnectionFailsWithTheReason) {
    std::string port;
    {
        // The listener lives only in this block. Its port was free a moment ago, and after the
        // block nobody listens on it.
        const CListener closed;
        port = closed.Port();
    }
    uint32_t error = 0;
    const net::SocketHandle socket = net::StartConnect(LoopbackEndpoint(port), error);
    // The refusal may come at once from StartConnect, with no socket, or later from FinishConnect.
    // Either way the reason must be in the same error.
    if (socket != net::kNoSocket) {
        EXPECT_EQ(net::FinishConnect(socket, 2000000, error), -1);
        net::Close(socket);
    }
    EXPECT_EQ(error, static_cast<uint32_t>(ECONNREFUSED)) << std::strerror(static_cast<int>(error));
}

// A server whose queue of connections is full lets the connection wait:
// the bound ends it, and a cancel does sooner.
TEST(Socket, AConnectionThatIsNotTakenEndsAtItsBoundOrCancel) {
    CListener full(0);
    // Sized up front, because a growing vector would copy its elements and their destructors would
    // close handles still in use. The connections stay open to the end of the test, which keeps
    // the queue full.
    std::vector<Connection> queued(4);
    uint32_t error = 0;
    int pending = -1;
    // A system may take some connections even with a backlog of 0, so up to four are tried until
    // one is still pending after 200 ms.
    for (Connection& each : queued) {
        each.near = net::StartConnect(LoopbackEndpoint(full.Port()), error);
        ASSERT_NE(each.near, net::kNoSocket);
        pending = net::FinishConnect(each.near, 200000, error);
        if (pending == 0) {
            break;
        }
    }
    if (pending != 0) {
        GTEST_SKIP() << "this system takes every connection to a full queue";
    }
    Connection waiting;
    waiting.near = net::StartConnect(LoopbackEndpoint(full.Port()), error);
    ASSERT_NE(waiting.near, net::kNoSocket);
    auto start = Clock::now();
    EXPECT_EQ(net::FinishConnect(waiting.near, 100000, error), 0);
    EXPECT_GE(MsSince(start), 95);
    EXPECT_LT(MsSince(start), 1000);
    CCancel cancel;
    cancel.Raise();
    start = Clock::now();
    // The same socket is waited on again: running out of the bound left its connection pending.
    // The raised cancel must end this wait long before its 5 s.
    EXPECT_EQ(net::FinishConnect(waiting.near, 5000000, error, &cancel), net::kWaitCancelled);
    EXPECT_LT(MsSince(start), 1000);
}

TEST(Socket, NumericHostsAreToldFromNames) {
    // Only a complete bare address counts as numeric: three parts, brackets or a port added make
    // it a name.
    const struct {
        const char* host;
        bool numeric;
    } kHosts[] = {{"127.0.0.1", true},  {"::1", true},          {"fe80::1", true},
                  {"localhost", false}, {"192.168.1", false},   {"", false},
                  {"[::1]", false},     {"10.0.0.1:80", false}, {"ctl-1.plant", false}};
    for (const auto& row : kHosts) {
        EXPECT_EQ(net::IsNumericHost(row.host), row.numeric) << "\"" << row.host << "\"";
    }
}

// The resolver's own failures keep their numbers apart from errno's, and
// their text is the resolver's.
TEST(Socket, ResolverFailuresHaveTheResolversText) {
    uint32_t error = 0;
    // The host is numeric, so no name lookup can fail first and the port alone is at fault.
    EXPECT_TRUE(net::Resolve("127.0.0.1", "not-a-port", error).empty());
    ASSERT_NE(error, 0u);
    CString text;
    ASSERT_TRUE(net::DescribeResolverError(error, text)) << error;
    const char* expected = ::gai_strerror(EAI_NONAME);
    EXPECT_EQ(text, FromAnsiBytes(expected, std::strlen(expected)));

    for (const uint32_t notTheResolvers :
         {0u, static_cast<uint32_t>(ECONNREFUSED), 0x10000u, 0x10000u + 0x1001u}) {
        EXPECT_FALSE(net::DescribeResolverError(notTheResolvers, text)) << notTheResolvers;
    }
}

}  // namespace
}  // namespace vorn::test
