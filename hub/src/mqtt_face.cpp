// SPDX-License-Identifier: MIT
#include "mqtt_face.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "token_file.h"
#include "log.h"
#include "mqtt_request.h"
#include "request_memory.h"
#include "vorn/error.h"

namespace vorn::hub {
namespace {

constexpr int kQos = 1;
// A request sent again with the same correlation data within this long is
// answered from the first one's outcome.
constexpr std::chrono::minutes kRememberFor{1};
constexpr size_t kMostRemembered = 100000;
// How often the network thread looks up from the broker's socket when
// nothing comes: the bound on how long Stop waits for it.
constexpr int kLoopLookMs = 100;
// Requests dropped are told at most this often, with how many.
constexpr std::chrono::seconds kDropTellEvery{10};
constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

std::string Why(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
}

class CMosquittoFace final : public CFace {
public:
    explicit CMosquittoFace(FaceContext& context)
        : m_settings(context.options.mqtt),
          m_registry(context.controllers),
          m_memory(kRememberFor, kMostRemembered) {
        for (CController* controller : context.controllers.All()) {
            m_controllers[controller->Settings().name] = controller;
            controller->AddStateWatcher([this](const CController& changed, bool online) {
                PublishStatus(changed.Settings().name, online);
            });
        }
    }

    ~CMosquittoFace() override {
        Stop();
        if (m_mosq != nullptr) {
            mosquitto_destroy(m_mosq);
        }
    }

    bool Listen(std::string& error) override {
        static Library library;
        const std::string id =
            m_settings.clientId.empty() ? "vorn-hub-" + m_settings.hubName : m_settings.clientId;
        // A clean session: asks published while the hub was away are not
        // kept for it, so none is run long after it was meant.
        m_mosq = mosquitto_new(id.c_str(), true, this);
        if (m_mosq == nullptr) {
            error = "MQTT: cannot set up a client: " + std::string(std::strerror(errno));
            return false;
        }
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_threaded_set(m_mosq, true);
        // An answer is one small packet: sent at once, not held for the last one's ack.
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        if (!m_settings.username.empty()) {
            std::string password;
            if (!m_settings.passwordFile.empty()) {
                password = ReadTokenFile(m_settings.passwordFile, "the MQTT password file", error);
                if (password.empty()) {
                    error = "MQTT: " + error;
                    return false;
                }
            }
            const int rc = mosquitto_username_pw_set(
                m_mosq, m_settings.username.c_str(),
                m_settings.passwordFile.empty() ? nullptr : password.c_str());
            std::fill(password.begin(), password.end(), '\0');
            if (rc != MOSQ_ERR_SUCCESS) {
                error = "MQTT: the user name: " + Why(rc);
                return false;
            }
        }
        if (!m_settings.caFile.empty()) {
            const int rc = mosquitto_tls_set(
                m_mosq, m_settings.caFile.c_str(), nullptr,
                m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
                m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = "MQTT: TLS with " + m_settings.caFile +
                        (m_settings.certFile.empty() ? "" : " and " + m_settings.certFile) + ": " +
                        Why(rc) + " (the files must exist and be readable)";
                return false;
            }
        } else if (!m_settings.certFile.empty()) {
            error = "MQTT: a client certificate needs the broker's CA file (ca_file) too";
            return false;
        }
        const int rc = mosquitto_will_set_v5(m_mosq, HubTopic().c_str(), sizeof kOffline - 1,
                                             kOffline, kQos, true, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "MQTT: the hub's topic " + HubTopic() + ": " + Why(rc);
            return false;
        }
        mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
        mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
        mosquitto_message_v5_callback_set(m_mosq, OnMessage);
        return true;
    }

    void Start() override { m_thread = std::thread([this] { Run(); }); }

    std::string Describe() const override {
        return "MQTT: " + m_settings.hubName + " on the broker at " + m_settings.host + ":" +
               std::to_string(m_settings.port) + ", topics under " + m_settings.prefix + "/";
    }

    void Stop() override {
        {
            const std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::string Where() const { return m_settings.host + ":" + std::to_string(m_settings.port); }
    std::string HubTopic() const { return m_settings.prefix + "/_hubs/" + m_settings.hubName; }
    std::string StatusTopic(const std::string& name) const {
        return m_settings.prefix + "/" + name + "/status";
    }
    std::string AskTopic(const std::string& name) const {
        return m_settings.prefix + "/" + name + "/ask";
    }

    bool Stopping() {
        const std::lock_guard<std::mutex> lock(m_wakeMutex);
        return m_stopping;
    }

    // The network thread: the broker's socket, and a connection again with
    // back-off whenever it goes (a second at first, 30 s at most).
    void Run() {
        int rc = mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.port,
                                         m_settings.keepaliveSeconds);
        int failures = 0;
        bool told = false;
        while (!Stopping()) {
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(m_mosq, kLoopLookMs, 1);
                if (rc == MOSQ_ERR_SUCCESS) {
                    if (m_connected.load()) {
                        failures = 0;
                        told = false;
                    }
                    continue;
                }
            }
            m_connected = false;
            if (!told) {
                LogLine("MQTT: no connection to the broker at " + Where() + " (" + Why(rc) +
                        "); trying again");
                told = true;
            }
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wake.wait_for(lock, CController::BackOff(++failures), [this] { return m_stopping; });
            if (m_stopping) {
                break;
            }
            lock.unlock();
            rc = mosquitto_reconnect_async(m_mosq);
        }
        Leave();
    }

    // Offline for every controller and the hub, then a clean disconnect
    // (which keeps the broker from sending the will), within a second.
    void Leave() {
        if (!m_connected.load()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(m_statusMutex);
            m_leaving = true;
            for (const auto& [name, controller] : m_controllers) {
                Publish(StatusTopic(name), kOffline, true);
            }
            Publish(HubTopic(), kOffline, true);
        }
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline &&
               mosquitto_loop(m_mosq, kLoopLookMs, 1) == MOSQ_ERR_SUCCESS) {
        }
        m_connected = false;
    }

    void Publish(const std::string& topic, const std::string& payload, bool retain) {
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, retain, nullptr);
    }

    void PublishStatus(const std::string& name, bool online) {
        const std::lock_guard<std::mutex> lock(m_statusMutex);
        if (m_connected.load() && !m_leaving) {
            Publish(StatusTopic(name), online ? kOnline : kOffline, true);
        }
    }

    static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<CMosquittoFace*>(self)->Connected(rc);
    }
    static void OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
        static_cast<CMosquittoFace*>(self)->m_connected = false;
    }
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties) {
        static_cast<CMosquittoFace*>(self)->Request(*message, properties);
    }

    void Connected(int rc) {
        if (rc != MQTT_RC_SUCCESS) {
            LogLine("MQTT: the broker at " + Where() +
                    " refused the hub: " + mosquitto_reason_string(rc));
            return;
        }
        LogLine("MQTT: connected to " + Where() + " as " + m_settings.hubName);
        for (const auto& [name, controller] : m_controllers) {
            mosquitto_subscribe_v5(m_mosq, nullptr, AskTopic(name).c_str(), kQos, 0, nullptr);
        }
        const std::lock_guard<std::mutex> lock(m_statusMutex);
        m_connected = true;
        Publish(HubTopic(), kOnline, true);
        for (const auto& [name, controller] : m_controllers) {
            Publish(StatusTopic(name), controller->Online() ? kOnline : kOffline, true);
        }
    }

    void TellDropped(const std::string& why) {
        const auto now = std::chrono::steady_clock::now();
        ++m_dropped;
        if (now - m_lastDropTold >= kDropTellEvery) {
            LogLine("MQTT: " + why +
                    (m_dropped > 1 ? " (" + std::to_string(m_dropped) +
                                         " requests dropped since the last told)"
                                   : ""));
            m_dropped = 0;
            m_lastDropTold = now;
        }
    }

    void Request(const mosquitto_message& message, const mosquitto_property* properties) {
        const std::string topic = message.topic;
        MqttRequest request;
        const std::string dropped = ReadMqttRequest(topic, m_settings.prefix, properties, request);
        const auto found = m_controllers.find(request.controller);
        if (found == m_controllers.end()) {
            return;  // not one of this hub's
        }
        if (!dropped.empty()) {
            TellDropped(dropped);
            return;
        }
        const std::string& respond = request.respondTo;
        const std::string& correlation = request.correlation;
        // Without correlation data a request cannot be told from another.
        const std::string key = correlation.empty() ? "" : respond + '\0' + correlation;
        if (!key.empty()) {
            Answer first;
            switch (m_memory.Take(key, CRequestMemory::Clock::now(), first)) {
                case CRequestMemory::Seen::kUnderWay:
                    return;  // its answer goes to the same topic
                case CRequestMemory::Seen::kAnswered:
                    Respond(respond, correlation, first);
                    return;
                case CRequestMemory::Seen::kNew:
                    break;
            }
        }
        Ask ask;
        ask.asker = AskerOf(respond);
        ask.command.assign(static_cast<const char*>(message.payload),
                           static_cast<size_t>(message.payloadlen));
        ask.reply = [this, respond, correlation, key](const Answer& answer) {
            if (!key.empty()) {
                if (answer.code == kErrQueueFull) {
                    m_memory.Forget(key);  // not sent, so a request sent again may run
                } else {
                    m_memory.Answered(key, answer);
                }
            }
            Respond(respond, correlation, answer);
        };
        found->second->Submit(std::move(ask));
    }

    // Each response topic is an asker of its own, served in turn. The
    // network thread's alone; forgotten all at once past its bound.
    AskerId AskerOf(const std::string& topic) {
        constexpr size_t kMostTopicsKnown = 4096;
        const auto known = m_askers.find(topic);
        if (known != m_askers.end()) {
            return known->second;
        }
        if (m_askers.size() >= kMostTopicsKnown) {
            m_askers.clear();
        }
        return m_askers[topic] = m_registry.NewAsker();
    }

    void Respond(const std::string& topic, const std::string& correlation, const Answer& answer) {
        mosquitto_property* properties = nullptr;
        if (!correlation.empty()) {
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                          correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        }
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "code",
                                           std::to_string(answer.code).c_str());
        const std::string& payload = answer.code == 0 ? answer.bytes : answer.message;
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, false, properties);
        mosquitto_property_free_all(&properties);
    }

    const MqttSettings m_settings;
    std::map<std::string, CController*> m_controllers;
    CRegistry& m_registry;
    std::unordered_map<std::string, AskerId> m_askers;
    CRequestMemory m_memory;
    mosquitto* m_mosq = nullptr;
    std::thread m_thread;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_connected{false};
    std::mutex m_statusMutex;  // a status and its change published in the order they came
    bool m_leaving = false;
    uint64_t m_dropped = 0;  // the network thread's
    std::chrono::steady_clock::time_point m_lastDropTold{};
};

}  // namespace

std::unique_ptr<CFace> CreateMqttFace(FaceContext& context) {
    return std::make_unique<CMosquittoFace>(context);
}

}  // namespace vorn::hub
