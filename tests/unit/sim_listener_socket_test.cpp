// SPDX-License-Identifier: MIT
// The emulator's TCP listener on the loopback address, with real sockets:
// where it listens, one client at a time, the next one after a client has
// gone, input held, and every wait within its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "listener_policy.h"
#include "options.h"
#include "transport.h"

namespace vorn::sim {
namespace {

using Event = CTransport::Event;

class CClient {
public:
    explicit CClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CClient() { Close(); }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What arrives within `ms`; "<closed>" when the server closed the connection.
    std::string Receive(int ms = 1000) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, ms) <= 0) {
            return "";
        }
        char buffer[256];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "<closed>";
    }
    bool connected = false;

private:
    int m_fd;
};

// Options to listen on HOST, on any free port.
Options ListenOn(const std::string& host) {
    Options options;
    options.listenHost = host;
    options.listenPort = "0";
    return options;
}

// Starts `line` as `options` say; what it wrote on standard error meanwhile
// goes to `said`.
bool StartTelling(CTransport& line, const Options& options, std::string& where, std::string& error,
                  std::string& said) {
    ::testing::internal::CaptureStderr();
    const bool started = line.Start(options, where, error);
    said = ::testing::internal::GetCapturedStderr();
    return started;
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(listener->Start(ListenOn("127.0.0.1"), where, error)) << error;
        const std::string prefix = "tcp 127.0.0.1:";
        ASSERT_EQ(where.rfind(prefix, 0), 0u) << where;
        port = std::stoi(where.substr(prefix.size()));
        ASSERT_GT(port, 0);
    }

    // Waits for bytes and reads them; "" when none came within the wait.
    std::string ReadWithin(long ms) {
        if (listener->Wait(ms, false) != Event::kReadable) {
            return "";
        }
        char buffer[64];
        const long n = listener->Read(buffer, sizeof buffer);
        return std::string(buffer, static_cast<size_t>(std::max(n, 0L)));
    }

    // The first bytes a client sent, within a few waits: the waits before
    // them may only take the client in.
    std::string FirstBytes() {
        std::string got;
        for (int i = 0; i < 5 && got.empty(); ++i) {
            got = ReadWithin(500);
        }
        return got;
    }

    std::unique_ptr<CTransport> listener = CreateListener();
    std::string where;
    int port = 0;
};

TEST_F(ListenerTest, ServesOneClientAtATimeAndTheNextWhenItHasGone) {
    EXPECT_EQ(listener->Write("nobody", 6), 6) << "with no client, output goes nowhere";
    CClient first(port);
    ASSERT_TRUE(first.connected);
    first.Send("VR");
    EXPECT_EQ(ReadWithin(1000), "VR");
    EXPECT_EQ(listener->Client(), 1u);
    EXPECT_EQ(listener->Wait(1000, true), Event::kWritable);
    EXPECT_EQ(listener->Write("ok", 2), 2);
    EXPECT_EQ(first.Receive(), "ok");

    // Another while the first is there is let in and closed at once.
    CClient second(port);
    ASSERT_TRUE(second.connected);
    EXPECT_EQ(listener->Wait(200, false), Event::kQuiet);
    EXPECT_EQ(second.Receive(), "<closed>");
    EXPECT_EQ(listener->Client(), 1u);

    // Once the first has closed its end, the next takes the line, even
    // before the close was read.
    first.Close();
    CClient third(port);
    ASSERT_TRUE(third.connected);
    third.Send("x");
    EXPECT_EQ(FirstBytes(), "x");
    EXPECT_EQ(listener->Client(), 2u);
    listener->Write("y", 1);
    EXPECT_EQ(third.Receive(), "y");

    // A client that hangs up is let go by the read that finds it gone.
    third.Close();
    EXPECT_EQ(listener->Wait(1000, false), Event::kReadable);
    char byte;
    EXPECT_EQ(listener->Read(&byte, 1), 0);
    EXPECT_EQ(listener->Write("z", 1), 1);
    EXPECT_EQ(listener->Wait(100, false), Event::kQuiet);
}

TEST_F(ListenerTest, InputHeldIsNotReadUntilLetGo) {
    CClient first(port);
    first.Send("held");
    EXPECT_EQ(ReadWithin(1000).empty(), false);  // taken in (the first bytes)
    listener->HoldInput(true);
    first.Send("more");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->Wait(300, false), Event::kQuiet);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));

    // What a client sent before it closed is still read once let go, then
    // the read finds it gone and the next one is served.
    first.Close();
    EXPECT_EQ(listener->Wait(300, false), Event::kQuiet);
    listener->HoldInput(false);
    EXPECT_EQ(ReadWithin(1000), "more");
    EXPECT_EQ(ReadWithin(1000), "");
    CClient next(port);
    next.Send("n");
    EXPECT_EQ(FirstBytes(), "n");
    EXPECT_EQ(listener->Client(), 2u);
}

TEST_F(ListenerTest, AWaitOfNoTimeReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->Wait(0, false), Event::kQuiet);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Out of descriptors, the listener rests from accepting (never a spin on
// the connection it cannot take), its waits still keep their own bounds,
// and once descriptors are free again the client is served.
TEST_F(ListenerTest, OutOfDescriptorsItRestsAndKeepsItsBounds) {
    CClient client(port);
    ASSERT_TRUE(client.connected);
    client.Send("x");
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = limits;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto start = std::chrono::steady_clock::now();
    const Event first = listener->Wait(10, false);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
    EXPECT_EQ(first, Event::kQuiet);
    EXPECT_LT(waited, std::chrono::milliseconds(CAdmission::kRestMs - 20))
        << "the rest outlasted the wait's own bound";
    EXPECT_EQ(listener->Client(), 0u);
    EXPECT_EQ(FirstBytes(), "x");
    EXPECT_EQ(listener->Client(), 1u);
}

// The listener and its client go with it.
TEST(Listener, GivesItsDescriptorsBack) {
    const int before = vorn::test::OpenDescriptors();
    {
        std::unique_ptr<CTransport> listener = CreateListener();
        std::string where, error;
        ASSERT_TRUE(listener->Start(ListenOn("127.0.0.1"), where, error)) << error;
        CClient client(std::stoi(where.substr(where.rfind(':') + 1)));
        client.Send("x");
        for (int i = 0; i < 5 && listener->Client() == 0; ++i) {
            listener->Wait(500, false);
        }
        EXPECT_EQ(listener->Client(), 1u);
        client.Close();
    }
    EXPECT_EQ(vorn::test::OpenDescriptors(), before);
}

// Only an address other computers can reach draws the warning.
TEST(Listener, WarnsWhereOtherComputersCanReachIt) {
    for (const auto& [host, warned] :
         std::vector<std::pair<std::string, bool>>{{"127.0.0.1", false}, {"0.0.0.0", true}}) {
        std::string where, error, said;
        ASSERT_TRUE(StartTelling(*CreateListener(), ListenOn(host), where, error, said)) << error;
        EXPECT_EQ(where.rfind("tcp " + host + ":", 0), 0u) << where;
        EXPECT_EQ(said.find("can be reached from other computers") != std::string::npos, warned)
            << host << ": " << said;
    }
    // An IPv6 loopback where the machine has one.
    std::string where, error, said;
    if (StartTelling(*CreateListener(), ListenOn("::1"), where, error, said)) {
        EXPECT_EQ(where.rfind("tcp [::1]:", 0), 0u) << where;
        EXPECT_EQ(said, "");
    }
}

TEST(Listener, SpeaksTelnetWhereAsked) {
    std::unique_ptr<CTransport> server = CreateTelnetServer(CreateListener());
    std::string where, error;
    ASSERT_TRUE(server->Start(ListenOn("127.0.0.1"), where, error)) << error;
    EXPECT_EQ(where.substr(where.size() - 11), " (RFC 2217)") << where;
}

TEST(Listener, SaysWhyItCannotListen) {
    Options options = ListenOn("127.0.0.1");
    std::unique_ptr<CTransport> first = CreateListener();
    std::string where, error;
    ASSERT_TRUE(first->Start(options, where, error)) << error;
    options.listenPort = where.substr(where.rfind(':') + 1);
    std::unique_ptr<CTransport> second = CreateListener();
    EXPECT_FALSE(second->Start(options, where, error));
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + options.listenPort + ": Address already in use");
    options.listenHost = "no such host.invalid";
    std::unique_ptr<CTransport> third = CreateListener();
    EXPECT_FALSE(third->Start(options, where, error));
    EXPECT_EQ(error.rfind("cannot listen on no such host.invalid: ", 0), 0u) << error;
}

}  // namespace
}  // namespace vorn::sim
