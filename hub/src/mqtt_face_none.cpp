// SPDX-License-Identifier: MIT
// A hub built without libmosquitto (the Windows hub, where no build of it
// is to be had): no MQTT face, and the options ask for none.
#include "mqtt_face.h"

namespace vorn::hub {

const bool kMqttFaceBuilt = false;

std::unique_ptr<CFace> CreateMqttFace(FaceContext&) {
    return nullptr;  // never asked for: the options refuse --mqtt first
}

}  // namespace vorn::hub
