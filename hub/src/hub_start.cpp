// SPDX-License-Identifier: MIT
#include "hub_start.h"

#include <cstdio>

#include "config_keys.h"
#include "hub_config.h"
#include "hub_platform.h"
#include "mqtt_face.h"
#include "vorn/version.h"

namespace vorn::hub {

// Settles what happens before anything is served: either an answer with an exit status, or the
// options to run with. AnswerWithoutServing gives no value for a command line that wants a hub;
// ResolveOptions then lays that command line over the configuration file and checks the result as
// a whole.
std::optional<int> AnswerWithoutServing(const HubOptions& commandLine) {
    switch (commandLine.action) {
        case HubOptions::kHelp:
            std::fputs(HubUsage().c_str(), stdout);
            if (!kMqttFaceBuilt) {
                std::fputs("\nThis vorn-hub has no MQTT face yet: --mqtt and [mqtt] are refused.\n",
                           stdout);
            }
            std::printf("\nThe configuration file's keys (vorn-hub(1) tells each):\n%s",
                        ConfigKeysText().c_str());
            // Output is buffered, so a full disk may show only at the flush; it then gives status
            // 1 in place of 0.
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kVersion:
            std::printf("vorn-hub %s\n", VORN_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kBadUsage:
            std::fprintf(stderr, "vorn-hub: %s\nTry 'vorn-hub --help'.\n",
                         commandLine.error.c_str());
            return 2;
        case HubOptions::kRun:
            break;
    }
    return std::nullopt;
}

std::string ResolveOptions(const HubOptions& commandLine, HubOptions& options) {
    std::string path = commandLine.configPath;
    // The default file may be missing without complaint, but a path from --config goes to
    // ReadHubConfig unchecked.
    if (path.empty() && FileExists(DefaultConfigPath())) {
        path = DefaultConfigPath();
    }
    // Starting from the defaults keeps values of an earlier reading from living on in `options`.
    options = HubOptions();
    if (!path.empty()) {
        const std::string why = ReadHubConfig(path, options);
        if (!why.empty()) {
            return why;
        }
        // Must be set before CheckControllers, which accepts an empty list only when a file was
        // read.
        options.configRead = path;
    }
    MergeCommandLine(options, commandLine);
    // After the merge, so the computer's name is used only when neither the file nor --name gave
    // one.
    if (options.mqtt.hubName.empty()) {
        options.mqtt.hubName = HubNameOfHost(ThisHostName());
    }
    if (!kMqttFaceBuilt && !options.mqtt.host.empty()) {
        return "this vorn-hub has no MQTT face yet (the Windows hub is built without "
               "libmosquitto): leave out --mqtt and [mqtt], or use the Linux hub";
    }
    return CheckControllers(options);
}

}  // namespace vorn::hub
