// SPDX-License-Identifier: MIT
// The hub over HTTP: asks as JSON, the controllers' states and counts, the
// metrics in Prometheus's text format, the operator's page, and the live
// states over a WebSocket. Every ask goes to its controller's queue as a
// raw client's does; the face never touches a port.
//
// Every connection is bounded: its request head in bytes, fields and time,
// its body in any framing, its idle time, and the face's count of
// connections. A request must name the hub in its Host, come from the
// hub's own page where it carries an Origin, and send its JSON as JSON.
#pragma once

#include <memory>

#include "face.h"

namespace vorn::hub {

std::unique_ptr<CFace> CreateHttpFace(FaceContext& context);

}  // namespace vorn::hub
