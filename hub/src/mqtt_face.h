// SPDX-License-Identifier: MIT
// The hub on an MQTT v5 broker. A client publishes a command's bytes to
// PREFIX/NAME/ask with a response topic and correlation data; the answer
// goes to that topic with the same correlation data and a user property
// "code" ("0", else the link's negative code, the payload then its
// message). PREFIX/NAME/status and PREFIX/_hubs/HUB are retained "online"
// or "offline", the hub's by its will when it dies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller.h"
#include "hub_options.h"

namespace vorn::hub {

class CMqttFace {
public:
    virtual ~CMqttFace() = default;
    // Sets the face up and begins to connect, in the background and again
    // whenever the broker goes. False, with the reason, when the settings
    // cannot work (a TLS file that cannot be read, say).
    virtual bool Start(std::string& error) = 0;
    // Tells the broker the hub and its controllers are offline and leaves.
    virtual void Stop() = 0;
};

std::unique_ptr<CMqttFace> CreateMqttFace(const std::vector<CController*>& controllers,
                                          const MqttSettings& settings);

}  // namespace vorn::hub
