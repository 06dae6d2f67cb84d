// SPDX-License-Identifier: MIT
// vorn-hub as its clients meet it: many programs on one emulated controller
// through its raw-frame port, each answer its own asker's and each command
// sent once; a client that goes mid-ask; turns shared fairly; what is no
// frame dropped and told; a controller gone and back; a prompt stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_calls.h"
#include "loopback.h"
#include "sim_process.h"
#include "test_threads.h"
#include "vorn/serio.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The hub, started with `args`, until it says it is ready; its standard
// error is kept. `addressSpaceBytes`, where given, limits its memory as an
// admin's limits would.
class CHubProcess {
public:
    explicit CHubProcess(std::vector<std::string> args, rlim_t addressSpaceBytes = 0) {
        int err[2];
        if (::pipe(err) != 0) {
            return;
        }
        args.insert(args.begin(), VORN_HUB_PATH);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(err[1], STDERR_FILENO);
            ::close(err[0]);
            ::close(err[1]);
            if (addressSpaceBytes != 0) {
                const rlimit limit{addressSpaceBytes, addressSpaceBytes};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ExecArguments(args);
        }
        ::close(err[1]);
        m_err = err[0];
        ReadUntil("vorn-hub: ready", 5000ms);
    }
    ~CHubProcess() {
        Stop(SIGTERM);
        if (m_err >= 0) {
            ::close(m_err);
        }
    }

    // Sends `signal` and waits (5 s at most, then kills); the exit status.
    int Stop(int signal) {
        if (m_pid <= 0) {
            return m_status;
        }
        ::kill(m_pid, signal);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = -1;
                return m_status;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return m_status;
    }

    // Reads standard error until `text` has come or `wait` has passed.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (m_said.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_err, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(m_err, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                m_said.append(buffer, static_cast<size_t>(n));
            }
        }
        return m_said.find(text) != std::string::npos;
    }
    const std::string& Said() const { return m_said; }
    void ForgetSaid() { m_said.clear(); }
    // Its peak resident memory, in kB.
    long PeakKb() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }
    void Signal(int signal) const { ::kill(m_pid, signal); }
    bool Ready() const { return m_said.find("vorn-hub: ready") != std::string::npos; }

    // The raw port of the one controller, as a link opens it.
    CString RawPort() const {
        const size_t at = m_said.find("raw frames on ");
        if (at == std::string::npos) {
            return CString();
        }
        const std::string address =
            "socket://" + m_said.substr(at + 14, m_said.find('\n', at) - at - 14);
        return FromAnsiBytes(address.data(), address.size());
    }
    int RawPortNumber() const {
        const size_t at = m_said.find("raw frames on 127.0.0.1:");
        return at == std::string::npos ? -1 : std::atoi(m_said.c_str() + at + 24);
    }

private:
    pid_t m_pid = -1;
    int m_err = -1;
    int m_status = -1;
    std::string m_said;
};

// The HTTP face's port, as the hub's log names it.
int HttpPort(const CHubProcess& hub) {
    const size_t at = hub.Said().find("HTTP on 127.0.0.1:");
    return at == std::string::npos ? -1 : std::atoi(hub.Said().c_str() + at + 18);
}

// What a raw client reads within `wait`, up to an ETX.
std::string ReadFrame(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.find('\x03') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) > 0) {
            char buffer[600];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    return got;
}

class HubTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure() && m_hub) {
            m_hub->ReadUntil("\x01", 200ms);  // what it said since, to tell why
            std::cerr << "vorn-hub said:\n" << m_hub->Said();
        }
    }
    void Start(std::vector<std::string> simArgs, std::vector<std::string> hubArgs = {}) {
        simArgs.insert(simArgs.begin(), {"--port", "1"});
        m_sim = std::make_unique<CSimProcess>(simArgs);
        ASSERT_TRUE(m_sim->Listening()) << m_sim->Banner();
        hubArgs.insert(hubArgs.end(),
                       {"--controller", "lamp=" + m_sim->Dir() + "/COM1@127.0.0.1:0"});
        m_hub = std::make_unique<CHubProcess>(hubArgs);
        ASSERT_TRUE(m_hub->Ready()) << m_hub->Said();
    }
    int Received() const {
        const std::string log = m_sim->Log();
        int count = 0;
        for (size_t at = log.find("received "); at != std::string::npos;
             at = log.find("received ", at + 1)) {
            ++count;
        }
        return count;
    }

    std::unique_ptr<CSimProcess> m_sim;
    std::unique_ptr<CHubProcess> m_hub;
};

// Twenty programs at once, each with commands of its own: every answer is
// its own command's, and every command reached the device once.
TEST_F(HubTest, ManyClientsEachGetTheirOwnAnswers) {
    constexpr int kClients = 20;
    constexpr int kAsks = 30;
    std::vector<std::string> answers;
    for (int i = 0; i < kClients; ++i) {
        answers.push_back("--answer");
        answers.push_back("Q" + std::to_string(i) + "=A" + std::to_string(i));
    }
    Start(answers);
    std::mutex mutex;
    std::vector<std::string> wrong;
    const auto client = [&](int i) {
        CVORNSerio link;
        if (link.Open(m_hub->RawPort()) != 0) {
            const std::lock_guard<std::mutex> lock(mutex);
            wrong.push_back(Narrow(link.LastErrorText()));
            return;
        }
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        const std::wstring command = L"Q" + std::to_wstring(i);
        for (int k = 0; k < kAsks; ++k) {
            const Exchange reply = Ask(link, command.c_str());
            if (reply.code != 0 || reply.answer != "A" + std::to_string(i)) {
                const std::lock_guard<std::mutex> lock(mutex);
                wrong.push_back("Q" + std::to_string(i) + " got " + reply.answer + " " +
                                reply.message);
            }
        }
    };
    CTestThreads clients;
    for (int i = 0; i < kClients && clients.Start([&client, i] { client(i); }); ++i) {
    }
    clients.Join();
    VORN_SKIP_IF_THREADS_REFUSED(clients);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Received(), kClients * kAsks);
}

// A client that asks and goes at once: its ask is finished and its answer
// dropped, so that the next asker gets its own.
TEST_F(HubTest, AClientThatGoesMidAskLeavesTheNextItsOwnAnswer) {
    Start({"--delay", "300", "--answer", "Q1=A1", "--answer", "Q2=A2"});
    const int gone = ConnectLoopback(m_hub->RawPortNumber());
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::write(gone, "\x02Q1\x03", 4), 4);
    std::this_thread::sleep_for(50ms);
    ::close(gone);
    const int next = ConnectLoopback(m_hub->RawPortNumber());
    ASSERT_GE(next, 0);
    ASSERT_EQ(::write(next, "\x02Q2\x03", 4), 4);
    EXPECT_EQ(ReadFrame(next, 3000ms),
              "\x02"
              "A2\x03");
    ::close(next);
}

// Clients that ask as fast as they can are served in turn: the one served
// most gets at most half as many again as the one served least.
TEST_F(HubTest, ClientsAskingAsFastAsTheyCanAreServedInTurn) {
    Start({});
    constexpr int kClients = 4;
    std::atomic<bool> asking{true};
    std::vector<int> served(kClients, 0);
    const auto client = [&](int i) {
        CVORNSerio link;
        if (link.Open(m_hub->RawPort()) != 0) {
            return;
        }
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
        while (asking) {
            if (Ask(link, L"LC A 1").code == 0) {
                ++served[i];
            }
        }
    };
    CTestThreads clients;
    for (int i = 0; i < kClients && clients.Start([&client, i] { client(i); }); ++i) {
    }
    if (clients.Refused().empty()) {
        std::this_thread::sleep_for(1500ms);
    }
    asking = false;
    clients.Join();
    VORN_SKIP_IF_THREADS_REFUSED(clients);
    const auto [least, most] = std::minmax_element(served.begin(), served.end());
    ASSERT_GT(*least, 10);
    EXPECT_LE(*most, *least * 3 / 2 + 1) << *least << " to " << *most;
}

// Bytes outside a frame and a frame too long for a command are dropped and
// told; what comes after them is served; nothing of them reaches the device.
TEST_F(HubTest, WhatIsNoFrameIsDroppedAndTold) {
    Start({});
    const int fd = ConnectLoopback(m_hub->RawPortNumber());
    ASSERT_GE(fd, 0);
    const std::string junk = "junk\x02" + std::string(300, 'x') + "\x03\x02VR\x03";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    EXPECT_EQ(ReadFrame(fd, 3000ms), "\x02VORN LC-4 V2.10\x03");
    ::close(fd);
    EXPECT_TRUE(m_hub->ReadUntil("1 frames too long, all dropped", 2000ms)) << m_hub->Said();
    EXPECT_NE(m_hub->Said().find("dropped 4 bytes outside a frame"), std::string::npos)
        << m_hub->Said();
    EXPECT_NE(m_hub->Said().find("dropped a frame longer than a command may be"), std::string::npos)
        << m_hub->Said();
    EXPECT_EQ(Received(), 1);
}

// Floods (10 MiB with no ETX, an endless frame), a client that never reads
// its answers and an HTTP client that sends its request a byte at a time:
// the others are served all the while, and the hub's memory stays small.
TEST_F(HubTest, HostileClientsNeitherHoldNorSwellTheHub) {
    Start({}, {"--http", "127.0.0.1:0"});
    const int flood = ConnectLoopback(m_hub->RawPortNumber());
    const int endless = ConnectLoopback(m_hub->RawPortNumber());
    const int deaf = ConnectLoopback(m_hub->RawPortNumber());
    ASSERT_TRUE(flood >= 0 && endless >= 0 && deaf >= 0);
    std::atomic<bool> going{true};
    std::thread flooding([&] {
        const std::string junk(64 * 1024, 'x');
        const std::string frame = "\x02" + std::string(64 * 1024 - 1, 'y');
        for (size_t sent = 0; going && sent < 10 * 1024 * 1024; sent += junk.size()) {
            if (::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL) < 0 ||
                ::send(endless, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
    std::thread deafAsking([&] {
        const std::string asks = [] {
            std::string all;
            for (int i = 0; i < 2000; ++i) {
                all += "\x02VR\x03";
            }
            return all;
        }();
        ::send(deaf, asks.data(), asks.size(), MSG_NOSIGNAL);  // and never reads
    });
    // A slow HTTP client: its request a byte at a time.
    std::thread slowloris([&] {
        const int slow = ConnectLoopback(HttpPort(*m_hub));
        const std::string request = "POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: x\r\n";
        for (size_t i = 0; going && i < request.size(); ++i) {
            ::send(slow, request.data() + i, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
        ::close(slow);
    });
    CVORNSerio link;
    ASSERT_EQ(link.Open(m_hub->RawPort()), 0);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    for (int i = 0; i < 50; ++i) {
        const Exchange reply = Ask(link, L"LC A 1");
        EXPECT_EQ(reply.answer, "LC A 1 OK") << reply.message;
    }
    httplib::Client client("127.0.0.1", HttpPort(*m_hub));
    const auto answered =
        client.Post("/api/v1/controllers/lamp/ask", R"({"command":"VR"})", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    going = false;
    flooding.join();
    deafAsking.join();
    slowloris.join();
    EXPECT_LT(m_hub->PeakKb(), 100 * 1024);
    const std::string log = m_sim->Log();
    EXPECT_EQ(log.find("xxxx"), std::string::npos);  // nothing of the floods reached the device
    EXPECT_EQ(log.find("yyyy"), std::string::npos);
    ::close(flood);
    ::close(endless);
    ::close(deaf);
}

// The controller gone (its emulator killed): asks fail, and once it is back
// the hub opens it again by itself and serves on.
TEST_F(HubTest, AControllerGoneAndBackIsServedAgainWithoutARestart) {
    Start({});
    const std::string dir = m_sim->Dir();
    const CString port = m_hub->RawPort();
    CVORNSerio link;
    ASSERT_EQ(link.Open(port), 0);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    EXPECT_EQ(Ask(link, L"VR").code, 0);
    m_sim->Stop(SIGKILL);
    EXPECT_TRUE(m_hub->ReadUntil("lamp: offline", 5000ms)) << m_hub->Said();
    m_hub->ForgetSaid();
    ::unlink((dir + "/COM1").c_str());
    CSimProcess again({"--port", "1"}, dir);
    ASSERT_TRUE(again.Listening()) << again.Banner();
    // The hub tries the port again after 1, 2, 4 ... s: the controller's
    // return is awaited, up to the longest back-off and a try after it.
    EXPECT_TRUE(m_hub->ReadUntil("lamp: online", 35000ms)) << m_hub->Said();
    // Its raw clients were closed as it went, as a device server's are:
    // a client opens again.
    link.Close();
    ASSERT_EQ(link.Open(port), 0);
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    const Exchange reply = Ask(link, L"VR");
    EXPECT_EQ(reply.answer, "VORN LC-4 V2.10") << reply.message << "\n" << m_hub->Said();
}

// SIGTERM ends the hub within a second, an ask on a silent device and all.
TEST_F(HubTest, StopsWithinASecondOfSigterm) {
    Start({"--silent"});
    const int fd = ConnectLoopback(m_hub->RawPortNumber());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\x02VR\x03", 4), 4);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    const int status = m_hub->Stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fd);
}

struct HttpCase {
    const char* name;
    const char* controller;
    std::string body;
    int status;
    const char* has;  // a part of the body
};

// Asks over HTTP: the answer, and each kind of failure with its status,
// code and message.
TEST_F(HubTest, HttpAsksAnswerOrSayWhatFailed) {
    Start({"--answer", "ONE=x", "--answer", "TWO=xy"},
          {"--http", "127.0.0.1:0", "--timeout", "300"});
    httplib::Client client("127.0.0.1", HttpPort(*m_hub));
    client.set_read_timeout(10, 0);
    const HttpCase cases[] = {
        {"answer", "lamp", R"({"command": "VR"})", 200, R"("answer":"VORN LC-4 V2.10")"},
        {"bytes", "lamp", R"({"command_base64": "TEMgQSAx"})", 200,
         R"("answer_base64":"TEMgQSAxIE9L")"},
        {"frame byte", "lamp", R"({"command": "VR\u0003"})", 400, R"("code":-1013)"},
        {"too long", "lamp", R"({"command": ")" + std::string(254, 'x') + R"("})", 400,
         R"("code":-1010)"},
        {"no JSON", "lamp", "VR", 400, "must be a JSON object"},
        {"no UTF-8", "lamp", "{\"command\": \"V\xffR\"}", 400, "must be a JSON object"},
        {"no command", "lamp", R"({"cmd": "VR"})", 400, "the body needs"},
        {"one byte over", "lamp", R"({"command": "ONE"})", 200, R"("answer_base64":"eA==")"},
        {"two bytes over", "lamp", R"({"command": "TWO"})", 200, R"("answer_base64":"eHk=")"},
        {"bad base64", "lamp", R"({"command_base64": "%%%"})", 400, "no base64"},
        {"no base64 digits", "lamp", R"({"command_base64": "!#$?"})", 400,
         R"({"error":{"code":0,"message":"vorn-hub: command_base64 is no base64"}})"},
        {"unknown", "../lamp", R"({"command": "VR"})", 404, ""},
        {"unknown name", "lump", R"({"command": "VR"})", 404, "no controller is named 'lump'"},
        {"too big", "lamp", std::string(8 * 1024 * 1024, ' '), 413, "larger than 4096 bytes"},
    };
    for (const HttpCase& c : cases) {
        const auto result =
            client.Post((std::string("/api/v1/controllers/") + c.controller + "/ask").c_str(),
                        c.body, "application/json");
        ASSERT_TRUE(result) << c.name << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
        EXPECT_NE(result->body.find(c.has), std::string::npos) << c.name << ": " << result->body;
    }
    const auto list = client.Get("/api/v1/controllers");
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find(R"("name":"lamp")"), std::string::npos) << list->body;
    EXPECT_NE(list->body.find(R"("state":"online")"), std::string::npos) << list->body;
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const char* line : {"vorn_controller_up{controller=\"lamp\"} 1",
                             "vorn_errors_total{controller=\"lamp\",code=\"-1013\"} 1",
                             "vorn_ask_seconds_count{controller=\"lamp\"} ",
                             "vorn_queue_depth{controller=\"lamp\"} 0"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
    }
    // The asks took milliseconds: their sum says so.
    const std::string sumLine = "vorn_ask_seconds_sum{controller=\"lamp\"} ";
    const size_t sumAt = metrics->body.find(sumLine);
    ASSERT_NE(sumAt, std::string::npos) << metrics->body;
    const double sum = std::atof(metrics->body.c_str() + sumAt + sumLine.size());
    EXPECT_GT(sum, 0.0);
    EXPECT_LT(sum, 1.0) << metrics->body;
    // Nothing the asks did not send reached the device.
    EXPECT_EQ(Received(), 4);
}

// Asks are counted and timed by the controller, whichever face asked.
TEST_F(HubTest, MetricsCountAndTimeTheAsksOfEveryFace) {
    Start({}, {"--http", "127.0.0.1:0"});
    CVORNSerio link;
    ASSERT_EQ(link.Open(m_hub->RawPort()), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ask(link, L"VR").answer, "VORN LC-4 V2.10");
    }
    httplib::Client client("127.0.0.1", HttpPort(*m_hub));
    ASSERT_TRUE(
        client.Post("/api/v1/controllers/lamp/ask", R"({"command":"VR"})", "application/json"));
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const char* line : {"vorn_asks_total{controller=\"lamp\"} 4\n",
                             "vorn_ask_seconds_count{controller=\"lamp\"} 4\n",
                             "vorn_ask_seconds_bucket{controller=\"lamp\",le=\"+Inf\"} 4\n"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
    }
}

// A device that does not answer is a 504; one offline a 503, at once.
TEST(Hub, HttpTellsNoAnswerAndOffline) {
    CSimProcess sim({"--port", "1", "--silent"});
    CHubProcess hub({"--timeout", "2000", "--http", "127.0.0.1:0", "--controller",
                     "lamp=" + sim.Dir() + "/COM1", "--controller", "gone=/nonexistent/COM9"});
    ASSERT_TRUE(hub.Ready()) << hub.Said();
    httplib::Client client("127.0.0.1", HttpPort(hub));
    client.set_read_timeout(10, 0);
    const auto silent =
        client.Post("/api/v1/controllers/lamp/ask", R"({"command":"VR"})", "application/json");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->status, 504) << silent->body;
    EXPECT_NE(silent->body.find(R"("code":-1014)"), std::string::npos) << silent->body;
    const auto start = std::chrono::steady_clock::now();
    const auto offline =
        client.Post("/api/v1/controllers/gone/ask", R"({"command":"VR"})", "application/json");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->status, 503) << offline->body;
    EXPECT_NE(offline->body.find("Couldn't open port /nonexistent/COM9"), std::string::npos)
        << offline->body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const char* line : {"vorn_controller_up{controller=\"lamp\"} 1\n",
                             "vorn_controller_up{controller=\"gone\"} 0\n"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
    }
}

// An HTTP face other computers can reach needs a token, from a file only
// its owner may read; every request then needs it, and it is never logged.
TEST(Hub, HttpBeyondLoopbackNeedsATokenAndAsksForIt) {
    CSimProcess sim({"--port", "1"});
    const std::string controller = "lamp=" + sim.Dir() + "/COM1";
    {
        CHubProcess open({"--http", "0.0.0.0:0", "--controller", controller});
        EXPECT_FALSE(open.Ready());
        EXPECT_NE(open.Said().find("give it --token-file FILE"), std::string::npos) << open.Said();
    }
    const std::string token = sim.Dir() + "/token";
    const std::string secret = "s3cret-token-of-the-test";
    std::ofstream(token) << secret << "\n";
    ::chmod(token.c_str(), 0644);
    {
        CHubProcess readable(
            {"--http", "0.0.0.0:0", "--token-file", token, "--controller", controller});
        EXPECT_FALSE(readable.Ready());
        EXPECT_NE(readable.Said().find("chmod 600 " + token), std::string::npos) << readable.Said();
    }
    ::chmod(token.c_str(), 0600);
    CHubProcess hub({"--http", "0.0.0.0:0", "--token-file", token, "--controller", controller});
    ASSERT_TRUE(hub.Ready()) << hub.Said();
    const size_t at = hub.Said().find("HTTP on 0.0.0.0:");
    ASSERT_NE(at, std::string::npos) << hub.Said();
    httplib::Client client("127.0.0.1", std::atoi(hub.Said().c_str() + at + 16));
    const auto none = client.Get("/api/v1/controllers");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    const auto wrong = client.Get("/api/v1/controllers", {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    const auto metrics = client.Get("/metrics", {{"Authorization", "bearer " + secret + "x"}});
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 401);
    EXPECT_EQ(metrics->get_header_value("WWW-Authenticate"), "Bearer");
    // The scheme's name in any case, as RFC 7235 has it.
    const auto anyCase = client.Get("/metrics", {{"Authorization", "bEaReR " + secret}});
    ASSERT_TRUE(anyCase);
    EXPECT_EQ(anyCase->status, 200);
    // The page holds no data and is what asks for the token.
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("token"), std::string::npos);
    const auto right =
        client.Post("/api/v1/controllers/lamp/ask", {{"Authorization", "Bearer " + secret}},
                    R"({"command":"VR"})", "application/json");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << right->body;
    hub.Stop(SIGTERM);
    EXPECT_EQ(hub.Said().find(secret), std::string::npos) << hub.Said();
    ::unlink(token.c_str());
}

// The controllers from a file; SIGHUP reads it again, and a file gone
// wrong meanwhile is told and the hub serves on as it was.
TEST(Hub, TheConfigurationIsReadAtStartAndAtSighup) {
    CSimProcess first({"--port", "1", "--answer", "VR=FIRST"});
    CSimProcess second({"--port", "2", "--answer", "VR=SECOND"});
    const std::string config = first.Dir() + "/hub.toml";
    auto write = [&config](const std::string& dir, const std::string& com) {
        std::ofstream(config) << "[[controller]]\nname = \"lamp\"\nport = \"" << dir << "/" << com
                              << "\"\nlisten = \"127.0.0.1:0\"\n";
    };
    write(first.Dir(), "COM1");
    CHubProcess hub({"--config", config});
    ASSERT_TRUE(hub.Ready()) << hub.Said();
    {
        CVORNSerio link;
        ASSERT_EQ(link.Open(hub.RawPort()), 0);
        EXPECT_EQ(Ask(link, L"VR").answer, "FIRST");
    }
    std::ofstream(config) << "[[controller]]\nname = \"lamp\"\nbaud = 9600\n";
    hub.Signal(SIGHUP);
    EXPECT_TRUE(hub.ReadUntil("the configuration is kept as it was", 3000ms)) << hub.Said();
    EXPECT_NE(hub.Said().find("hub.toml:3: unknown key 'baud'"), std::string::npos) << hub.Said();
    write(second.Dir(), "COM2");
    hub.ForgetSaid();
    hub.Signal(SIGHUP);
    ASSERT_TRUE(hub.ReadUntil("vorn-hub: ready", 3000ms)) << hub.Said();
    CVORNSerio link;
    ASSERT_EQ(link.Open(hub.RawPort()), 0) << hub.Said();
    EXPECT_EQ(Ask(link, L"VR").answer, "SECOND");
    ::unlink(config.c_str());
}

// A controller whose device server goes, or whose pseudo-terminal's far end
// dies, is offline within a second or two with nobody asking.
TEST(Hub, AControllerGoneIsOfflineWithNobodyAsking) {
    const std::vector<std::vector<std::string>> lines = {{"--listen", "0"}, {"--port", "1"}};
    for (const auto& line : lines) {
        SCOPED_TRACE(line[0]);
        auto sim = std::make_unique<CSimProcess>(line);
        const std::string port =
            line[0] == "--listen" ? "socket://" + sim->Address() : sim->Dir() + "/COM1";
        ASSERT_TRUE(line[0] != "--listen" || sim->Listening()) << sim->Banner();
        CHubProcess hub({"--http", "127.0.0.1:0", "--controller", "lamp=" + port});
        ASSERT_TRUE(hub.Ready()) << hub.Said();
        ASSERT_TRUE(hub.ReadUntil("lamp: online", 3000ms)) << hub.Said();
        httplib::Client client("127.0.0.1", HttpPort(hub));
        sim->Stop(SIGTERM);
        const auto gone = std::chrono::steady_clock::now();
        ASSERT_TRUE(hub.ReadUntil("lamp: offline", 3000ms)) << hub.Said();
        EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
        const auto list = client.Get("/api/v1/controllers");
        ASSERT_TRUE(list);
        EXPECT_NE(list->body.find(R"("state":"offline")"), std::string::npos) << list->body;
        const auto ask =
            client.Post("/api/v1/controllers/lamp/ask", R"({"command":"VR"})", "application/json");
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->status, 503) << ask->body;
    }
}

// The operator's page and its script come from the hub, forbidding what
// is not its own. (The live states: tests/net/hub_face_test.py.)
TEST(Hub, ThePageComesFromTheHubForbiddingWhatIsNotItsOwn) {
    auto sim = std::make_unique<CSimProcess>(std::vector<std::string>{"--port", "1"});
    CHubProcess hub({"--http", "127.0.0.1:0", "--controller", "lamp=" + sim->Dir() + "/COM1",
                     "--controller", "dark=" + sim->Dir() + "/COM9"});
    ASSERT_TRUE(hub.Ready()) << hub.Said();
    ASSERT_TRUE(hub.ReadUntil("lamp: online", 3000ms)) << hub.Said();
    httplib::Client client("127.0.0.1", HttpPort(hub));
    for (const char* path : {"/", "/app.js", "/style.css"}) {
        const auto got = client.Get(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->status, 200) << path;
        EXPECT_EQ(got->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0),
                  0u)
            << path;
        EXPECT_GT(got->body.size(), 100u) << path;
    }
    EXPECT_EQ(client.Get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(client.Get("/app.js")->get_header_value("Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(client.Get("/other.js")->status, 404);
}

// Where systemd names its socket, the hub tells it READY=1 once it listens.
TEST(Hub, TellsSystemdWhenItIsReady) {
    CSimProcess sim({"--port", "1"});
    const std::string path = sim.Dir() + "/notify";
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    CHubProcess hub({"--controller", "lamp=" + sim.Dir() + "/COM1@127.0.0.1:0"});
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(hub.Ready()) << hub.Said();
    pollfd entry{socket, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 3000), 1);
    char message[64] = {};
    const ssize_t n = ::recv(socket, message, sizeof message - 1, 0);
    EXPECT_EQ(std::string(message, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
    ::close(socket);
    ::unlink(path.c_str());
}

TEST(Hub, ARawPortInUseIsToldAndTheHubEnds) {
    CSimProcess sim({"--port", "1"});
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    CHubProcess hub({"--controller", "lamp=" + sim.Dir() + "/COM1@127.0.0.1:" + port});
    EXPECT_FALSE(hub.Ready());
    const int status = hub.Stop(0);  // it has ended by itself
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(hub.Said().find("cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << hub.Said();
    // The HTTP face's address too.
    CHubProcess http(
        {"--controller", "lamp=" + sim.Dir() + "/COM1", "--http", "127.0.0.1:" + port});
    EXPECT_FALSE(http.Ready());
    const int httpStatus = http.Stop(0);
    EXPECT_TRUE(WIFEXITED(httpStatus) && WEXITSTATUS(httpStatus) == 1) << httpStatus;
    EXPECT_NE(http.Said().find("HTTP: cannot listen on 127.0.0.1:" + port), std::string::npos)
        << http.Said();
    ::close(taken);
}

// Limits that leave no room for a thread per controller: the hub says so,
// with what to do, and ends with 1; it never aborts.
TEST(HubLimits, AThreadTheSystemRefusesIsToldNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space than the "
                    "limit this test sets";
#endif
    std::vector<std::string> args = {"--http", "127.0.0.1:0"};
    for (int i = 0; i < 60; ++i) {
        args.push_back("--controller");
        args.push_back("c" + std::to_string(i) + "=/nonexistent/vorn-port-" + std::to_string(i));
    }
    CHubProcess hub(args, rlim_t{200} * 1024 * 1024);
    EXPECT_TRUE(hub.ReadUntil("vorn-hub: cannot start: the system refused a thread", 5000ms))
        << hub.Said();
    EXPECT_NE(hub.Said().find("ulimit"), std::string::npos) << hub.Said();
    EXPECT_FALSE(hub.Ready());
    const int status = hub.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace vorn::test
