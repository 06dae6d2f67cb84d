// SPDX-License-Identifier: MIT
#include "http_face.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "raw_face.h"
#include "vorn/error.h"
#include "web_files.h"

namespace vorn::hub {
namespace {

using nlohmann::json;

// The largest request body taken: a command and its options are a few
// hundred bytes.
constexpr size_t kMostBodyBytes = 4096;
// Pages open at once on the event stream, each holding one of the server's
// threads; those beyond are told to come back later.
constexpr int kMostEventStreams = 16;
constexpr int kServerThreads = kMostEventStreams + 8;
// A stream with nothing to tell says so now and then, so that a connection
// gone is noticed and proxies keep it open.
constexpr std::chrono::seconds kEventStreamPulse{5};
// The ask-time histogram's bounds, in seconds.
constexpr double kBuckets[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};

std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v =
            (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
    }
    return out;
}

bool FromBase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    uint32_t value = 0;
    int bits = 0;
    size_t padding = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else if (c == '=') {
            ++padding;
            continue;
        }
        if (digit < 0 || padding != 0) {
            return false;
        }
        value = (value << 6) | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return text.size() % 4 == 0 && padding <= 2;
}

// Answers and messages are the device's bytes: JSON carries them as text
// with what is no UTF-8 replaced (the _base64 fields carry them whole).
std::string Dump(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(Dump(body) + "\n", "application/json");
}

void Fail(httplib::Response& response, int status, int32_t code, const std::string& message) {
    Reply(response, status, {{"error", {{"code", code}, {"message", message}}}});
}

// Counts of one controller's asks by how long they took.
struct Timings {
    std::mutex mutex;
    std::vector<uint64_t> buckets = std::vector<uint64_t>(std::size(kBuckets) + 1, 0);
    double sum = 0;
    uint64_t count = 0;
    void Add(double seconds) {
        const std::lock_guard<std::mutex> lock(mutex);
        size_t i = 0;
        while (i < std::size(kBuckets) && seconds > kBuckets[i]) {
            ++i;
        }
        ++buckets[i];
        sum += seconds;
        ++count;
    }
};

// The controllers' states as the owners tell them, for the event streams
// to wait on.
struct StateBoard {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t version = 1;
    bool stopping = false;
    int streams = 0;
};

class CHttplibFace final : public CHttpFace {
public:
    explicit CHttplibFace(const std::vector<CController*>& controllers) {
        for (CController* controller : controllers) {
            m_controllers[controller->Settings().name] = controller;
            m_timings[controller->Settings().name] = std::make_unique<Timings>();
            controller->AddStateWatcher([this](const CController&, bool) {
                {
                    const std::lock_guard<std::mutex> lock(m_board.mutex);
                    ++m_board.version;
                }
                m_board.changed.notify_all();
            });
        }
    }
    ~CHttplibFace() override { Stop(); }

    bool Listen(const std::string& host, int port, const std::string& token,
                std::string& error) override {
        m_token = token;
        m_server.set_payload_max_length(kMostBodyBytes);
        // A client that sends its request slowly (slowloris) is cut off.
        m_server.set_read_timeout(5, 0);
        m_server.set_write_timeout(5, 0);
        m_server.set_keep_alive_max_count(100);
        m_server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        m_server.set_pre_routing_handler([this](const httplib::Request& request,
                                                httplib::Response& response) {
            // The page holds no data: it is what asks for the token.
            const bool page = request.method == "GET" && FindWebFile(request.path) != nullptr;
            if (!page && !m_token.empty() &&
                !SameSecret(request.get_header_value("Authorization"), "Bearer " + m_token)) {
                response.set_header("WWW-Authenticate", "Bearer");
                Fail(response, 401, 0, "vorn-hub: a token is needed: Authorization: Bearer TOKEN");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        m_server.Post(R"(/api/v1/controllers/([^/]+)/ask)",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          HandleAsk(request, response);
                      });
        m_server.Get(
            "/api/v1/controllers",
            [this](const httplib::Request&, httplib::Response& response) { HandleList(response); });
        m_server.Get("/api/v1/events",
                     [this](const httplib::Request&, httplib::Response& response) {
                         HandleEvents(response);
                     });
        m_server.Get("/(|app\\.js|style\\.css)",
                     [](const httplib::Request& request, httplib::Response& response) {
                         const WebFile* file = FindWebFile(request.path);
                         response.set_header("Content-Security-Policy",
                                             "default-src 'self'; frame-ancestors 'none'");
                         response.set_header("X-Content-Type-Options", "nosniff");
                         response.set_header("Cache-Control", "no-cache");
                         response.set_content(file->body.data(), file->body.size(), file->type);
                     });
        m_server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(Metrics(), "text/plain; version=0.0.4");
        });
        m_server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            if (response.status == 413) {
                Fail(response, 413, 0, "vorn-hub: the request body is larger than 4096 bytes");
            } else if (response.body.empty()) {
                Fail(response, response.status, 0, "vorn-hub: no such resource");
            }
        });
        const int bound = port == 0 ? m_server.bind_to_any_port(host)
                                    : (m_server.bind_to_port(host, port) ? port : -1);
        if (bound < 0) {
            error = "cannot listen on " + host + ":" + std::to_string(port) +
                    ": the address is in use or not this computer's";
            return false;
        }
        m_address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    std::to_string(bound);
        return true;
    }

    std::string Address() const override { return m_address; }

    void Start() override {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    void Stop() override {
        {
            const std::lock_guard<std::mutex> lock(m_board.mutex);
            m_board.stopping = true;
        }
        m_board.changed.notify_all();
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

private:
    void HandleAsk(const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1];
        const auto found = m_controllers.find(name);
        if (found == m_controllers.end()) {
            Fail(response, 404, 0, "vorn-hub: no controller is named '" + name + "'");
            return;
        }
        json body;
        try {
            body = json::parse(request.body);
        } catch (const json::exception&) {
            Fail(response, 400, 0, "vorn-hub: the body is no JSON object: {\"command\": \"VR\"}");
            return;
        }
        std::string command;
        if (body.is_object() && body.contains("command") && body["command"].is_string()) {
            command = body["command"].get<std::string>();
        } else if (body.is_object() && body.contains("command_base64") &&
                   body["command_base64"].is_string()) {
            if (!FromBase64(body["command_base64"].get<std::string>(), command)) {
                Fail(response, 400, 0, "vorn-hub: command_base64 is no base64");
                return;
            }
        } else {
            Fail(response, 400, 0,
                 "vorn-hub: the body needs \"command\" (text) or \"command_base64\" (bytes)");
            return;
        }
        uint32_t timeoutMs = 0;
        if (body.contains("timeout_ms")) {
            const json& given = body["timeout_ms"];
            if (!given.is_number_integer() || given.get<int64_t>() < 1 ||
                given.get<int64_t>() > 60000) {
                Fail(response, 400, 0, "vorn-hub: timeout_ms is a whole number from 1 to 60000");
                return;
            }
            timeoutMs = static_cast<uint32_t>(given.get<int64_t>());
        }
        std::promise<Answer> promise;
        std::future<Answer> future = promise.get_future();
        Ask ask;
        ask.asker = ++m_lastAsker;
        ask.command = command;
        ask.timeoutMs = timeoutMs;
        auto once = std::make_shared<std::promise<Answer>>(std::move(promise));
        ask.reply = [once](const Answer& answer) { once->set_value(answer); };
        const auto start = std::chrono::steady_clock::now();
        CController& controller = *found->second;
        if (!controller.Submit(ask)) {
            Fail(response, 429, 0,
                 "vorn-hub: " + name + "'s queue is full (" + std::to_string(controller.Depth()) +
                     " asks): ask again later");
            return;
        }
        // The owner answers every ask it took, sent or not, within its own
        // bounds; this wait is only the last guard against a hung line.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ask.gone->store(true);
            Fail(response, 504, kErrNoResponse, "vorn-hub: no answer from " + name);
            return;
        }
        const Answer answer = future.get();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m_timings[name]->Add(seconds);
        if (answer.code != 0) {
            Fail(response, HttpStatusOf(answer.code), answer.code, answer.message);
            return;
        }
        Reply(response, 200,
              {{"answer", answer.bytes},
               {"answer_base64", Base64(answer.bytes)},
               {"ms", seconds * 1000}});
    }

    // A controller as the list and the event stream name it.
    static json StateOf(const std::string& name, const CController& controller, bool online) {
        return {{"name", name},
                {"port", controller.Settings().port},
                {"state", online ? "online" : "offline"}};
    }

    // Server-sent events: every controller as the stream begins, then each
    // one whose state has changed since the stream last told it.
    void HandleEvents(httplib::Response& response) {
        {
            const std::lock_guard<std::mutex> lock(m_board.mutex);
            if (m_board.streams >= kMostEventStreams) {
                Fail(response, 503, 0,
                     "vorn-hub: " + std::to_string(kMostEventStreams) +
                         " pages are open on this hub already: close one, or try again later");
                return;
            }
            ++m_board.streams;
        }
        response.set_header("Cache-Control", "no-cache");
        auto told = std::make_shared<std::map<std::string, bool>>();
        auto seen = std::make_shared<uint64_t>(0);
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, told, seen](size_t, httplib::DataSink& sink) {
                std::unique_lock<std::mutex> lock(m_board.mutex);
                if (*seen != 0) {
                    m_board.changed.wait_for(lock, kEventStreamPulse, [&] {
                        return m_board.stopping || m_board.version != *seen;
                    });
                }
                if (m_board.stopping) {
                    return false;
                }
                const bool first = *seen == 0;
                *seen = m_board.version;
                lock.unlock();
                std::string events = first ? "retry: 1000\n" : "";
                json all = json::array();
                for (const auto& [name, controller] : m_controllers) {
                    const bool online = controller->Online();
                    const auto before = told->find(name);
                    if (before != told->end() && before->second == online) {
                        continue;
                    }
                    (*told)[name] = online;
                    const json one = StateOf(name, *controller, online);
                    if (first) {
                        all.push_back(one);
                    } else {
                        events += "event: state\ndata: " + Dump(one) + "\n\n";
                    }
                }
                if (first) {
                    events += "event: controllers\ndata: " + Dump({{"controllers", all}}) + "\n\n";
                } else if (events.empty()) {
                    events = ": nothing new\n\n";
                }
                return sink.write(events.data(), events.size());
            },
            [this](bool) {
                const std::lock_guard<std::mutex> lock(m_board.mutex);
                --m_board.streams;
            });
    }

    void HandleList(httplib::Response& response) {
        json list = json::array();
        for (const auto& [name, controller] : m_controllers) {
            json errors = json::object();
            for (const auto& [code, count] : controller->Errors()) {
                errors[std::to_string(code)] = count;
            }
            json entry = StateOf(name, *controller, controller->Online());
            entry["queue_depth"] = controller->Depth();
            entry["asks"] = controller->Asks();
            entry["errors"] = errors;
            list.push_back(entry);
        }
        Reply(response, 200, {{"controllers", list}});
    }

    std::string Metrics() {
        std::ostringstream out;
        out << "# HELP vorn_controller_up Whether the controller's port is open.\n"
               "# TYPE vorn_controller_up gauge\n";
        for (const auto& [name, controller] : m_controllers) {
            out << "vorn_controller_up{controller=\"" << name << "\"} "
                << (controller->Online() ? 1 : 0) << "\n";
        }
        out << "# HELP vorn_asks_total Asks the controller has answered or failed.\n"
               "# TYPE vorn_asks_total counter\n";
        for (const auto& [name, controller] : m_controllers) {
            out << "vorn_asks_total{controller=\"" << name << "\"} " << controller->Asks() << "\n";
        }
        out << "# HELP vorn_errors_total Asks that failed, by the link's code.\n"
               "# TYPE vorn_errors_total counter\n";
        for (const auto& [name, controller] : m_controllers) {
            for (const auto& [code, count] : controller->Errors()) {
                out << "vorn_errors_total{controller=\"" << name << "\",code=\"" << code << "\"} "
                    << count << "\n";
            }
        }
        out << "# HELP vorn_queue_depth Asks waiting their turn.\n"
               "# TYPE vorn_queue_depth gauge\n";
        for (const auto& [name, controller] : m_controllers) {
            out << "vorn_queue_depth{controller=\"" << name << "\"} " << controller->Depth()
                << "\n";
        }
        out << "# HELP vorn_ask_seconds How long an ask over HTTP took.\n"
               "# TYPE vorn_ask_seconds histogram\n";
        for (const auto& [name, timings] : m_timings) {
            const std::lock_guard<std::mutex> lock(timings->mutex);
            uint64_t cumulative = 0;
            for (size_t i = 0; i < std::size(kBuckets); ++i) {
                cumulative += timings->buckets[i];
                out << "vorn_ask_seconds_bucket{controller=\"" << name << "\",le=\"" << kBuckets[i]
                    << "\"} " << cumulative << "\n";
            }
            out << "vorn_ask_seconds_bucket{controller=\"" << name << "\",le=\"+Inf\"} "
                << timings->count << "\n";
            out << "vorn_ask_seconds_sum{controller=\"" << name << "\"} " << timings->sum << "\n";
            out << "vorn_ask_seconds_count{controller=\"" << name << "\"} " << timings->count
                << "\n";
        }
        return out.str();
    }

    httplib::Server m_server;
    std::map<std::string, CController*> m_controllers;
    std::map<std::string, std::unique_ptr<Timings>> m_timings;
    StateBoard m_board;
    std::string m_token;
    std::string m_address;
    std::thread m_thread;
    std::atomic<AskerId> m_lastAsker{1ull << 62};  // apart from the raw faces' askers
};

}  // namespace

std::unique_ptr<CHttpFace> CreateHttpFace(const std::vector<CController*>& controllers) {
    return std::make_unique<CHttplibFace>(controllers);
}

int HttpStatusOf(int32_t code) {
    switch (code) {
        case 0:
            return 200;
        case kErrCommandTooLong:
        case kErrFrameByteInCommand:
            return 400;
        case kErrOpenPort:
        case kErrNotOpen:
        case kErrCancelled:
            return 503;
        case kErrNoResponse:
            return 504;
        default:
            return 502;  // the line failed
    }
}

bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

}  // namespace vorn::hub
