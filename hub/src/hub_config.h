// SPDX-License-Identifier: MIT
// vorn-hub's configuration file, TOML:
//
//   [http]
//   listen = "127.0.0.1:8080"
//   token_file = "/etc/vorn/hub.token"
//
//   name = "cell-7"             # the hub's name on the broker
//
//   [mqtt]
//   host = "broker.example"
//   port = 8883
//   keepalive = 30
//   prefix = "vorn"
//   username = "cell-7"
//   password_file = "/etc/vorn/mqtt.password"
//   ca_file = "/etc/vorn/broker-ca.pem"   # TLS; cert_file and key_file for a client certificate
//
//   [[controller]]
//   name = "lamp"
//   port = "/dev/serial/by-id/usb-..."
//   listen = "127.0.0.1:4001"   # its raw-frame port, if any
//   mode = "fast"               # or "fixed"
//   timeout_ms = 500
//   tail_wait_ms = 0
//
// Options on the command line override it.
#pragma once

#include <string>

#include "hub_options.h"

namespace vorn::hub {

// Where the configuration is looked for when --config does not say.
extern const char kDefaultConfigPath[];

// Reads FILE into `options`: "" when it is a good one, else what is wrong,
// with its line ("hub.toml:7: ...").
std::string ReadHubConfig(const std::string& path, HubOptions& options);
// The file's options with the command line's over them, into `file`: a
// controller of the same name replaced, --http, --token-file, --mqtt,
// --mqtt-keepalive, --name, --fixed and --timeout taking the place of the file's.
void MergeCommandLine(HubOptions& file, const HubOptions& commandLine);
// The same from TOML text, `name` standing for the file in messages.
std::string ParseHubConfig(const std::string& text, const std::string& name, HubOptions& options);

}  // namespace vorn::hub
