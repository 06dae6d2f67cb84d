// SPDX-License-Identifier: MIT
// The hub over HTTP: asks as JSON, the controllers' states and counts, and
// the metrics in Prometheus's text format. Every ask goes to its
// controller's queue as a raw client's does; the face never touches a port.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller.h"

namespace vorn::hub {

class CHttpFace {
public:
    virtual ~CHttpFace() = default;
    // Listens on HOST:PORT (PORT 0: any free one). A `token` other than ""
    // is asked of every request, as "Authorization: Bearer TOKEN". False,
    // with the reason.
    virtual bool Listen(const std::string& host, int port, const std::string& token,
                        std::string& error) = 0;
    virtual std::string Address() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

std::unique_ptr<CHttpFace> CreateHttpFace(const std::vector<CController*>& controllers);

// The HTTP status for what became of an ask.
int HttpStatusOf(int32_t code);
// Whether two texts are equal, in a time that tells nothing of where they differ.
bool SameSecret(const std::string& a, const std::string& b);
// The secret in a token file: its first line; "" with `error` set when the
// file cannot be read, is empty, or others than its owner may read it.
std::string ReadTokenFile(const std::string& path, std::string& error);

}  // namespace vorn::hub
