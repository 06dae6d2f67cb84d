// SPDX-License-Identifier: MIT
#include "hub_options.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "option_ranges.h"
#include "option_table.h"
#include "vorn/ports.h"
#include "vorn/text.h"

namespace vorn::hub {

// Turns vorn-hub's argument list into a HubOptions and holds the checks on names, addresses and
// controllers that this needs. ParseHubCommandLine walks the option table and hands each given
// value to TakeValue, which leans on SplitHostPort, CheckHubName and ParseControllerEntry. The
// Check functions and ParseControllerEntry answer with a message, empty when nothing is wrong; the
// parser puts its outcome in `action` and `error` instead. What holds for the whole command line
// is copied into the controllers only after the last option is read. CheckControllers sees the
// command line alone here, and the merged options again in ResolveOptions.
std::map<std::string, std::vector<std::string>> DefaultActions() {
    return {{"on", {"IY A 200", "LC A 1"}}, {"off", {"LC A 0"}}};
}


namespace {

// These ids share one field with ProgramOption::kHelp and kVersion, so a new one must differ from
// both.
enum HubOption { kController = 1, kHttp, kTokenFile, kMqtt, kMqttKeepalive, kName, kFixed, kTimeout,
                 kConfig };

// Built on the first call and kept, so the parser and the help text read the same entries.
const OptionTable& HubOptionTable() {
    static const OptionTable table{
        {kController, "--controller", "", ProgramOption::kValue, "NAME=PORT[@HOST:PORT]",
         "NAME: 1 to 64 of A-Z a-z 0-9 _ -; PORT named as vorn-cmd names it\n"
         "(a number n for COMn, a device path, socket://, rfc2217://);\n"
         "HOST:PORT a numeric address, 127.0.0.1 unless told (repeatable)"},
        {kHttp, "--http", "", ProgramOption::kValue, "HOST:PORT",
         "serve the HTTP API, the page and the metrics on HOST:PORT (a\n"
         "numeric address); another than loopback needs --token-file"},
        {kTokenFile, "--token-file", "", ProgramOption::kValue, "FILE",
         "ask every HTTP request for the token on FILE's first line\n"
         "(Authorization: Bearer TOKEN); FILE readable by its owner only"},
        {kMqtt, "--mqtt", "", ProgramOption::kValue, "HOST:PORT",
         "also serve on the MQTT v5 broker at HOST:PORT: asks on\n"
         "vorn/NAME/ask, statuses on vorn/NAME/status (see vorn-hub(1))"},
        {kMqttKeepalive, "--mqtt-keepalive", "", ProgramOption::kValue, "SECONDS",
         "how often the broker hears from the hub, 5 to 3600 (default 30)"},
        {kName, "--name", "", ProgramOption::kValue, "HUB",
         "the hub's name on the broker (default: this computer's name)"},
        {kFixed, "--fixed", "", ProgramOption::kNoValue, "",
         "the controllers' fixed 100 ms schedule, not the fast mode"},
        {kTimeout, "--timeout", "", ProgramOption::kValue, "MS",
         "give up after MS ms of silence (the fast mode; 10 to 3600000,\n"
         "default 5100)"},
        {kConfig, "--config", "", ProgramOption::kValue, "FILE",
         "the controllers and the faces from FILE (TOML; default\n"
         "/etc/vorn/hub.toml where it exists); the options here override it"},
        {ProgramOption::kHelp, "--help", "-h", ProgramOption::kNoValue, "", kHelpText},
        {ProgramOption::kVersion, "--version", "-V", ProgramOption::kNoValue, "", kVersionText},
    };
    return table;
}

}  // namespace

std::string HubUsage() {
    return "usage: vorn-hub [--config FILE] [--controller NAME=PORT[@HOST:PORT] ...] [--http HOST:PORT]\n"
           "                [--token-file FILE] [--mqtt HOST:PORT] [--mqtt-keepalive SECONDS]\n"
           "                [--name HUB] [--fixed] [--timeout MS]\n"
           "\n"
           "Owns each controller's port and serves its commands to every client in\n"
           "turn, one at a time, each answer to its asker. With @HOST:PORT the\n"
           "controller is also a TCP port that speaks its own frames (STX, text, ETX),\n"
           "so that vorn-cmd socket://HOST:PORT and every other client of a serial\n"
           "device server work unchanged.\n"
           "\n" +
           OptionHelp(HubOptionTable(), 19, 2);
}

// Reports the first clash only. An empty list passes once configRead is set: a configuration file
// without controllers is accepted, a bare command line is not.
std::string CheckControllers(const HubOptions& options) {
    if (options.controllers.empty() && options.configRead.empty()) {
        return "no controller given: --controller NAME=PORT[@HOST:PORT], or a [[controller]] "
               "in the configuration";
    }
    // Each controller is held against those before it, so three give the pairs 1-0, 2-0 and 2-1.
    // Names and ports are compared byte for byte: "Press" and "press" are two names.
    for (size_t i = 0; i < options.controllers.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            const ControllerSettings& a = options.controllers[k].settings;
            const ControllerSettings& b = options.controllers[i].settings;
            if (a.name == b.name) {
                return "two controllers are named " + a.name;
            }
            if (a.port == b.port) {
                return a.name + " and " + b.name + " are on one port, " + a.port +
                       ": a port has one owner";
            }
        }
    }
    return "";
}

// Splits at the last colon, so the colons of a bracketed IPv6 address stay in the host:
// "[::1]:8080" gives "::1" and "8080". With kNotHostPort neither output is touched; with
// kBadPortNumber both are already written, which lets a caller quote the port it refuses.
AddressFit SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return AddressFit::kNotHostPort;
    }
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    port = text.substr(colon + 1);
    // The order matters: at most five characters, digits only, then stol, which therefore cannot
    // throw or overflow (99999 at the highest). "65536" passes the first two tests and fails the
    // last. The port is not empty, as the colon was not the final character.
    const bool number = port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stol(port) <= 65535;
    return number ? AddressFit::kFits : AddressFit::kBadPortNumber;
}

std::string HttpAddressError(const std::string& text) {
    return "--http takes HOST:PORT (127.0.0.1:8080), not '" + text + "'";
}

namespace {
// The cast is needed because isalnum is undefined for a negative char, which a byte above 127 can
// be.
bool IsNameByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}
}  // namespace

// The test for empty comes first because front() and back() need a character. "plant/cell-7"
// passes; "/plant", "plant/" and "plant//cell" do not, so no topic level is ever empty. MQTT's
// wildcards + and # fall to the character test.
std::string CheckTopicPrefix(const std::string& prefix) {
    const bool fits =
        !prefix.empty() && prefix.size() <= 200 && prefix.front() != '/' && prefix.back() != '/' &&
        prefix.find("//") == std::string::npos &&
        std::all_of(prefix.begin(), prefix.end(), [](char c) { return IsNameByte(c) || c == '/'; });
    return fits ? ""
                : "the MQTT topic prefix is levels of A-Z a-z 0-9 _ - . between single /, "
                  "200 at most (vorn, plant/cell-7), not '" +
                      prefix + "'";
}

std::string CheckHubName(const std::string& name) {
    const bool fits =
        !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), IsNameByte);
    return fits ? "" : "a hub's name is 1 to 64 of A-Z a-z 0-9 _ - ., not '" + name + "'";
}

// Without a dot, find gives npos and the minimum cuts at 64. "plc-7.example.com" becomes "plc-7",
// and ".local" has an empty first label and becomes "vorn-hub". Replacement goes byte by byte, so
// a two-byte UTF-8 letter turns into "--". The result fits CheckHubName.
std::string HubNameOfHost(const std::string& hostName) {
    std::string name = hostName.substr(0, std::min<size_t>(hostName.find('.'), 64));
    for (char& c : name) {
        if (!IsNameByte(c)) {
            c = '-';
        }
    }
    return name.empty() ? "vorn-hub" : name;
}

// Stricter than a hub's name: no dot. Leaving out '=' lets ParseControllerEntry end the name at
// the first one, and leaving out '/' keeps the name a single level in vorn/NAME/ask.
bool IsControllerName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

std::string ParseControllerEntry(const std::string& text, ControllerEntry& entry) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return "--controller takes NAME=PORT[@HOST:PORT], not '" + text + "'";
    }
    const std::string name = text.substr(0, equals);
    if (!IsControllerName(name)) {
        return "a controller's NAME is 1 to 64 of A-Z a-z 0-9 _ -, not '" + name + "'";
    }
    std::string port = text.substr(equals + 1);
    // The last '@' starts the listen address, so a PORT with an '@' of its own can be given only
    // with @HOST:PORT after it; otherwise its tail is taken for the address.
    const size_t at = port.rfind('@');
    if (at != std::string::npos) {
        const std::string listen = port.substr(at + 1);
        port.erase(at);
        switch (SplitHostPort(listen, entry.listenHost, entry.listenPort)) {
            case AddressFit::kNotHostPort:
                return "the raw port of " + name + " is HOST:PORT, not '" + listen + "'";
            case AddressFit::kBadPortNumber:
                return "the raw port of " + name + " must be a TCP port from 0 to 65535, not '" +
                       entry.listenPort + "'";
            case AddressFit::kFits:
                break;
        }
    }
    if (port.empty()) {
        return "no PORT for the controller " + name;
    }
    // Named as vorn-cmd names it: a number n is COMn.
    CString named;
    const std::string wrong = PortFromArgument(port, named);
    if (!wrong.empty()) {
        return "the port of " + name + ": " + wrong;
    }
    entry.settings.name = name;
    // The port is stored in the form PortFromArgument gave it, not as typed, and CheckControllers
    // compares that form.
    entry.settings.port = ToAnsiBytes(named);
    return "";
}

namespace {

// An option's value into `options`: "" when it is good, else the usage error.
std::string TakeValue(int id, const std::string& value, HubOptions& options, long& timeoutMs) {
    switch (id) {
        case kMqtt: {
            std::string port;
            // Port 0 passes SplitHostPort but cannot be connected to, so it is refused for the
            // broker. The host is written before that is known; the error makes the whole command
            // line bad usage.
            if (SplitHostPort(value, options.mqtt.host, port) != AddressFit::kFits ||
                std::stol(port) == 0) {
                return "--mqtt takes the broker's HOST:PORT (127.0.0.1:1883), not '" + value + "'";
            }
            options.mqtt.port = static_cast<int>(std::stol(port));
            return "";
        }
        case kMqttKeepalive: {
            const bool number = !value.empty() && value.size() <= 4 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            // Anything but one to four digits becomes 0, which the range test then refuses, so one
            // message serves both "abc" and "4".
            const long seconds = number ? std::stol(value) : 0;
            if (seconds < 5 || seconds > 3600) {
                return "--mqtt-keepalive takes 5 to 3600 seconds, not '" + value + "'";
            }
            options.mqtt.keepaliveSeconds = static_cast<int>(seconds);
            // The interval starts out at 30, so only this flag tells a typed 30 from none given.
            options.mqttKeepaliveGiven = true;
            return "";
        }
        case kName: {
            const std::string why = CheckHubName(value);
            if (why.empty()) {
                options.mqtt.hubName = value;
            }
            return why;
        }
        case kTokenFile:
            options.tokenFile = value;
            return "";
        case kConfig:
            options.configPath = value;
            return "";
        case kHttp: {
            std::string port;
            if (SplitHostPort(value, options.httpHost, port) != AddressFit::kFits) {
                return HttpAddressError(value);
            }
            // Port 0 is accepted here, unlike for the broker: binding to it lets the system choose
            // a free port.
            options.httpPort = static_cast<int>(std::stol(port));
            return "";
        }
        case kTimeout: {
            const bool number = !value.empty() && value.size() <= 9 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            // Nine digits at most keep the number within a 32-bit long. It goes to the caller's
            // variable, not into `options`, because it has to reach controllers named later on the
            // line too.
            timeoutMs = number ? std::stol(value) : 0;
            if (timeoutMs < kShortestTimeoutMs || timeoutMs > kLongestTimeoutMs) {
                return "--timeout takes " + std::to_string(kShortestTimeoutMs) + " to " +
                       std::to_string(kLongestTimeoutMs) + " ms, not '" + value + "'";
            }
            return "";
        }
        // An option added to the table without a case above would land here and be read as a
        // controller. Controllers add up, while a repeated option of another kind replaces the
        // earlier value.
        default: {  // kController
            ControllerEntry entry;
            const std::string why = ParseControllerEntry(value, entry);
            if (why.empty()) {
                options.controllers.push_back(entry);
            }
            return why;
        }
    }
}

}  // namespace

HubOptions ParseHubCommandLine(const std::vector<std::string>& args) {
    HubOptions options;
    bool fixed = false;
    long timeoutMs = 0;
    // An empty answer goes on to the next option, kStopParsing ends the parse early, and other
    // text is the usage error. The returns are spelled as std::string because a lambda's return
    // type must be deduced alike from each of them.
    const auto onOption = [&](const ProgramOption& option, const std::string* given) {
        if (option.id == ProgramOption::kHelp) {
            options.action = HubOptions::kHelp;
            return std::string(kStopParsing);
        }
        if (option.id == ProgramOption::kVersion) {
            options.action = HubOptions::kVersion;
            return std::string(kStopParsing);
        }
        if (option.value == ProgramOption::kNoValue) {
            if (given != nullptr) {
                return std::string(option.name) + " takes no value";
            }
            // Whatever takes no value and is neither help nor version ends up here, so a second
            // switch in the table would need a test of its id first.
            fixed = true;  // --fixed, the one switch
            return std::string();
        }
        if (given == nullptr) {
            return std::string(option.name) + " needs a value";
        }
        return TakeValue(option.id, *given, options, timeoutMs);
    };
    const auto onOperand = [](const std::string& operand) {
        return "unexpected argument '" + operand + "'";
    };
    const std::string error = ParseOptions(args, HubOptionTable(), onOption, onOperand);
    if (!error.empty()) {
        options.action = HubOptions::kBadUsage;
        options.error = error;
        return options;
    }
    // Help and version leave before the checks below, so they are answered even when the
    // controllers read so far clash.
    if (options.action != HubOptions::kRun) {
        return options;
    }
    options.fixedGiven = fixed;
    options.timeoutMs = static_cast<uint32_t>(timeoutMs);
    // Done after parsing so that order does not matter: "--timeout 2000 --controller a=3" and the
    // reverse give the same entry. A timeout of 0 means none was given.
    for (ControllerEntry& entry : options.controllers) {
        entry.settings.fixed = fixed;
        entry.settings.timeoutMs = static_cast<uint32_t>(timeoutMs);
    }
    // No controllers is no error yet, since the file may name them; CheckControllers would refuse
    // the empty list here because configRead is not set.
    const std::string why = options.controllers.empty() ? "" : CheckControllers(options);
    if (!why.empty()) {
        options.action = HubOptions::kBadUsage;
        options.error = why;
    }
    return options;
}

}  // namespace vorn::hub
