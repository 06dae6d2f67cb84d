// SPDX-License-Identifier: MIT
// A fleet on one broker: mosquitto on a loopback port, HUBS vorn-hubs each
// owning CONTROLLERS emulated controllers, and one client asking every
// controller with IN_FLIGHT requests outstanding, for SECONDS. Optionally
// the broker is restarted in the middle. Prints the asks a second, the
// latencies, and every answer lost, misdelivered, wrong or run twice (the
// emulators' logs count each command the devices got).
//
//   vorn-mqtt-fleet --mosquitto /usr/sbin/mosquitto --hub vorn-hub --sim vorn-sim
//                   [--hubs 10] [--controllers 20] [--in-flight 2] [--seconds 10]
//                   [--restart-at S] [--timeout-ms 2000] [--nodelay 0|1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pattern.h"

// Drives a closed loop of numbered asks through a real broker and checks the outcome from both
// ends. Run starts the broker, the emulators, the hubs and then the client, waiting for each layer
// the next one needs. From then on an answer handled on mosquitto's network thread sends the next
// ask to the same controller, while the main thread sweeps out overdue asks and may restart the
// broker. The number in each ask ties together its payload, its correlation data and the line in
// the emulator's log. The logs are read only after the client is closed and the processes have
// ended.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string mosquitto = "/usr/sbin/mosquitto";
    std::string hub;
    std::string sim;
    int hubs = 10;
    int controllers = 20;
    int inFlight = 2;
    int seconds = 10;
    // Seconds into the run; 0 leaves the broker up throughout.
    int restartAt = 0;
    int timeoutMs = 2000;
    bool nodelay = false;  // the broker's set_tcp_nodelay: its small packets sent at once
};

// Starts args[0], which must be a path because posix_spawn does not search PATH. Standard error
// goes to errorFile, emptied at each start, so a restarted broker's log holds its latest run only.
// A failed start ends the whole benchmark, so callers get a usable pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // The pointers refer into args, which outlives the call; the cast only satisfies
        // posix_spawn's signature.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Asks politely with SIGTERM, polls for up to 3 s (300 times 10 ms), then kills. Either way the
// child is reaped, so it has finished writing its log when this returns.
void End(pid_t pid) {
    // To kill(), 0 or a negative pid means a group of processes, so such values must not get
    // through.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The port is left at 0 in the bind, so the kernel picks a free one and getsockname reads it back.
// The socket is closed again so that the broker can bind that number.
int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// Only a TCP connect, closed at once; no MQTT is spoken.
bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// Tests the condition before looking at the clock, so it is tried at least once and one that
// already holds costs no sleep. False means it still failed after the limit.
template <typename Condition>
bool WaitFor(Condition condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A file that cannot be opened reads as empty text; for an emulator's log that means no commands
// got.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What is remembered of an ask until it is answered or given up; controller is an index into
// m_controllers.
struct Pending {
    int controller;
    Clock::time_point sent;
    bool afterRestart;
};

// Shared by the caller's thread and mosquitto's network thread, with m_mutex guarding the books. A
// sequence number starts in m_pending and leaves it once, either for answeredSeqs or for m_gaveUp;
// that is how a later answer to the same number can be classed.
class CFleetClient {
public:
    // Keeps a reference to the options, which must outlive the client. The order of the names
    // matters: Ask takes an index into them.
    CFleetClient(const Options& options, std::vector<std::string> controllers)
        : m_options(options), m_controllers(std::move(controllers)) {}

    // True means that the connection was opened and the network thread runs, not that the
    // subscriptions are in place; those follow in the connect callback, and Run waits on Online
    // for their effect.
    bool Connect(int port) {
        m_mosq = mosquitto_new("vorn-fleet-bench", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Raises the library's limits on unacknowledged QoS 1 messages, so that they do not
        // throttle the load: the defaults alone make 10 x 20 x 2 = 400 asks outstanding.
        mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
        mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, 65535);
        // Set for the client in any case; the nodelay option concerns the broker's side only.
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_reconnect_delay_set(m_mosq, 1, 2, false);
        // Subscribing here rather than once after connecting matters for the restart: the session
        // is a clean one, so each new connection has to subscribe again.
        mosquitto_connect_v5_callback_set(
            m_mosq, [](mosquitto* m, void*, int rc, int, const mosquitto_property*) {
                if (rc == 0) {
                    mosquitto_subscribe_v5(m, nullptr, "bench/replies", 1, 0, nullptr);
                    mosquitto_subscribe_v5(m, nullptr, "vorn/+/status", 1, 0, nullptr);
                }
            });
        mosquitto_message_v5_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* properties) {
                static_cast<CFleetClient*>(self)->Message(*message, properties);
            });
        if (mosquitto_connect_bind_v5(m_mosq, "127.0.0.1", port, 30, nullptr, nullptr) != 0) {
            return false;
        }
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }

    // Counts distinct names, so a repeated status message does not inflate it.
    size_t Online() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_online.size();
    }

    // Called from both threads. The ask is entered in m_pending before it is published, since its
    // answer can arrive on the network thread before the publish call returns and would then be
    // counted as unknown.
    void Ask(int controller) {
        uint64_t seq;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Ends the closed loop: answers still arrive but no longer bring a new ask, so
            // m_pending can drain.
            if (m_stopping) {
                return;
            }
            // Numbers start at 1, which leaves 0 for Message to use for an answer without a usable
            // number.
            seq = ++m_lastSeq;
            m_pending[seq] = Pending{controller, Clock::now(), m_restarted};
        }
        // The number travels in the command itself, for example "LEN 8 17", so that Run can find
        // it again in the emulator's log.
        const std::string payload = "LEN 8 " + std::to_string(seq);
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, "bench/replies");
        // The raw bytes in host order are enough, because the same process reads them back.
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, &seq, sizeof seq);
        const std::string topic = "vorn/" + m_controllers[controller] + "/ask";
        // The result is not examined; an ask that brings no answer stays pending until GiveUpLate
        // takes it.
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, properties);
        // The publish call leaves the property list with the caller.
        mosquitto_property_free_all(&properties);
    }

    // Asks that have waited past the time-out are given up; their
    // controller is asked anew.
    void GiveUpLate() {
        // Collected first and asked after the lock is released: Ask takes the same non-recursive
        // mutex, and its insert could invalidate the iterator of the loop.
        std::vector<int> refill;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = Clock::now();
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                // Run sweeps about every 100 ms, so with a limit of 2000 ms an ask is usually
                // dropped at between 2000 and 2100 ms, and later while a broker restart holds up
                // the main thread.
                if (now - it->second.sent > std::chrono::milliseconds(m_options.timeoutMs)) {
                    // Remembered so that an answer still to come counts as late, not as unknown.
                    m_gaveUp.insert(it->first);
                    refill.push_back(it->second.controller);
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const int controller : refill) {
            Ask(controller);
        }
    }

    // From here on latencies go to allMs only, including those of asks sent before the restart but
    // answered after it.
    void MarkRestart() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_restarted = true;
    }

    void StopAsking() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }

    size_t PendingCount() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending.size();
    }

    // The order matters: the disconnect lets the network thread finish, the unforced stop joins
    // it, and only then is the handle freed. No callback can touch this object afterwards.
    void Close() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    // A wrong answer is counted in answered as well, and its latency is kept.
    struct Figures {
        uint64_t sent = 0, answered = 0, wrong = 0, twice = 0, late = 0, unknown = 0, gaveUp = 0;
        std::vector<double> steadyMs, allMs;
        std::set<uint64_t> answeredSeqs;
    };
    // Numbers are given out from 1 without gaps, so the last one is also the count of asks.
    // Returns a copy made under the lock.
    Figures Take() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_figures.sent = m_lastSeq;
        m_figures.gaveUp = m_gaveUp.size();
        return m_figures;
    }

private:
    // Runs on the network thread for both subscriptions: a status updates m_online, and anything
    // else is treated as an answer to be matched by its correlation data.
    void Message(const mosquitto_message& message, const mosquitto_property* properties) {
        const std::string topic = message.topic;
        if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
            // Drops "vorn/" (5) and "/status" (7): "vorn/h0-c3/status" has 17 characters, so 5 are
            // taken from position 5, giving "h0-c3".
            const std::string name = topic.substr(5, topic.size() - 12);
            // Only the length is compared: "online" has 6 bytes, while "offline" with 7 or an
            // empty payload takes the controller out.
            const bool online = message.payloadlen == 6;
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (online) {
                m_online.insert(name);
            } else {
                m_online.erase(name);
            }
            return;
        }
        void* data = nullptr;
        uint16_t length = 0;
        mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                       false);
        uint64_t seq = 0;
        // Correlation data that is missing or of another size leaves seq at 0, which is never
        // pending, so the answer ends up as unknown.
        if (data != nullptr && length == sizeof seq) {
            std::memcpy(&seq, data, sizeof seq);
        }
        std::free(data);
        char* name = nullptr;
        char* value = nullptr;
        mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value,
                                            false);
        // The first user property carries the outcome, and "0" is success. Without one, value
        // stays null and the answer counts as wrong.
        const bool ok = value != nullptr && std::strcmp(value, "0") == 0;
        std::free(name);
        std::free(value);
        int controller = -1;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_pending.find(seq);
            // An answer that matches nothing pending is only counted. It brings no new ask,
            // because the answer or time-out that removed its number already did; another would
            // raise the number in flight.
            if (found == m_pending.end()) {
                if (m_gaveUp.count(seq) != 0) {
                    ++m_figures.late;
                } else if (m_figures.answeredSeqs.count(seq) != 0) {
                    ++m_figures.twice;
                } else {
                    ++m_figures.unknown;
                }
                return;
            }
            // Rebuilt from the ask's own number, so Pending need not store the expected text.
            const std::string expected = vorn::sim::PatternText(8, static_cast<uint32_t>(seq));
            const std::string got(static_cast<const char*>(message.payload),
                                  static_cast<size_t>(message.payloadlen));
            if (!ok || got != expected) {
                ++m_figures.wrong;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - found->second.sent)
                    .count();
            m_figures.allMs.push_back(ms);
            // Decided by when the answer arrives, not by when the ask was sent.
            if (!m_restarted) {
                m_figures.steadyMs.push_back(ms);
            }
            ++m_figures.answered;
            m_figures.answeredSeqs.insert(seq);
            // Copied out before the erase, which invalidates found.
            controller = found->second.controller;
            m_pending.erase(found);
        }
        // Outside the locked block, as Ask locks m_mutex itself. One answer in, one ask out keeps
        // the controller's load constant.
        Ask(controller);
    }

    const Options& m_options;
    const std::vector<std::string> m_controllers;
    mosquitto* m_mosq = nullptr;
    std::mutex m_mutex;
    std::unordered_map<uint64_t, Pending> m_pending;
    std::set<uint64_t> m_gaveUp;
    std::set<std::string> m_online;
    uint64_t m_lastSeq = 0;
    bool m_restarted = false;
    bool m_stopping = false;
    Figures m_figures;
};

// Takes a copy, so sorting leaves the caller's figures alone. With 4 values, p = 0.5 gives index
// 2, the third smallest; p = 1.0 gives 4, which is clamped to 3, the largest. No values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Returns 0 when the checks at the end hold, and 1 when they do not or when a part of the fleet
// did not come up.
int Run(const Options& options) {
    // A writable array, because mkdtemp replaces the X's in place.
    char folderTemplate[] = "/tmp/vorn-mqtt-fleet.XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    const std::string dev = folder + "/dev";
    ::mkdir(dev.c_str(), 0700);
    ::setenv("VORN_PORT_DIR", dev.c_str(), 1);

    const int port = FreePort();
    const std::string conf = folder + "/mosquitto.conf";
    {
        std::ofstream out(conf);
        // The zeros lift the broker's limits on messages in flight and queued, so that it does not
        // drop or hold back the load. Naming the current user keeps a broker started as root from
        // switching to another account, which might not reach this private folder.
        out << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
            << "max_inflight_messages 0\nmax_queued_messages 0\n"
            << "user " << ::getpwuid(::getuid())->pw_name << "\n"
            << (options.nodelay ? "set_tcp_nodelay true\n" : "");
    }
    // Used for the restart too: the same file means the same port, so the hubs and the client find
    // the broker where it was.
    auto startBroker = [&] {
        const pid_t pid = Spawn({options.mosquitto, "-c", conf}, folder + "/mosquitto.log");
        if (!WaitFor([&] { return Listening(port); }, 5s)) {
            std::fprintf(stderr, "mosquitto did not start: %s\n",
                         ReadAll(folder + "/mosquitto.log").c_str());
            std::exit(1);
        }
        return pid;
    };
    pid_t broker = startBroker();

    const int total = options.hubs * options.controllers;
    std::vector<pid_t> sims;
    // All emulators are started before any is waited for, so their start-up times overlap.
    for (int n = 1; n <= total; ++n) {
        sims.push_back(Spawn({options.sim, "--port", std::to_string(n), "--length-answers", "--log",
                              folder + "/sim" + std::to_string(n) + ".log"}));
    }
    for (int n = 1; n <= total; ++n) {
        const std::string link = dev + "/COM" + std::to_string(n);
        if (!WaitFor([&] { return std::filesystem::exists(link); }, 10s)) {
            std::fprintf(stderr, "the emulator for %s did not start\n", link.c_str());
            return 1;
        }
    }
    std::vector<std::string> names;
    std::vector<pid_t> hubs;
    for (int h = 0; h < options.hubs; ++h) {
        std::vector<std::string> args = {options.hub, "--mqtt", "127.0.0.1:" + std::to_string(port),
                                         "--name", "hub" + std::to_string(h)};
        for (int c = 0; c < options.controllers; ++c) {
            // Emulator ports count from 1 across the whole fleet. With 20 controllers a hub, h = 2
            // and c = 3 give n = 44, named "h2-c3" at index 43 of names, which is the index Ask
            // expects.
            const int n = h * options.controllers + c + 1;
            names.push_back("h" + std::to_string(h) + "-c" + std::to_string(c));
            args.push_back("--controller");
            args.push_back(names.back() + "=" + dev + "/COM" + std::to_string(n));
        }
        hubs.push_back(Spawn(args, folder + "/hub" + std::to_string(h) + ".log"));
    }

    CFleetClient client(options, names);
    if (!client.Connect(port)) {
        std::fprintf(stderr, "the client cannot connect\n");
        return 1;
    }
    // Asking earlier would charge the hubs' start-up to the latencies.
    if (!WaitFor([&] { return client.Online() == names.size(); }, 20s)) {
        std::fprintf(stderr, "only %zu of %zu controllers came online\n", client.Online(),
                     names.size());
        return 1;
    }
    std::printf("fleet: %d hubs x %d controllers on one mosquitto, %d asks in flight each, %d s\n",
                options.hubs, options.controllers, options.inFlight, options.seconds);
    const auto start = Clock::now();
    // The rounds are outermost, so every controller gets its first ask before any gets its second.
    // After this, answers and time-outs keep the number in flight.
    for (int i = 0; i < options.inFlight; ++i) {
        for (int c = 0; c < total; ++c) {
            client.Ask(c);
        }
    }
    // The epoch value stands for "not restarted"; it limits the restart to one and later selects
    // the span for the steady rate.
    Clock::time_point restartedAt{};
    while (Clock::now() - start < std::chrono::seconds(options.seconds)) {
        std::this_thread::sleep_for(100ms);
        client.GiveUpLate();
        if (options.restartAt > 0 && restartedAt == Clock::time_point{} &&
            Clock::now() - start >= std::chrono::seconds(options.restartAt)) {
            restartedAt = Clock::now();
            // Marked before the broker goes down, so that the outage stays out of the steady
            // latencies.
            client.MarkRestart();
            End(broker);
            broker = startBroker();
            std::printf(
                "the broker restarted at %d s (down %.0f ms)\n", options.restartAt,
                std::chrono::duration<double, std::milli>(Clock::now() - restartedAt).count());
        }
    }
    const auto stopped = Clock::now();
    client.StopAsking();
    // Waits longer than the time-out (2500 ms by default), so whatever is still pending afterwards
    // is overdue and the sweep below moves it all to the given up. That sweep asks nothing new,
    // since asking has stopped.
    WaitFor([&] { return client.PendingCount() == 0; },
            std::chrono::milliseconds(options.timeoutMs + 500));
    client.GiveUpLate();
    CFleetClient::Figures figures = client.Take();
    client.Close();
    for (const pid_t hub : hubs) {
        End(hub);
    }
    for (const pid_t sim : sims) {
        End(sim);
    }
    End(broker);

    // What each device got, by its log: every command once at most, and
    // every answered one once exactly.
    std::map<uint64_t, int> got;
    for (int n = 1; n <= total; ++n) {
        std::istringstream log(ReadAll(folder + "/sim" + std::to_string(n) + ".log"));
        std::string line;
        while (std::getline(log, line)) {
            unsigned long long seq = 0;
            // A line starting received "LEN 8 17" yields 17; lines of another form do not convert
            // and are skipped.
            if (std::sscanf(line.c_str(), "received \"LEN 8 %llu\"", &seq) == 1) {
                ++got[seq];
            }
        }
    }
    uint64_t ranTwice = 0;
    uint64_t answeredNotRun = 0;
    for (const auto& [seq, count] : got) {
        // Counts commands, not extra runs: a number seen three times adds one. Numbers are unique
        // across the fleet, so one that reached two devices shows up here too.
        ranTwice += count > 1 ? 1 : 0;
    }
    for (const uint64_t seq : figures.answeredSeqs) {
        answeredNotRun += got.count(seq) == 0 ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(stopped - start).count();
    // With a restart, the steady rate is divided only by the time before it, for example 4 s of a
    // 10 s run.
    const double steadySeconds = restartedAt == Clock::time_point{}
                                     ? seconds
                                     : std::chrono::duration<double>(restartedAt - start).count();
    std::printf(
        "asks sent %llu, answered %llu (%.0f a second in all; %.0f a second before any "
        "restart)\n",
        static_cast<unsigned long long>(figures.sent),
        static_cast<unsigned long long>(figures.answered), figures.answered / seconds,
        figures.steadyMs.size() / steadySeconds);
    std::printf("latency before any restart: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                Percentile(figures.steadyMs, 0.5), Percentile(figures.steadyMs, 0.99),
                Percentile(figures.steadyMs, 1.0));
    std::printf("latency over the whole run: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                Percentile(figures.allMs, 0.5), Percentile(figures.allMs, 0.99),
                Percentile(figures.allMs, 1.0));
    std::printf(
        "given up after %d ms: %llu (answered later: %llu); wrong or misdelivered: %llu; "
        "delivered twice (QoS 1 is at least once): %llu; unknown: %llu\n",
        options.timeoutMs, static_cast<unsigned long long>(figures.gaveUp),
        static_cast<unsigned long long>(figures.late),
        static_cast<unsigned long long>(figures.wrong),
        static_cast<unsigned long long>(figures.twice),
        static_cast<unsigned long long>(figures.unknown));
    std::printf(
        "the devices' logs: %zu commands got, run twice: %llu, answered but never got: "
        "%llu\n",
        got.size(), static_cast<unsigned long long>(ranTwice),
        static_cast<unsigned long long>(answeredNotRun));
    std::filesystem::remove_all(folder);
    // Given up, late and twice delivered answers are reported but do not fail the run: a restart
    // or QoS 1 can cause them without a device running a command twice.
    const bool sound =
        figures.wrong == 0 && figures.unknown == 0 && ranTwice == 0 && answeredNotRun == 0;
    std::printf("%s\n", sound ? "no answer lost to its asker, misdelivered or run twice"
                              : "FAULTS: see above");
    return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--mosquitto") {
            options.mosquitto = value;
        } else if (key == "--hub") {
            options.hub = value;
        } else if (key == "--sim") {
            options.sim = value;
        } else if (key == "--hubs") {
            options.hubs = std::atoi(value.c_str());
        } else if (key == "--controllers") {
            options.controllers = std::atoi(value.c_str());
        } else if (key == "--in-flight") {
            options.inFlight = std::atoi(value.c_str());
        } else if (key == "--seconds") {
            options.seconds = std::atoi(value.c_str());
        } else if (key == "--restart-at") {
            options.restartAt = std::atoi(value.c_str());
        } else if (key == "--timeout-ms") {
            options.timeoutMs = std::atoi(value.c_str());
        } else if (key == "--nodelay") {
            options.nodelay = value == "1";
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    // atoi turns text that is not a number into 0, so a bad count is caught here as well.
    if (options.hub.empty() || options.sim.empty() || options.hubs < 1 || options.controllers < 1 ||
        options.inFlight < 1 || options.seconds < 1) {
        std::fprintf(stderr,
                     "usage: vorn-mqtt-fleet --hub PATH --sim PATH [--mosquitto PATH] "
                     "[--hubs N] [--controllers N] [--in-flight N] [--seconds S] "
                     "[--restart-at S] [--timeout-ms MS] [--nodelay 0|1]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Must come before any other mosquitto call; the matching cleanup runs after Run has returned.
    mosquitto_lib_init();
    const int rc = Run(options);
    mosquitto_lib_cleanup();
    return rc;
}
