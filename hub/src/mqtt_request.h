// SPDX-License-Identifier: MIT
// What an MQTT request to PREFIX/NAME/ask carries beside its command: the
// topic its answer goes to, and the correlation data that tells it apart.
#pragma once

#include <string>

struct mqtt5__property;

namespace vorn::hub {

struct MqttRequest {
    std::string controller;   // NAME
    std::string respondTo;    // its Response Topic, a topic one may publish to
    std::string correlation;  // "" where it has none
};

// "" with `request` set, else why the request is dropped. `topic` is one
// the hub subscribed to: PREFIX/+/ask.
std::string ReadMqttRequest(const std::string& topic, const std::string& prefix,
                            const mqtt5__property* properties, MqttRequest& request);

}  // namespace vorn::hub
