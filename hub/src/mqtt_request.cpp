// SPDX-License-Identifier: MIT
#include "mqtt_request.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>

namespace vorn::hub {
namespace {

// NAME and ACTION of "NAME/ask" or "NAME/action/ACTION"; false for another topic.
bool SplitRequestTopic(const std::string& rest, std::string& controller, std::string& action) {
    const size_t slash = rest.find('/');
    // No slash at all, or an empty NAME: "mc1" and "/ask" both stop here.
    if (slash == 0 || slash == std::string::npos) {
        return false;
    }
    controller = rest.substr(0, slash);
    const std::string kind = rest.substr(slash + 1);
    constexpr char kAction[] = "action/";
    if (kind == "ask") {
        action.clear();
        return true;
    }
    // ACTION is one non-empty topic level: "mc1/action/home" gives "home", while "mc1/action/" and
    // "mc1/action/a/b" fail. sizeof counts the terminating null, so the literal's length is 8 - 1
    // = 7.
    if (kind.rfind(kAction, 0) == 0 && kind.size() > sizeof kAction - 1 &&
        kind.find('/', sizeof kAction - 1) == std::string::npos) {
        action = kind.substr(sizeof kAction - 1);
        return true;
    }
    return false;
}

}  // namespace

std::string ReadMqttRequest(const std::string& topic, const std::string& prefix,
                            const mosquitto_property* properties, MqttRequest& request) {
    request.controller.clear();
    // The slash is part of the match: under the prefix "vorn", "vornado/mc1/ask" does not pass.
    // The size test wants at least one character after it.
    const bool underPrefix = topic.size() > prefix.size() + 1 && topic.rfind(prefix + "/", 0) == 0;
    if (!underPrefix ||
        !SplitRequestTopic(topic.substr(prefix.size() + 1), request.controller, request.action)) {
        request.controller.clear();
        return "a request to " + topic + " is none the hub takes and was dropped";
    }
    char* responseTopic = nullptr;
    // The library hands over a heap copy, freed below once it is in `request`; without the
    // property the pointer stays null.
    mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false);
    if (responseTopic == nullptr) {
        return "a request to " + topic + " had no response topic and was dropped";
    }
    request.respondTo = responseTopic;
    std::free(responseTopic);
    void* data = nullptr;
    uint16_t length = 0;
    mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false);
    // Correlation data is binary, so it is copied by length and may hold zero bytes. Without it
    // the pointer is null and the length taken as 0, which gives "".
    request.correlation.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
    std::free(data);
    // Wildcards are for subscribing only: "a/+" or "a/#" fails here.
    if (mosquitto_pub_topic_check(request.respondTo.c_str()) != MOSQ_ERR_SUCCESS) {
        return "a request to " + topic + " named no topic to answer on and was dropped";
    }
    // Both the bare prefix and what lies below it are refused; "vornado/x" is still allowed under
    // "vorn".
    if (request.respondTo == prefix || request.respondTo.rfind(prefix + "/", 0) == 0) {
        return "a request to " + topic + " named the hub's own topic " + request.respondTo +
               " to answer on and was dropped (answers go to a topic outside " + prefix + "/)";
    }
    return "";
}

}  // namespace vorn::hub
