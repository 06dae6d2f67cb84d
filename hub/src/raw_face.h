// SPDX-License-Identifier: MIT
// A controller as a TCP port that speaks its own frames: every client that
// works with the controller's line works here unchanged. Each connection is
// an asker: one ask at a time, in its own order; its answer frame comes
// back, or none when the ask failed (as from a device that did not answer).
// While its ask waits, nothing more is read from it, so a client that
// pipelines is held back by TCP itself.
#pragma once

#include <memory>
#include <string>

#include "controller.h"
#include "log.h"

namespace vorn::hub {

class CRawFace {
public:
    virtual ~CRawFace() = default;
    // Listens on HOST:PORT (PORT 0: any free one). False, with the reason.
    virtual bool Listen(const std::string& host, const std::string& port, std::string& error) = 0;
    // Where it listens, "127.0.0.1:4001".
    virtual std::string Address() const = 0;
    // Serves on a thread of its own until Stop.
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

std::unique_ptr<CRawFace> CreateRawFace(CController& controller);

}  // namespace vorn::hub
