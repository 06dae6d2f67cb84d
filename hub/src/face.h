// SPDX-License-Identifier: MIT
// A face is one way in to the hub's controllers: raw frames, HTTP, MQTT.
// Each is given the controllers and the listeners, and works on the hub's
// one event loop; main starts and stops them knowing none by type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hub_options.h"
#include "listeners.h"
#include "registry.h"

namespace vorn::hub {

// What every face is given. All of it outlives the faces.
struct FaceContext {
    boost::asio::io_context& loop;
    CRegistry& controllers;
    CListeners& listeners;
    const HubOptions& options;
};

class CFace {
public:
    virtual ~CFace() = default;
    // Takes what it serves on (its addresses, its secrets); false with the
    // reason when it cannot. Nothing is served yet. On the event loop.
    virtual bool Listen(std::string& error) = 0;
    // Serves, from now until Stop. On the event loop.
    virtual void Start() = 0;
    // Takes nothing more and closes its connections; the listeners stay
    // the listeners' own. On the event loop.
    virtual void Stop() = 0;
    // For the log: "HTTP on 127.0.0.1:8080, with a token".
    virtual std::string Describe() const = 0;
};

// The faces the options ask for, in the order they are started.
std::vector<std::unique_ptr<CFace>> CreateFaces(FaceContext& context);

}  // namespace vorn::hub
