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
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "log.h"
#include "record.h"
#include "token_file.h"
#include "mqtt_request.h"
#include "request_memory.h"
#include "vorn/error.h"

namespace vorn::hub {
namespace {

// Puts the hub's controllers on an MQTT 5 broker: requests arriving on their topics are submitted
// to them, and answers, statuses and last actions are published. The face's main connection takes
// the requests and is driven by a thread of its own, while each controller has a further
// connection that carries its status. Listen prepares the clients without connecting and must come
// before Start; Stop ends the watch, the links and the thread. With QoS 1 a message can arrive
// twice, so requests carrying correlation data are looked up in m_memory before they run.
constexpr int kQos = 1;
// A request sent again with the same correlation data within this long is
// answered from the first one's outcome.
constexpr std::chrono::minutes kRememberFor{1};
// How often the network thread looks up from the broker's socket when
// nothing comes: the bound on how long Stop waits for it.
constexpr int kLoopLookMs = 100;
// Requests dropped are told at most this often, with how many.
constexpr std::chrono::seconds kDropTellEvery{10};
constexpr const char kOnline[] = "online";
// An array and not a pointer, so that sizeof kOffline - 1 in the wills gives the payload's length:
// 8 - 1 = 7 bytes, without the closing zero.
constexpr const char kOffline[] = "offline";

// Ties the library's global set-up to an object's life; Listen holds the one instance as a
// function static, so cleanup comes at program exit.
struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

std::string Why(int rc) {
    // For MOSQ_ERR_ERRNO the cause is in errno, which holds only until another call changes it, so
    // Why belongs close to the call that failed.
    return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
}

// What every connection of the hub's to the broker is given: the protocol,
// the user and TLS. "" when it could be set, else why not.
std::string SetUpClient(mosquitto* mosq, const MqttSettings& settings, const std::string& password) {
    // Response topics, correlation data and user properties exist from MQTT 5 on, and the version
    // has to be chosen before connecting.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // An answer is one small packet: sent at once, not held for the last one's ack.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!settings.username.empty()) {
        // Without a password file the password is a null pointer, which sends the user name alone;
        // an empty string would send an empty password.
        const int rc = mosquitto_username_pw_set(
            mosq, settings.username.c_str(),
            settings.passwordFile.empty() ? nullptr : password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            return "MQTT: the user name: " + Why(rc);
        }
    }
    // The CA file is what turns TLS on: with neither it nor a client certificate the connection is
    // plain TCP.
    if (!settings.caFile.empty()) {
        const int rc = mosquitto_tls_set(
            mosq, settings.caFile.c_str(), nullptr,
            settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
            settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return "MQTT: TLS with " + settings.caFile +
                   (settings.certFile.empty() ? "" : " and " + settings.certFile) + ": " + Why(rc) +
                   " (the files must exist and be readable)";
        }
    } else if (!settings.certFile.empty()) {
        // Refused here, because going on would connect without TLS although a certificate was
        // configured.
        return "MQTT: a client certificate needs the broker's CA file (ca_file) too";
    }
    return "";
}

// One controller's status on a connection of its own, whose will says it
// is offline: so that a hub that dies leaves no controller of its
// retained as online, for whoever subscribes later. Its last action is
// retained beside it. Its network thread is libmosquitto's, which also
// connects again after the broker went.
class CStatusLink {
public:
    // Keeps a reference to the settings, which must outlive the link. The client id gets the
    // controller's name added, since a broker drops the older of two connections with the same id:
    // id "hub1" and name "oven" give "hub1/oven".
    CStatusLink(const MqttSettings& settings, const std::string& clientId, const std::string& name)
        : m_settings(settings),
          m_clientId(clientId + "/" + name),
          m_statusTopic(settings.prefix + "/" + name + "/status"),
          m_actionTopic(settings.prefix + "/" + name + "/last_action") {}

    // Stop comes first, as the network thread uses m_mosq until it has ended. The pointer is still
    // null when Prepare was not called.
    ~CStatusLink() {
        Stop();
        if (m_mosq != nullptr) {
            mosquitto_destroy(m_mosq);
        }
    }

    // To be called once, before Start. Returns "" or the reason; after a failure a client already
    // made is left to the destructor.
    std::string Prepare(const std::string& password) {
        m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
        if (m_mosq == nullptr) {
            return "MQTT: cannot set up a client: " + std::string(std::strerror(errno));
        }
        std::string error = SetUpClient(m_mosq, m_settings, password);
        if (!error.empty()) {
            return error;
        }
        // The will travels in the connect packet, so it has to be set before Start. It is
        // retained, to replace the retained "online" on the same topic.
        const int rc = mosquitto_will_set_v5(m_mosq, m_statusTopic.c_str(), sizeof kOffline - 1,
                                             kOffline, kQos, true, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return "MQTT: the topic " + m_statusTopic + ": " + Why(rc);
        }
        // Tries again after 1 s at first, with growing waits up to 30 s.
        mosquitto_reconnect_delay_set(m_mosq, 1, 30, true);
        // The library takes plain C function pointers, so the lambdas capture nothing and get the
        // link back from the pointer given to mosquitto_new.
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int,
                                                     const mosquitto_property*) {
            static_cast<CStatusLink*>(self)->Connected(rc);
        });
        mosquitto_disconnect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int,
                                                        const mosquitto_property*) {
            CStatusLink* link = static_cast<CStatusLink*>(self);
            const std::lock_guard<std::mutex> lock(link->m_mutex);
            link->m_connected = false;
        });
        return "";
    }

    void Start() {
        // Only begins the connection; the thread started next carries it through, and the broker's
        // reply comes to Connected.
        mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.port,
                                m_settings.keepaliveSeconds);
        const int rc = mosquitto_loop_start(m_mosq);
        // Stop goes by this: a link whose thread did not start has nothing to disconnect or join.
        m_started = rc == MOSQ_ERR_SUCCESS;
        if (!m_started) {
            LogLine("MQTT: " + m_statusTopic + " cannot be kept: " + Why(rc));
        }
    }

    // What is told while there is no connection is published once there
    // is one, as it is then: a change queued meanwhile would come after it.
    void Tell(bool online) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_online = online;
        // Once m_leaving is set nothing more is published, or a late change could put "online"
        // after the last "offline".
        if (m_connected && !m_leaving) {
            Publish(m_statusTopic, online ? kOnline : kOffline);
        }
    }

    void TellAction(std::string json) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Only the latest action is kept, so of several told while disconnected the last one alone
        // reaches the broker.
        m_lastAction = std::move(json);
        if (m_connected && !m_leaving) {
            Publish(m_actionTopic, m_lastAction);
        }
    }

    // Offline, then a clean disconnect, which keeps the broker from
    // sending the will; the network thread ends with it.
    void Stop() {
        // Makes a second call harmless, as when the destructor follows a Stop by the face.
        if (!m_started) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_leaving = true;
            if (m_connected) {
                Publish(m_statusTopic, kOffline);
            }
        }
        // Outside the lock on purpose: mosquitto_loop_stop waits for the network thread, whose
        // callbacks take m_mutex, so holding it here could leave the two waiting for each other.
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop_stop(m_mosq, false);
        m_started = false;
    }

private:
    void Connected(int rc) {
        if (rc != MQTT_RC_SUCCESS) {
            return;  // told by the hub's own connection, refused alike
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_leaving) {
            return;
        }
        // Runs at each connection, the first and later ones alike. After a lost connection the
        // broker may have published the will, so the current status has to be sent again to
        // replace "offline".
        m_connected = true;
        Publish(m_statusTopic, m_online ? kOnline : kOffline);
        if (!m_lastAction.empty()) {
            Publish(m_actionTopic, m_lastAction);
        }
    }

    // Callers hold m_mutex, which keeps the order of publishing the same as the order of the
    // changes. Messages are retained, so a later subscriber gets the latest one at once.
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, true, nullptr);
    }

    const MqttSettings& m_settings;
    const std::string m_clientId;
    const std::string m_statusTopic;
    const std::string m_actionTopic;
    mosquitto* m_mosq = nullptr;
    bool m_started = false;
    std::mutex m_mutex;  // a status and its change published in the order they came
    bool m_online = false;
    bool m_connected = false;
    // Not set back after Stop, so a stopped link is not meant to be started again.
    bool m_leaving = false;
    std::string m_lastAction;
};

// The main connection and the owner of the status links. The maps of controllers and links are
// filled in the constructor and not changed afterwards, so they are read from several threads
// without a lock; m_stopping is guarded by m_wakeMutex, and m_askers and the drop counters are
// left to the network thread.
class CMosquittoFace final : public CFace {
public:
    explicit CMosquittoFace(FaceContext& context)
        : m_settings(context.options.mqtt),
          m_clientId(m_settings.clientId.empty() ? "vorn-hub-" + m_settings.hubName
                                                 : m_settings.clientId),
          m_registry(context.controllers),
          m_actions(context.options.actions),
          m_memory(kRememberFor, m_settings.memoryBytes) {
        for (CController* controller : context.controllers.All()) {
            const std::string& name = controller->Settings().name;
            m_controllers[name] = controller;
            m_statusLinks[name] = std::make_unique<CStatusLink>(m_settings, m_clientId, name);
            // The link is put in the map just before the watcher is added, so at() finds it. A
            // change told before the link has connected is only stored, and published on
            // connecting.
            controller->AddStateWatcher([this](const CController& changed, bool online) {
                m_statusLinks.at(changed.Settings().name)->Tell(online);
            });
        }
    }

    ~CMosquittoFace() override {
        // The network thread must have been joined before its client is destroyed.
        Stop();
        if (m_mosq != nullptr) {
            mosquitto_destroy(m_mosq);
        }
    }

    // Opens no connection: it makes the clients, their TLS and their wills ready, so that a bad
    // file or topic is reported through error before Start.
    bool Listen(std::string& error) override {
        static Library library;
        // A clean session: asks published while the hub was away are not
        // kept for it, so none is run long after it was meant.
        m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
        if (m_mosq == nullptr) {
            error = "MQTT: cannot set up a client: " + std::string(std::strerror(errno));
            return false;
        }
        std::string password;
        if (!m_settings.username.empty() && !m_settings.passwordFile.empty()) {
            password = FirstLine(
                ReadSecretFile(m_settings.passwordFile, "the MQTT password file", error));
            // An empty first line counts as a failure too. A user without a password is configured
            // by leaving passwordFile empty.
            if (password.empty()) {
                error = "MQTT: " + error;
                return false;
            }
        }
        // Has the library lock its own state, which is needed when mosquitto_loop and a publish
        // from a reply run on different threads.
        mosquitto_threaded_set(m_mosq, true);  // its network thread is the face's own
        error = SetUpClient(m_mosq, m_settings, password);
        for (auto& [name, link] : m_statusLinks) {
            // After the first failure the remaining links are passed over, so the first reason is
            // the one returned.
            if (error.empty()) {
                error = link->Prepare(password);
            }
        }
        // Overwritten after the last Prepare, which is the last to need it, and before the return
        // below, so that a failure clears it as well.
        std::fill(password.begin(), password.end(), '\0');
        if (!error.empty()) {
            return false;
        }
        // Set before connecting, like the links' wills: a hub that dies is then shown as offline
        // on its own topic.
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

    // Needs a successful Listen. The thread comes last, when the watch and the links are in place.
    void Start() override {
        m_watch = m_registry.Record().Watch([this](const RecordEntry& entry) {
            // Plain asks carry no action name and leave the retained last action as it was.
            if (entry.action.empty()) {
                return;
            }
            const auto link = m_statusLinks.find(entry.controller);
            if (link != m_statusLinks.end()) {
                // The replace handler puts a substitute character for bytes that are not UTF-8; by
                // default dump would throw on them.
                link->second->TellAction(
                    nlohmann::json{{"name", entry.action},
                                   {"by", entry.by},
                                   {"at", IsoTime(entry.at)},
                                   {"code", entry.code},
                                   {"done", entry.done}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
        });
        for (auto& [name, link] : m_statusLinks) {
            // Told before the link starts, so its first connection publishes the controller's
            // state as it is and not the initial "offline".
            link->Tell(m_controllers.at(name)->Online());
            link->Start();
        }
        m_thread = std::thread([this] { Run(); });
    }

    std::string Describe() const override {
        return "MQTT: " + m_settings.hubName + " on the broker at " + m_settings.host + ":" +
               std::to_string(m_settings.port) + ", topics under " + m_settings.prefix + "/";
    }

    void Stop() override {
        // The watch goes first, so the record stops calling into links that are about to close.
        // Setting m_watch to 0 and checking joinable below let Stop run again from the destructor.
        if (m_watch != 0) {
            m_registry.Record().Unwatch(m_watch);
            m_watch = 0;
        }
        {
            // Changed under the mutex so that Run cannot check the flag, miss the notify and then
            // sleep its whole back-off.
            const std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Side by side, so that the stop takes as long as the slowest link.
        std::vector<std::thread> stopping;
        for (auto& [name, link] : m_statusLinks) {
            // A plain pointer for the lambda, since C++17 does not let it capture the structured
            // binding link.
            CStatusLink* one = link.get();
            try {
                stopping.emplace_back([one] { one->Stop(); });
            } catch (const std::system_error&) {
                // With no thread to be had the link is stopped here instead, which takes longer
                // but leaves none running.
                one->Stop();
            }
        }
        // Run sees the flag after at most one look at the socket, or at once if it is waiting to
        // reconnect, and then spends up to about a second in Leave.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (std::thread& thread : stopping) {
            thread.join();
        }
    }

private:
    std::string Where() const { return m_settings.host + ":" + std::to_string(m_settings.port); }
    // With prefix "vorn" and hub "lab" this is "vorn/_hubs/lab".
    std::string HubTopic() const { return m_settings.prefix + "/_hubs/" + m_settings.hubName; }
    std::string AskTopic(const std::string& name) const {
        return m_settings.prefix + "/" + name + "/ask";
    }
    // The plus stands for exactly one topic level: "vorn/oven/action/+" takes
    // "vorn/oven/action/reset" but not "vorn/oven/action/reset/now".
    std::string ActionTopics(const std::string& name) const {
        return m_settings.prefix + "/" + name + "/action/+";
    }

    bool Stopping() {
        const std::lock_guard<std::mutex> lock(m_wakeMutex);
        return m_stopping;
    }

    // The network thread: the broker's socket, and a connection again with
    // back-off whenever it goes (a second at first, 30 s at most).
    void Run() {
        // rc carries the latest result round the loop: while it is success the socket is served,
        // otherwise the code below waits and sets it anew by reconnecting.
        int rc = mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.port,
                                         m_settings.keepaliveSeconds);
        int failures = 0;
        bool told = false;
        while (!Stopping()) {
            if (rc == MOSQ_ERR_SUCCESS) {
                // The callbacks run inside this call, so Connected and Request are on this thread,
                // and a slow one holds up the connection.
                rc = mosquitto_loop(m_mosq, kLoopLookMs, 1);
                if (rc == MOSQ_ERR_SUCCESS) {
                    // Reset once the broker has accepted the hub and not as soon as the socket
                    // opens. A broker that takes the TCP connection but refuses the login
                    // therefore still meets growing waits.
                    if (m_connected.load()) {
                        failures = 0;
                        told = false;
                    }
                    continue;
                }
            }
            m_connected = false;
            // One line for each outage, however many tries it takes; told is cleared when the hub
            // is connected again.
            if (!told) {
                LogLine("MQTT: no connection to the broker at " + Where() + " (" + Why(rc) +
                        "); trying again");
                told = true;
            }
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            // The count is raised first, so the first wait is BackOff(1). A stop wakes it early
            // through the predicate.
            m_wake.wait_for(lock, CController::BackOff(++failures), [this] { return m_stopping; });
            if (m_stopping) {
                break;
            }
            // Released before reconnecting, which can take a while, as Stop needs this mutex to
            // set its flag.
            lock.unlock();
            rc = mosquitto_reconnect_async(m_mosq);
        }
        Leave();
    }

    // Offline for the hub, then a clean disconnect (which keeps the broker
    // from sending the will), within a second. The controllers' own
    // connections say they are offline.
    void Leave() {
        // With no connection there is nothing to send "offline" on; a broker that lost the hub has
        // its will.
        if (!m_connected.load()) {
            return;
        }
        Publish(HubTopic(), kOffline, true);
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The publish and the disconnect still need the loop to be sent, so it is run until it
        // reports the closed connection as an error, or until the deadline.
        while (std::chrono::steady_clock::now() < deadline &&
               mosquitto_loop(m_mosq, kLoopLookMs, 1) == MOSQ_ERR_SUCCESS) {
        }
        m_connected = false;
    }

    void Publish(const std::string& topic, const std::string& payload, bool retain) {
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, retain, nullptr);
    }

    // Plain functions for the C library; self is the face given to mosquitto_new.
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
            // m_connected stays false, so Run goes on counting failures.
            return;
        }
        LogLine("MQTT: connected to " + Where() + " as " + m_settings.hubName);
        // Subscribed at each connection, because with a clean session the broker forgets
        // subscriptions when the connection ends.
        for (const auto& [name, controller] : m_controllers) {
            mosquitto_subscribe_v5(m_mosq, nullptr, AskTopic(name).c_str(), kQos, 0, nullptr);
            mosquitto_subscribe_v5(m_mosq, nullptr, ActionTopics(name).c_str(), kQos, 0, nullptr);
        }
        m_connected = true;
        // Retained, so it replaces an "offline" left by the will or by an earlier stop.
        Publish(HubTopic(), kOnline, true);
    }

    // The reason logged is that of the latest drop. After one told at 0 s, drops at 2, 5 and 8 s
    // are only counted; one at 12 s is logged with "4 requests dropped", itself included.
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
        // Looked up before the reason for a drop is told, so a request naming a controller this
        // hub does not have leaves no line in the log.
        const auto found = m_controllers.find(request.controller);
        if (found == m_controllers.end()) {
            return;  // not one of this hub's
        }
        if (!dropped.empty()) {
            TellDropped(dropped);
            return;
        }
        const std::string& respond = request.respondTo;
        // Joined to the response topic by a zero byte to make the key. An MQTT topic cannot
        // contain one, so two different pairs cannot run together into the same key.
        const std::string& correlation = request.correlation;
        // Without correlation data a request cannot be told from another.
        const std::string key = correlation.empty() ? "" : respond + '\0' + correlation;
        Ask ask;
        if (!request.action.empty()) {
            const auto action = m_actions.find(request.action);
            if (action == m_actions.end()) {
                TellDropped("a request to " + topic + " named no action of this hub's ([actions] "
                            "in its configuration) and was dropped");
                return;
            }
            // The request names the action, and the commands come from the hub's configuration;
            // the payload is not used here.
            ask.commands = action->second;
            ask.action = request.action;
        } else {
            // Built from the length, as the payload is bytes that may include zeros, and sent on
            // as one command.
            ask.commands = {std::string(static_cast<const char*>(message.payload),
                                        static_cast<size_t>(message.payloadlen))};
        }
        // Goes by the kind of request and not the number of commands: an action with a single
        // command is answered in JSON too.
        const bool several = !request.action.empty();
        // A request without a key is run each time it arrives.
        if (!key.empty()) {
            Outcome first;
            switch (m_memory.Take(key, CRequestMemory::Clock::now(), first)) {
                case CRequestMemory::Seen::kUnderWay:
                    return;  // its answer goes to the same topic
                case CRequestMemory::Seen::kAnswered:
                    // Answered from the remembered outcome, without submitting the commands a
                    // second time.
                    Respond(respond, correlation, first, several);
                    return;
                case CRequestMemory::Seen::kNew:
                    break;
            }
        }
        ask.asker = AskerOf(respond);
        ask.face = "mqtt";
        ask.by = "mqtt " + respond;
        // Captures copies, since the request and its strings are gone when a later reply runs. It
        // also holds this, so the face has to be there until the reply has come. A new key is
        // settled here, by Forget or by Answered.
        ask.reply = [this, respond, correlation, key, several](const Outcome& outcome) {
            if (!key.empty()) {
                if (outcome.Last().code == kErrQueueFull) {
                    m_memory.Forget(key);  // not sent, so a request sent again may run
                } else {
                    m_memory.Answered(key, outcome);
                }
            }
            Respond(respond, correlation, outcome, several);
        };
        found->second->Submit(std::move(ask));
    }

    // Each response topic is an asker of its own, served in turn. The
    // network thread's alone; forgotten all at once past its bound.
    AskerId AskerOf(const std::string& topic) {
        // Topics are chosen by the requesters, so the map needs a bound. When topic 4097 arrives
        // the 4096 known ones are cleared and it alone is kept; the others get a new asker at
        // their next request.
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

    // An ask's answer is the device's bytes, or the failure's message; an
    // action's is JSON: {"answers": [...]}, with "error" and "done" where
    // a command failed.
    void Respond(const std::string& topic, const std::string& correlation, const Outcome& outcome,
                 bool several) {
        // The last answer decides success or failure for the whole outcome, as its code goes into
        // the "code" property.
        const Answer& answer = outcome.Last();
        mosquitto_property* properties = nullptr;
        if (!correlation.empty()) {
            // The length fits in 16 bits because MQTT itself carries binary data with a two-byte
            // length. Sent back unchanged, it lets the requester match answer and request.
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                          correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        }
        // Added on success too, with 0, because the payload alone does not show whether it is the
        // device's bytes or an error message.
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "code",
                                           std::to_string(answer.code).c_str());
        std::string payload = answer.code == 0 ? answer.bytes : answer.message;
        if (several) {
            nlohmann::json body = {{"answers", nlohmann::json::array()}};
            // Lists the completed commands alone: if Done() is 1 for an action of three, answers
            // has one item, and a failure adds "done": 1 beside the error.
            for (size_t i = 0; i < outcome.Done(); ++i) {
                body["answers"].push_back(outcome.answers[i].bytes);
            }
            if (answer.code != 0) {
                body["error"] = {{"code", answer.code}, {"message", answer.message}};
                body["done"] = outcome.Done();
            }
            // Device bytes need not be UTF-8, which JSON requires, so invalid ones are replaced
            // and dump does not throw. A plain ask's answer skips this and keeps its bytes.
            payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // Not retained: an answer is for the one waiting, not for whoever subscribes to the topic
        // later.
        mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, false, properties);
        // The publish works on its own copy of the properties, so the list is still the face's to
        // free.
        mosquitto_property_free_all(&properties);
    }

    // Declared first because m_clientId and m_memory are initialised from it, and because the
    // status links refer to it and must be destroyed before it.
    const MqttSettings m_settings;
    const std::string m_clientId;
    // The controllers are not owned; the pointers come from the registry.
    std::map<std::string, CController*> m_controllers;
    std::map<std::string, std::unique_ptr<CStatusLink>> m_statusLinks;
    CRegistry& m_registry;
    const std::map<std::string, std::vector<std::string>> m_actions;
    int m_watch = 0;  // of the record
    std::unordered_map<std::string, AskerId> m_askers;
    CRequestMemory m_memory;
    // Null until Listen, and destroyed with the face.
    mosquitto* m_mosq = nullptr;
    std::thread m_thread;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_connected{false};
    uint64_t m_dropped = 0;  // the network thread's
    std::chrono::steady_clock::time_point m_lastDropTold{};
};

}  // namespace

const bool kMqttFaceBuilt = true;

// The face copies the MQTT settings and the actions but keeps a reference to the registry and
// pointers to its controllers, so these must outlive it.
std::unique_ptr<CFace> CreateMqttFace(FaceContext& context) {
    return std::make_unique<CMosquittoFace>(context);
}

}  // namespace vorn::hub
