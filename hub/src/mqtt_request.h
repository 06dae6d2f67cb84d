// SPDX-License-Identifier: MIT
// What an MQTT request to PREFIX/NAME/ask or PREFIX/NAME/action/ACTION
// carries beside its payload: the topic its answer goes to, and the
// correlation data that tells it apart.
#pragma once

#include <string>

struct mqtt5__property;

namespace vorn::hub {

struct MqttRequest {
    std::string controller;   // NAME
    std::string action;       // ACTION; "" for an ask
    std::string respondTo;    // its Response Topic, a topic one may publish to
    std::string correlation;  // "" where it has none
};

// "" with `request` set, else why the request is dropped. `topic` is one
// the hub subscribed to: PREFIX/+/ask or PREFIX/+/action/+. A response
// topic under PREFIX is refused: the hub's own topics are not a
// requester's to have answers published on, with the hub's rights.
std::string ReadMqttRequest(const std::string& topic, const std::string& prefix,
                            const mqtt5__property* properties, MqttRequest& request);

}  // namespace vorn::hub
