// SPDX-License-Identifier: MIT
// Fuzzes the hub's configuration file: any text is taken or told with the
// file's name and a line, never thrown out of, and what it takes is within
// the bounds the hub checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "hub_config.h"

using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vorn::hub::HubOptions options;
    const std::string why = vorn::hub::ParseHubConfig(text, "hub.toml", options);
    if (!why.empty()) {
        Check(why.rfind("hub.toml:", 0) == 0);
        return 0;
    }
    for (const vorn::hub::ControllerEntry& entry : options.controllers) {
        Check(vorn::hub::IsControllerName(entry.settings.name));
        Check(!entry.settings.port.empty());
        Check(entry.settings.timeoutMs <= 3600000 && entry.settings.tailWaitMs <= 5100);
    }
    Check(options.limits.connections >= 1 && options.limits.bodyBytes >= 256);
    Check(options.httpPort >= -1 && options.httpPort <= 65535);
    return 0;
}
