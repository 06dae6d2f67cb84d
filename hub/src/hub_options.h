// SPDX-License-Identifier: MIT
// vorn-hub's command line: its controllers, each with the port it opens
// and where its raw-frame face listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
    size_t memoryBytes = 16u << 20;  // what repeated requests are remembered in
    std::string username;
    std::string passwordFile;  // read once, by its owner only
    std::string caFile;        // TLS, the broker's certificate checked against it
    std::string certFile;      // the hub's own, where the broker asks for one
    std::string keyFile;
};

// What any one connection may take of the hub.
struct HubLimits {
    size_t headBytes = 16384;  // a request's head
    size_t headFields = 100;
    std::chrono::milliseconds headTime{10000};  // from the connection, or the request's first byte
    size_t bodyBytes = 4096;                     // in any framing
    std::chrono::milliseconds keepAliveIdle{30000};
    size_t connections = 512;                     // each face's; the oldest idle makes room
    std::chrono::milliseconds rawIdle{600000};    // a raw client with nothing sent or asked
};

// The demo's menu: on switches the light on as the demo does, off switches it off.
std::map<std::string, std::vector<std::string>> DefaultActions();

struct HubOptions {
    enum Action { kRun, kHelp, kVersion, kBadUsage } action = kRun;
    std::vector<ControllerEntry> controllers;
    std::string httpHost;  // "" for no HTTP face
    int httpPort = -1;
    std::string tokenFile;
    std::vector<std::string> httpNames;  // host names the HTTP face answers to, beside its addresses
    std::string refusal;  // the answer the page shows as the device's refusal, "" for none
    // Named sequences of commands, each run as one unit.
    std::map<std::string, std::vector<std::string>> actions = DefaultActions();
    std::string recordFile;  // "" for the record in memory only
    uint64_t recordFileBytes = 10u << 20;
    HubLimits limits;
    MqttSettings mqtt;
    bool mqttKeepaliveGiven = false;
    std::string configPath;  // --config, "" for the default where it exists
    std::string configRead;  // the file the options came from, "" for none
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

// What --help prints of the command line.
std::string HubUsage();

}  // namespace vorn::hub
