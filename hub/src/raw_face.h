// SPDX-License-Identifier: MIT
// A controller as a TCP port that speaks its own frames: every client that
// works with the controller's line works here unchanged. Each connection is
// an asker: its asks one at a time, in its own order, taking turns with
// every other asker; its answer frame comes back, or none when the ask
// failed (as from a device that did not answer). A client that shuts down
// its sending side still gets the answers it asked for; one whose
// connection is reset gets nothing more, and its asks not yet sent are dropped.
#pragma once

#include <memory>

#include "face.h"

namespace vorn::hub {

std::unique_ptr<CFace> CreateRawFace(FaceContext& context, const ControllerEntry& entry);

}  // namespace vorn::hub
