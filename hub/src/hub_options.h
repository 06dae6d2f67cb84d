// SPDX-License-Identifier: MIT
// vorn-hub's command line: its controllers, each with the port it opens
// and where its raw-frame face listens.
#pragma once

#include <string>
#include <vector>

#include "controller.h"

namespace vorn::hub {

struct ControllerEntry {
    ControllerSettings settings;
    std::string listenHost;  // "" for no raw face
    std::string listenPort;
};

struct MqttSettings {
    std::string host;  // "" for no MQTT face
    int port = 1883;
    std::string hubName;
    std::string clientId;  // "" for vorn-hub-HUB
    int keepaliveSeconds = 30;
    std::string prefix = "vorn";
    std::string username;
    std::string passwordFile;  // read once, by its owner only
    std::string caFile;        // TLS, the broker's certificate checked against it
    std::string certFile;      // the hub's own, where the broker asks for one
    std::string keyFile;
};

struct HubOptions {
    enum Action { kRun, kHelp, kVersion, kBadUsage } action = kRun;
    std::vector<ControllerEntry> controllers;
    std::string httpHost;  // "" for no HTTP face
    int httpPort = -1;
    std::string tokenFile;
    MqttSettings mqtt;
    bool mqttKeepaliveGiven = false;
    std::string configPath;  // --config, "" for the default where it exists
    bool fixedGiven = false;
    uint32_t timeoutMs = 0;  // --timeout, 0 for none
    std::string error;       // for kBadUsage
};

// HOST:PORT or [HOST]:PORT, PORT a TCP port from 0 to 65535: into `host`
// (without brackets) and `port`.
enum class AddressFit { kFits, kNotHostPort, kBadPortNumber };
AddressFit SplitHostPort(const std::string& text, std::string& host, std::string& port);
// What --http says of an address it does not take.
std::string HttpAddressError(const std::string& text);

// What is wrong with an MQTT topic prefix or a hub's name; "" when nothing is.
std::string CheckTopicPrefix(const std::string& prefix);
std::string CheckHubName(const std::string& name);
// A host's name as a hub's: its first label, what a hub's name may not hold
// made '-'; "vorn-hub" for a host with no name.
std::string HubNameOfHost(const std::string& hostName);

// A controller's name: 1 to 64 of A-Z a-z 0-9 _ -.
bool IsControllerName(const std::string& name);
// NAME=PORT[@HOST:PORT]; "" when it is one, else what is wrong.
std::string ParseControllerEntry(const std::string& text, ControllerEntry& entry);
// The command line as it is; controllers may come from the file instead.
HubOptions ParseHubCommandLine(const std::vector<std::string>& args);
// What is wrong with the controllers once file and command line are one:
// none at all, or two of one name or on one port; "" when nothing is.
std::string CheckControllers(const HubOptions& options);

extern const char kHubUsage[];

}  // namespace vorn::hub
