// SPDX-License-Identifier: MIT
#include "hub_config.h"

#include <toml++/toml.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "config_keys.h"

namespace vorn::hub {
namespace {

// Reads the hub's TOML configuration into HubOptions and lays command-line settings over it. Each
// parser returns an empty string for success or one message that names the file and line, and
// ParseHubConfig stops at the first such message. Values go straight into the options as they are
// read, so a missing key keeps what was there, and a failed parse can leave the options partly
// changed. ReadHubConfig loads the text and hands it to ParseHubConfig; MergeCommandLine works on
// options that are already filled.
std::string At(const std::string& name, const toml::node& node, const std::string& what) {
    return name + ":" + std::to_string(node.source().begin.line) + ": " + what;
}

// What is wrong with a table's keys: one that is not among `known`.
std::string UnknownKey(const std::string& name, const toml::table& table,
                       const std::set<std::string>& known, const std::string& where) {
    // Stops at the first key that is not known and points at the line of its value, so one message
    // is given even where several keys are wrong.
    for (const auto& [key, value] : table) {
        if (known.count(std::string(key.str())) == 0) {
            return At(name, value, "unknown key '" + std::string(key.str()) + "' in " + where);
        }
    }
    return "";
}

std::string Text(const std::string& name, const toml::table& table, const char* key,
                 std::string& out) {
    const toml::node* node = table.get(key);
    // A missing key is no error and leaves `out` alone, so whatever the caller put there serves as
    // the default. An empty text in quotes does overwrite it.
    if (node == nullptr) {
        return "";
    }
    if (!node->is_string()) {
        return At(name, *node, std::string(key) + " must be a text in quotes");
    }
    out = node->as_string()->get();
    return "";
}

std::string WholeNumber(const std::string& name, const toml::table& table, const char* key,
                        int64_t least, int64_t most, uint32_t& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return "";
    }
    // The type is tested first because as_integer gives null for any other node. The range test
    // also protects the cast below: the bounds passed in this file lie between 0 and 1073741824,
    // which fits 32 bits.
    if (!node->is_integer() || node->as_integer()->get() < least ||
        node->as_integer()->get() > most) {
        return At(name, *node,
                  std::string(key) + " must be a whole number from " + std::to_string(least) +
                      " to " + std::to_string(most));
    }
    out = static_cast<uint32_t>(node->as_integer()->get());
    return "";
}

std::string ParseMqtt(const std::string& name, const toml::table& root, HubOptions& options) {
    const toml::node* node = root.get("mqtt");
    if (node == nullptr) {
        return "";
    }
    if (!node->is_table()) {
        return At(name, *node, "[mqtt] must be a table");
    }
    const toml::table& table = *node->as_table();
    MqttSettings& mqtt = options.mqtt;
    std::string why = UnknownKey(name, table, KeysOf("mqtt"), "[mqtt]");
    // Pairs each key with the field it fills. Once `why` is set the remaining keys are skipped, so
    // the first message is the one returned.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"host", &mqtt.host},
                            {"client_id", &mqtt.clientId},
                            {"username", &mqtt.username},
                            {"password_file", &mqtt.passwordFile},
                            {"ca_file", &mqtt.caFile},
                            {"cert_file", &mqtt.certFile},
                            {"key_file", &mqtt.keyFile},
                            {"prefix", &mqtt.prefix}}) {
        if (why.empty()) {
            why = Text(name, table, key, *out);
        }
    }
    // WholeNumber writes a uint32_t, so the numbers pass through locals that start from the
    // present settings. A missing or refused key therefore writes back the value that was there.
    uint32_t port = static_cast<uint32_t>(mqtt.port);
    uint32_t keepalive = static_cast<uint32_t>(mqtt.keepaliveSeconds);
    uint32_t memory = static_cast<uint32_t>(mqtt.memoryBytes);
    if (why.empty()) {
        why = WholeNumber(name, table, "memory_bytes", 65536, 1073741824, memory);
    }
    mqtt.memoryBytes = memory;
    if (why.empty()) {
        why = WholeNumber(name, table, "port", 1, 65535, port);
    }
    if (why.empty()) {
        why = WholeNumber(name, table, "keepalive", 5, 3600, keepalive);
    }
    // The prefix is checked when the file gives one; a prefix already in the options is not
    // checked here. The test for the key also keeps the dereference below from meeting a null.
    if (why.empty() && table.get("prefix") != nullptr) {
        const std::string wrong = CheckTopicPrefix(mqtt.prefix);
        why = wrong.empty() ? "" : At(name, *table.get("prefix"), wrong);
    }
    // The host may also have been set before this parse, so what counts is the field and not the
    // key. With no single key to blame, the message points at the table itself.
    if (why.empty() && mqtt.host.empty()) {
        why = At(name, *node, "[mqtt] needs the broker's host");
    }
    mqtt.port = static_cast<int>(port);
    mqtt.keepaliveSeconds = static_cast<int>(keepalive);
    return why;
}

// The names the HTTP face answers to: host names, as a browser's Host field gives them.
std::string Names(const std::string& name, const toml::table& table,
                  std::vector<std::string>& out) {
    const toml::node* node = table.get("names");
    if (node == nullptr) {
        return "";
    }
    const toml::array* list = node->as_array();
    if (list == nullptr) {
        return At(name, *node, "names must be a list of host names: [\"cell-7.example\"]");
    }
    for (const toml::node& element : *list) {
        const std::string* text =
            element.is_string() ? &element.as_string()->get() : nullptr;
        // The null test has to stay first, as the others read through the pointer. A colon is not
        // among the allowed characters, which fits HostIsOurs: it cuts the port off before it
        // compares names, so "cell:8080" in this list could never match.
        if (text == nullptr || text->empty() || text->size() > 253 ||
            text->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                std::string::npos) {
            return At(name, element,
                      "names holds host names: letters, digits, '.' and '-', without a port");
        }
        // Names are added to those already in the list. Ones accepted before a bad element stay
        // there when the parse fails.
        out.push_back(*text);
    }
    return "";
}

std::string ParseLimits(const std::string& name, const toml::table& root, HubLimits& limits) {
    const toml::node* node = root.get("limits");
    if (node == nullptr) {
        return "";
    }
    if (!node->is_table()) {
        return At(name, *node, "[limits] must be a table");
    }
    const toml::table& table = *node->as_table();
    std::string why = UnknownKey(name, table, KeysOf("limits"), "[limits]");
    struct Bound {
        const char* key;
        int64_t least;
        int64_t most;
        uint32_t value;
    };
    // Each row starts with the present limit, so a key the file leaves out keeps it. The times are
    // divided by 1000 to be compared and stored in whole seconds, the unit of their keys.
    Bound bounds[] = {
        {"head_bytes", 1024, 1048576, static_cast<uint32_t>(limits.headBytes)},
        {"head_fields", 8, 1000, static_cast<uint32_t>(limits.headFields)},
        {"head_seconds", 1, 600, static_cast<uint32_t>(limits.headTime.count() / 1000)},
        {"body_bytes", 256, 1048576, static_cast<uint32_t>(limits.bodyBytes)},
        {"keepalive_seconds", 1, 3600, static_cast<uint32_t>(limits.keepAliveIdle.count() / 1000)},
        {"connections", 1, 65536, static_cast<uint32_t>(limits.connections)},
        {"raw_idle_seconds", 1, 86400, static_cast<uint32_t>(limits.rawIdle.count() / 1000)},
    };
    for (Bound& bound : bounds) {
        if (why.empty()) {
            why = WholeNumber(name, table, bound.key, bound.least, bound.most, bound.value);
        }
    }
    // The indexes follow the order of the rows above; a row added or moved there must be matched
    // here, or a value lands in the wrong limit.
    limits.headBytes = bounds[0].value;
    limits.headFields = bounds[1].value;
    limits.headTime = std::chrono::seconds(bounds[2].value);
    limits.bodyBytes = bounds[3].value;
    limits.keepAliveIdle = std::chrono::seconds(bounds[4].value);
    limits.connections = bounds[5].value;
    limits.rawIdle = std::chrono::seconds(bounds[6].value);
    return why;
}

// [actions]: each key an action's name, its value the commands it runs as one unit.
std::string ParseActions(const std::string& name, const toml::table& root, HubOptions& options) {
    const toml::node* node = root.get("actions");
    if (node == nullptr) {
        return "";
    }
    if (!node->is_table()) {
        return At(name, *node, "[actions] must be a table: on = [\"IY A 200\", \"LC A 1\"]");
    }
    for (const auto& [key, value] : *node->as_table()) {
        const std::string action(key.str());
        // Action names follow the same rule as controller names, so a change to IsControllerName
        // changes which actions can be configured.
        if (!IsControllerName(action)) {
            return At(name, value, "an action's name is 1 to 64 of A-Z a-z 0-9 _ -, not '" +
                                       action + "'");
        }
        const toml::array* list = value.as_array();
        std::vector<std::string> commands;
        if (list != nullptr) {
            for (const toml::node& element : *list) {
                if (!element.is_string() || element.as_string()->get().empty()) {
                    // A null `list` doubles as the mark of a bad value: it is null when the value
                    // is no array, and is set so here for an element that is empty or no text.
                    // Both cases then share one message.
                    list = nullptr;
                    break;
                }
                commands.push_back(element.as_string()->get());
            }
        }
        if (list == nullptr || commands.size() > kMostCommandsInOneAsk) {
            return At(name, value,
                      action + " must be a list of up to " + std::to_string(kMostCommandsInOneAsk) +
                          " commands in quotes, such as [\"IY A 200\", \"LC A 1\"]; [] "
                          "removes it");
        }
        // An empty list takes away an action that is already in the options, and does nothing if
        // there is none by that name. A list with commands replaces the earlier one whole; the two
        // are not joined.
        if (commands.empty()) {
            options.actions.erase(action);
        } else {
            options.actions[action] = commands;
        }
    }
    return "";
}

std::string ParseRecord(const std::string& name, const toml::table& root, HubOptions& options) {
    const toml::node* node = root.get("record");
    if (node == nullptr) {
        return "";
    }
    if (!node->is_table()) {
        return At(name, *node, "[record] must be a table");
    }
    const toml::table& table = *node->as_table();
    std::string why = UnknownKey(name, table, KeysOf("record"), "[record]");
    if (why.empty()) {
        why = Text(name, table, "file", options.recordFile);
    }
    // Starts from the present size, so a [record] table that gives just a file keeps it.
    uint32_t bytes = static_cast<uint32_t>(options.recordFileBytes);
    if (why.empty()) {
        why = WholeNumber(name, table, "file_bytes", 4096, 1073741824, bytes);
    }
    options.recordFileBytes = bytes;
    return why;
}

}  // namespace

std::string ParseHubConfig(const std::string& text, const std::string& name, HubOptions& options) {
    toml::table root;
    try {
        // A syntax error is thrown by the parser and caught here, so callers get it in the same
        // "name:line: what" form as the other messages.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& error) {
        return name + ":" + std::to_string(error.source().begin.line) + ": " +
               std::string(error.description());
    }
    std::string why =
        UnknownKey(name, root, KeysOf(""), "the file");
    if (why.empty()) {
        why = Text(name, root, "name", options.mqtt.hubName);
    }
    // The name is checked when the file gives it, so a name already in the options is not refused
    // on the file's account.
    if (why.empty() && root.get("name") != nullptr) {
        const std::string wrong = CheckHubName(options.mqtt.hubName);
        why = wrong.empty() ? "" : At(name, *root.get("name"), wrong);
    }
    if (why.empty()) {
        why = ParseMqtt(name, root, options);
    }
    if (why.empty()) {
        why = ParseLimits(name, root, options.limits);
    }
    if (why.empty()) {
        why = ParseActions(name, root, options);
    }
    if (why.empty()) {
        why = ParseRecord(name, root, options);
    }
    // The sections are read in a fixed order, so with several mistakes the one reported need not
    // be the first in the file: a bad [mqtt] port is told before a bad [limits] value above it.
    if (!why.empty()) {
        return why;
    }
    if (const toml::node* http = root.get("http")) {
        if (!http->is_table()) {
            return At(name, *http, "[http] must be a table");
        }
        const toml::table& table = *http->as_table();
        why = UnknownKey(name, table, KeysOf("http"), "[http]");
        std::string listen;
        if (why.empty()) {
            why = Text(name, table, "listen", listen);
        }
        if (why.empty()) {
            why = Text(name, table, "token_file", options.tokenFile);
        }
        if (why.empty()) {
            why = Names(name, table, options.httpNames);
        }
        if (why.empty()) {
            why = Text(name, table, "refusal", options.refusal);
        }
        if (!why.empty()) {
            return why;
        }
        // Without a listen text the HTTP host and port stay as they were, so a table with just a
        // token_file does not change where the hub listens.
        if (!listen.empty()) {
            std::string port;
            if (SplitHostPort(listen, options.httpHost, port) != AddressFit::kFits) {
                return At(name, *table.get("listen"), HttpAddressError(listen));
            }
            // std::stol throws on text that is no number, so this relies on SplitHostPort having
            // accepted the port just before.
            options.httpPort = static_cast<int>(std::stol(port));
        }
    }
    if (const toml::node* list = root.get("controller")) {
        // This test is what lets the loop below use as_table without looking for null.
        if (!list->is_array_of_tables()) {
            return At(name, *list, "controllers are [[controller]] tables");
        }
        for (const toml::node& element : *list->as_array()) {
            const toml::table& table = *element.as_table();
            why = UnknownKey(name, table, KeysOf("controller"), "[[controller]]");
            std::string controllerName;
            std::string port;
            std::string listen;
            // The default passes the mode test below, so a mode that fails it must have come from
            // the file and its key is there to point at.
            std::string mode = "fast";
            ControllerEntry entry;
            for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &controllerName},
                                    {"port", &port},
                                    {"listen", &listen},
                                    {"mode", &mode}}) {
                if (why.empty()) {
                    why = Text(name, table, key, *out);
                }
            }
            if (why.empty()) {
                why = WholeNumber(name, table, "timeout_ms", 1, 3600000, entry.settings.timeoutMs);
            }
            if (why.empty()) {
                why = WholeNumber(name, table, "tail_wait_ms", 0, 5100, entry.settings.tailWaitMs);
            }
            // Text accepts a missing key and an empty text alike, so the two required settings are
            // tested for here, before they are joined.
            if (why.empty() && (controllerName.empty() || port.empty())) {
                why = At(name, element, "a [[controller]] needs its name and its port");
            }
            if (why.empty() && mode != "fast" && mode != "fixed") {
                why = At(name, *table.get("mode"),
                         "mode is \"fast\" or \"fixed\", not \"" + mode + "\"");
            }
            if (why.empty()) {
                // Joins the keys into one NAME=PORT@LISTEN text for the entry parser: name "a",
                // port "COM3" and listen "5000" give "a=COM3@5000". Without a listen key the "@"
                // part is left off.
                const std::string line = ParseControllerEntry(
                    controllerName + "=" + port + (listen.empty() ? "" : "@" + listen), entry);
                if (!line.empty()) {
                    // Told at the key it is about, where there is one.
                    const bool aboutName = line.find("NAME") != std::string::npos;
                    const toml::node* key = table.get(aboutName ? "name" : "listen");
                    why = At(name, key != nullptr ? *key : element, line);
                }
            }
            if (!why.empty()) {
                return why;
            }
            entry.settings.fixed = mode == "fixed";
            // An entry is added once all its checks have passed, but entries before a bad one
            // remain in the options.
            options.controllers.push_back(entry);
        }
    }
    return "";
}

void MergeCommandLine(HubOptions& file, const HubOptions& commandLine) {
    for (const ControllerEntry& given : commandLine.controllers) {
        bool replaced = false;
        for (ControllerEntry& entry : file.controllers) {
            if (entry.settings.name == given.settings.name) {
                // The whole entry is replaced, so a timeout, tail wait or mode the file gave for
                // this name goes with it.
                entry = given;
                replaced = true;
            }
        }
        if (!replaced) {
            file.controllers.push_back(given);
        }
    }
    // Runs after the merge, so these settings reach controllers from the file and from the command
    // line alike. The command line can turn fixed mode on but not off, and a timeout of 0 means
    // none was given.
    for (ControllerEntry& entry : file.controllers) {
        entry.settings.fixed = entry.settings.fixed || commandLine.fixedGiven;
        if (commandLine.timeoutMs != 0) {
            entry.settings.timeoutMs = commandLine.timeoutMs;
        }
    }
    // A negative port means no HTTP address was given, which leaves 0 as a value that can be. Host
    // and port are taken as a pair, so one from the file is never mixed with the other from the
    // command line.
    if (commandLine.httpPort >= 0) {
        file.httpHost = commandLine.httpHost;
        file.httpPort = commandLine.httpPort;
    }
    if (!commandLine.tokenFile.empty()) {
        file.tokenFile = commandLine.tokenFile;
    }
    // The broker's port follows its host: a port from the file is not kept for a broker named on
    // the command line, and a command-line port has no effect here without a host.
    if (!commandLine.mqtt.host.empty()) {
        file.mqtt.host = commandLine.mqtt.host;
        file.mqtt.port = commandLine.mqtt.port;
    }
    // A flag tells whether the keepalive was given, since the number alone does not show it.
    if (commandLine.mqttKeepaliveGiven) {
        file.mqtt.keepaliveSeconds = commandLine.mqtt.keepaliveSeconds;
    }
    if (!commandLine.mqtt.hubName.empty()) {
        file.mqtt.hubName = commandLine.mqtt.hubName;
    }
}

std::string ReadHubConfig(const std::string& path, HubOptions& options) {
    // Cleared first so that an old error is not reported as this one. If opening fails without
    // setting errno, the message leaves the reason out.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Saved at once, because building the message may call functions that change errno.
        const int why = errno;
        return "cannot read the configuration " + path +
               (why != 0 ? ": " + std::string(std::strerror(why)) : std::string());
    }
    std::ostringstream text;
    // An empty file gives an empty text, which parses as a table without keys and leaves the
    // options as they were.
    text << file.rdbuf();
    return ParseHubConfig(text.str(), path, options);
}

}  // namespace vorn::hub
