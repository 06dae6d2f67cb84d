// SPDX-License-Identifier: MIT
#include "face.h"

#include "http_face.h"
#include "mqtt_face.h"
#include "raw_face.h"

namespace vorn::hub {

// Builds the faces the options ask for, in a fixed order: a raw face per controller with a listen
// port, then HTTP, where port 0 still counts as wanted, then MQTT, left out when its creation
// gives null.
std::vector<std::unique_ptr<CFace>> CreateFaces(FaceContext& context) {
    std::vector<std::unique_ptr<CFace>> faces;
    for (const ControllerEntry& entry : context.options.controllers) {
        if (!entry.listenPort.empty()) {
            faces.push_back(CreateRawFace(context, entry));
        }
    }
    if (context.options.httpPort >= 0) {
        faces.push_back(CreateHttpFace(context));
    }
    if (!context.options.mqtt.host.empty()) {
        if (std::unique_ptr<CFace> mqtt = CreateMqttFace(context)) {
            faces.push_back(std::move(mqtt));
        }
    }
    return faces;
}

}  // namespace vorn::hub
