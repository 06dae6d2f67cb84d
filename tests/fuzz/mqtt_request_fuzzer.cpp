// SPDX-License-Identifier: MIT
// Fuzzes the properties of an MQTT request as the broker hands them on:
// any response topic, correlation data and other properties, in any
// order, on an ask's or an action's topic or another. A request taken
// answers on a topic one may publish to outside the hub's own, and
// carries its correlation data whole.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "mqtt_request.h"

using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mosquitto_property* properties = nullptr;
    std::string firstCorrelation;
    bool correlationGiven = false;
    // Each property: a byte for its kind, a byte for its length, its bytes.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at] % 4;
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::string value(reinterpret_cast<const char*>(data) + at + 2, length);
        at += 2 + length;
        switch (kind) {
            case 0:
                mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC,
                                              value.c_str());
                break;
            case 1:
                if (!correlationGiven) {
                    firstCorrelation = value;
                    correlationGiven = true;
                }
                mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                              value.data(), static_cast<uint16_t>(value.size()));
                break;
            case 2:
                mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                                   value.c_str(), "x");
                break;
            default:
                mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, value.c_str());
                break;
        }
    }
    // The topic too, from the first byte: an ask or an action of its own name.
    const char* const kTopics[] = {"vorn/lamp/ask", "vorn/lamp/action/on", "vorn/lamp/action/",
                                   "vorn/lamp/action/a/b", "vorn/ask", "plant/lamp/ask"};
    const char* topic = kTopics[size > 0 ? data[0] % 6 : 0];
    vorn::hub::MqttRequest request;
    const std::string why = vorn::hub::ReadMqttRequest(topic, "vorn", properties, request);
    const bool ours = topic == kTopics[0] || topic == kTopics[1];
    Check(ours ? request.controller == "lamp" : request.controller.empty() && !why.empty());
    if (why.empty()) {
        Check(mosquitto_pub_topic_check(request.respondTo.c_str()) == MOSQ_ERR_SUCCESS);
        Check(request.respondTo.rfind("vorn/", 0) != 0 && request.respondTo != "vorn");
        Check(request.correlation == firstCorrelation);
        Check(request.action == (topic == kTopics[1] ? "on" : ""));
    }
    mosquitto_property_free_all(&properties);
    return 0;
}
