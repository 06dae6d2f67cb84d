// SPDX-License-Identifier: MIT
// The hub on an MQTT v5 broker. A client publishes a command's bytes to
// PREFIX/NAME/ask with a response topic and correlation data; the answer
// goes to that topic with the same correlation data and a user property
// "code" ("0", else the link's negative code, the payload then its
// message). PREFIX/NAME/status and PREFIX/_hubs/HUB are retained "online"
// or "offline", the hub's by its will when it dies.
#pragma once

#include <memory>

#include "face.h"

namespace vorn::hub {

std::unique_ptr<CFace> CreateMqttFace(FaceContext& context);
// Whether this hub was built with its MQTT face (libmosquitto): where not,
// --mqtt is refused, saying so.
extern const bool kMqttFaceBuilt;

}  // namespace vorn::hub
