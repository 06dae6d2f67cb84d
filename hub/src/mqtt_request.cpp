// SPDX-License-Identifier: MIT
#include "mqtt_request.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>

namespace vorn::hub {

std::string ReadMqttRequest(const std::string& topic, const std::string& prefix,
                            const mosquitto_property* properties, MqttRequest& request) {
    const size_t head = prefix.size() + 1;
    request.controller =
        topic.size() > head + 4 ? topic.substr(head, topic.size() - head - 4) : "";
    char* responseTopic = nullptr;
    mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false);
    if (responseTopic == nullptr) {
        return "a request to " + topic + " had no response topic and was dropped";
    }
    request.respondTo = responseTopic;
    std::free(responseTopic);
    void* data = nullptr;
    uint16_t length = 0;
    mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false);
    request.correlation.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
    std::free(data);
    if (mosquitto_pub_topic_check(request.respondTo.c_str()) != MOSQ_ERR_SUCCESS) {
        return "a request to " + topic + " named no topic to answer on and was dropped";
    }
    return "";
}

}  // namespace vorn::hub
