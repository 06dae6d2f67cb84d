// SPDX-License-Identifier: MIT
// vorn-hub's configuration file: what it may say, what is wrong with its
// line, and the command line over it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config_keys.h"
#include "hub_config.h"
#include "named_case.h"

namespace vorn::hub {
namespace {

// Checks how the hub's settings are read from TOML text and from arguments, and which of the two
// wins. ParseHubConfig fills the HubOptions it is handed and returns an error text, empty when all
// went well; ParseHubCommandLine returns a HubOptions of its own, with the outcome in action and
// error. MergeCommandLine then lays the second over the first, so the file has to be parsed before
// the merge. Another test holds the parser's key list against the example file and the manual in
// the source tree, and a table of bad texts pins the line number and the beginning of each
// message.
TEST(HubConfig, ReadsTheControllersAndTheHttpFace) {
    HubOptions options;
    const std::string why = ParseHubConfig(R"(
[http]
listen = "127.0.0.1:8080"
token_file = "/etc/vorn/hub.token"
names = ["cell-7.example", "cell-7"]
refusal = "ERR"

[actions]
off = []
blink = ["LC A 1", "LC A 0"]
on = ["LC A 1"]

[record]
file = "/var/lib/vorn-hub/record.jsonl"
file_bytes = 1048576

[limits]
head_bytes = 8192
connections = 64
raw_idle_seconds = 60

[[controller]]
name = "lamp"
port = "/dev/ttyUSB0"
listen = "127.0.0.1:4001"
mode = "fixed"
timeout_ms = 500
tail_wait_ms = 20

[[controller]]
name = "spot"
port = "socket://10.0.0.7:4001"
)",
                                           "hub.toml", options);
    // Stops the test here with the parser's message, as the checks below mean nothing on options
    // that were refused.
    ASSERT_EQ(why, "");
    // The one listen text is split at its colon: the host stays a text, the port becomes the
    // number 8080.
    EXPECT_EQ(options.httpHost, "127.0.0.1");
    EXPECT_EQ(options.httpPort, 8080);
    EXPECT_EQ(options.tokenFile, "/etc/vorn/hub.token");
    EXPECT_EQ(options.httpNames, (std::vector<std::string>{"cell-7.example", "cell-7"}));
    EXPECT_EQ(options.refusal, "ERR");
    // A list in the file takes the place of the default list and is not joined to it: "on" has two
    // commands by default and just the file's one here.
    EXPECT_EQ(options.actions, (std::map<std::string, std::vector<std::string>>{
                                   {"on", {"LC A 1"}}, {"blink", {"LC A 1", "LC A 0"}}}))
        << "one replaced, one added, one removed by []";
    // A fresh HubOptions shows what the file's table was laid over, without which the removal of
    // "off" above would prove nothing.
    EXPECT_EQ(HubOptions().actions, (std::map<std::string, std::vector<std::string>>{
                                        {"on", {"IY A 200", "LC A 1"}}, {"off", {"LC A 0"}}}))
        << "the demo's keys by default";
    EXPECT_EQ(options.recordFile, "/var/lib/vorn-hub/record.jsonl");
    EXPECT_EQ(options.recordFileBytes, 1048576u);
    EXPECT_EQ(options.limits.headBytes, 8192u);
    EXPECT_EQ(options.limits.connections, 64u);
    // The file gives a plain count of seconds, which becomes a chrono duration in the options.
    EXPECT_EQ(options.limits.rawIdle, std::chrono::seconds(60));
    EXPECT_EQ(options.limits.bodyBytes, 4096u) << "what the file does not set keeps its default";
    EXPECT_EQ(options.limits.keepAliveIdle, std::chrono::seconds(30));
    EXPECT_EQ(options.limits.headTime, std::chrono::seconds(10));
    EXPECT_EQ(options.limits.headFields, 100u);
    // An ASSERT, since the lines below index entries 0 and 1 and would read past the end of a
    // shorter list.
    ASSERT_EQ(options.controllers.size(), 2u);
    // This refers to an entry of options.controllers. The merge further down adds an entry to that
    // list, so the checks after it index the list afresh and do not use lamp.
    const ControllerEntry& lamp = options.controllers[0];
    EXPECT_EQ(lamp.settings.name, "lamp");
    EXPECT_EQ(lamp.settings.port, "/dev/ttyUSB0");
    // Unlike httpPort, a controller's listen port is kept as text.
    EXPECT_EQ(lamp.listenPort, "4001");
    EXPECT_TRUE(lamp.settings.fixed);
    EXPECT_EQ(lamp.settings.timeoutMs, 500u);
    EXPECT_EQ(lamp.settings.tailWaitMs, 20u);
    // The second controller sets neither mode nor listen, so it shows the defaults: not fixed, and
    // no listen port.
    EXPECT_FALSE(options.controllers[1].settings.fixed);
    EXPECT_TRUE(options.controllers[1].listenPort.empty());

    // The command line over it: a controller replaced, one added, the rest kept.
    const HubOptions commandLine =
        ParseHubCommandLine({"--timeout", "300", "--controller", "spot=/dev/ttyACM0",
                             "--controller", "beam=7", "--http", "127.0.0.1:9090"});
    // A refused command line would come back as kBadUsage with its reason in error, which is
    // printed here.
    ASSERT_EQ(commandLine.action, HubOptions::kRun) << commandLine.error;
    // Controllers are matched by name: "spot" is known and gets its new port in place, at index 1,
    // while "beam" is new and goes to the end, so two entries become three.
    MergeCommandLine(options, commandLine);
    ASSERT_EQ(options.controllers.size(), 3u);
    EXPECT_EQ(options.controllers[1].settings.port, "/dev/ttyACM0");
    EXPECT_EQ(options.controllers[2].settings.name, "beam");
    // The time-out given on the command line also reaches "lamp", which that command line does not
    // name: 500 from the file becomes 300.
    EXPECT_EQ(options.controllers[0].settings.timeoutMs, 300u);
    EXPECT_EQ(options.httpPort, 9090);
    // Run on the merged list, as that is where entries from both sources meet; an empty text means
    // no complaint.
    EXPECT_EQ(CheckControllers(options), "");
    // An option's value may follow an equals sign as well as stand in the next argument.
    EXPECT_EQ(ParseHubCommandLine({"--http=127.0.0.1:9091"}).httpPort, 9091);
    HubOptions missing;
    // The end of the message is the system's own text for a missing file, so this comparison
    // depends on that wording.
    EXPECT_EQ(ReadHubConfig("/nonexistent/hub.toml", missing),
              "cannot read the configuration /nonexistent/hub.toml: No such file or directory");
}

TEST(HubConfig, ReadsTheMqttFaceAndTheCommandLineGoesOverIt) {
    HubOptions options;
    // The hub's name has to stand before [mqtt]: in TOML a key after a table's header belongs to
    // that table. It still ends up in the MQTT settings, as hubName.
    ASSERT_EQ(ParseHubConfig(R"(
name = "cell-7"
[mqtt]
host = "broker.plant"
port = 8883
client_id = "hub-cell-7"
keepalive = 20
prefix = "plant/vorn"
username = "cell-7"
password_file = "/etc/vorn/mqtt.password"
ca_file = "/etc/vorn/ca.pem"
cert_file = "/etc/vorn/hub.pem"
key_file = "/etc/vorn/hub.key"
memory_bytes = 1048576
)",
                             "hub.toml", options),
              "");
    const MqttSettings& mqtt = options.mqtt;
    EXPECT_EQ(mqtt.hubName, "cell-7");
    EXPECT_EQ(mqtt.host, "broker.plant");
    EXPECT_EQ(mqtt.port, 8883);
    EXPECT_EQ(mqtt.clientId, "hub-cell-7");
    EXPECT_EQ(mqtt.keepaliveSeconds, 20);
    EXPECT_EQ(mqtt.prefix, "plant/vorn");
    EXPECT_EQ(mqtt.username, "cell-7");
    EXPECT_EQ(mqtt.passwordFile, "/etc/vorn/mqtt.password");
    EXPECT_EQ(mqtt.caFile, "/etc/vorn/ca.pem");
    EXPECT_EQ(mqtt.certFile, "/etc/vorn/hub.pem");
    EXPECT_EQ(mqtt.keyFile, "/etc/vorn/hub.key");
    EXPECT_EQ(mqtt.memoryBytes, 1048576u);
    // 16u << 20 is 16777216 bytes. The file above asks for 1048576, a different number, so the
    // check before this one cannot pass on the default.
    EXPECT_EQ(MqttSettings().memoryBytes, 16u << 20);
    // Needs options of its own, because the ones above already hold port 8883 from the file.
    HubOptions hostOnly;
    ASSERT_EQ(ParseHubConfig("[mqtt]\nhost = \"broker.plant\"\n", "hub.toml", hostOnly), "");
    EXPECT_EQ(hostOnly.mqtt.port, 1883) << "MQTT's own port where none is given";

    const HubOptions commandLine = ParseHubCommandLine(
        {"--mqtt", "127.0.0.1:1884", "--mqtt-keepalive", "7", "--name", "bench.2"});
    ASSERT_EQ(commandLine.action, HubOptions::kRun) << commandLine.error;
    MergeCommandLine(options, commandLine);
    EXPECT_EQ(options.mqtt.host, "127.0.0.1");
    EXPECT_EQ(options.mqtt.port, 1884);
    EXPECT_EQ(options.mqtt.keepaliveSeconds, 7);
    EXPECT_EQ(options.mqtt.hubName, "bench.2");
    // The command line gave no user name, so the file's stays: the merge goes setting by setting
    // and does not replace the MQTT settings as a whole.
    EXPECT_EQ(options.mqtt.username, "cell-7");

    // Each row is a command line and the beginning of its error. The numbers sit just outside the
    // ranges: 9 under the lowest time-out of 10, 3600001 over the highest of 3600000, 4 under the
    // shortest keepalive of 5. Both ways of giving a value are tried.
    for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--mqtt", "broker"}, "--mqtt takes the broker's HOST:PORT"},
             {{"--mqtt", "127.0.0.1:0"}, "--mqtt takes the broker's HOST:PORT"},
             {{"--mqtt-keepalive", "4"}, "--mqtt-keepalive takes 5 to 3600 seconds"},
             {{"--mqtt-keepalive", "x"}, "--mqtt-keepalive takes 5 to 3600 seconds"},
             {{"--name", "a/b"}, "a hub's name is 1 to 64 of"},
             {{"--name", "#"}, "a hub's name is 1 to 64 of"},
             {{"--timeout", "9"}, "--timeout takes 10 to 3600000 ms, not '9'"},
             {{"--timeout=3600001"}, "--timeout takes 10 to 3600000 ms"},
             {{"--fixed=yes"}, "--fixed takes no value"},
             {{"--http"}, "--http needs a value"},
             {{"--http=8080"}, "--http takes HOST:PORT"}}) {
        const HubOptions bad = ParseHubCommandLine(args);
        EXPECT_EQ(bad.action, HubOptions::kBadUsage) << args[0];
        // rfind with position 0 can match at the very start or not at all, so this asks whether
        // the message begins with the expected text. The tests below use the same form.
        EXPECT_EQ(bad.error.rfind(error, 0), 0u) << bad.error;
    }
}

// Every key the parser takes is in the example file and in the manual, and
// every key the example shows, commented or not, the parser takes.
TEST(HubConfig, TheExampleAndTheManualShowEveryKeyThereIs) {
    // A file that cannot be opened throws nothing here; it gives an empty text, which the ASSERT
    // below turns into a failure.
    const auto read = [](const std::string& path) {
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    };
    // VORN_SOURCE_DIR must be defined by the build as a string literal, since it is joined to the
    // path by standing next to it.
    const std::string example = read(VORN_SOURCE_DIR "/hub/hub.toml");
    const std::string manual = read(VORN_SOURCE_DIR "/doc/vorn-hub.1.in");
    ASSERT_FALSE(example.empty() || manual.empty());
    for (const ConfigKey& one : ConfigKeys()) {
        if (std::string(one.key) == "NAME") {  // keys of the user's own: the table is shown
            const std::string table = std::string("[") + one.table + "]";
            EXPECT_NE(example.find(table), std::string::npos) << table << " is not in hub.toml";
            EXPECT_NE(manual.find(table), std::string::npos) << table << " is not in vorn-hub(1)";
            continue;
        }
        // The newline in front ties the key to the start of a line. Without it "file = " would
        // also be found inside "token_file = ".
        const std::string assignment = std::string("\n") + one.key + " = ";
        const std::string commented = std::string("\n# ") + one.key + " = ";
        EXPECT_TRUE(example.find(assignment) != std::string::npos ||
                    example.find(commented) != std::string::npos)
            << one.table << "." << one.key << " is not in hub.toml";
        // The manual has to show the key uncommented at the start of a line; the commented form
        // counts for the example file alone.
        EXPECT_NE(manual.find(assignment), std::string::npos)
            << one.table << "." << one.key << " is not in vorn-hub(1)";
    }
    std::istringstream lines(example);
    std::string line;
    std::string table;
    while (std::getline(lines, line)) {
        // Drops a leading "# ", so a setting that is commented out is checked just like a live
        // one.
        std::string bare = line.rfind("# ", 0) == 0 ? line.substr(2) : line;
        if (bare.rfind("[", 0) == 0) {
            // "[http]" has its bracket at 5, so substr(1, 4) gives "http". The same cut would make
            // "[controller" of the double-bracketed header, hence its own case.
            table = bare.find("[[controller]]") == 0 ? "controller"
                                                      : bare.substr(1, bare.find(']') - 1);
            continue;
        }
        const size_t equals = bare.find(" = ");
        // Passes over prose. In "port = 7" the first space is the one of " = " itself, so the line
        // is taken; in "the key = x" a space comes earlier, so it is not.
        if (equals == std::string::npos || bare.find(' ') < equals) {
            continue;
        }
        // Either the table knows this very key, 1 + 0, or it takes names of the user's own and
        // lists "NAME" instead, 0 + 1.
        EXPECT_EQ(KeysOf(table).count(bare.substr(0, equals)) + KeysOf(table).count("NAME"), 1u)
            << "hub.toml shows " << bare.substr(0, equals) << " in [" << table
            << "], which the parser does not take";
    }
    // The leading space keeps a word from matching the tail of a longer one, and the newline after
    // tail_wait_ms requires the line to end there.
    for (const char* word : {" [limits]", " head_bytes", " [[controller]]", " tail_wait_ms\n"}) {
        EXPECT_NE(ConfigKeysText().find(word), std::string::npos) << word << ConfigKeysText();
    }
}

struct BadConfig : test::NamedCase {
    const char* text;
    // Just the beginning of the message, so a row may stop wherever the wording no longer matters.
    const char* error;
};
// Lines are counted from 1 over the \n in each text: baud stands fourth, so its message says 4. A
// missing key has no line, so NoPort and MqttWithoutHost are told at their table's header. Syntax
// expects the line number and leaves the wording open. "a/b" is quoted in ActionBadName because a
// bare TOML key cannot hold a slash, so the name is what gets refused and not the syntax.
// ActionTooLong lists 17 commands, one over the limit.
const BadConfig kBadConfigs[] = {
    {{"UnknownKey"},
     "[[controller]]\nname = \"a\"\nport = \"7\"\nbaud = 9600\n",
     "hub.toml:4: unknown key 'baud' in [[controller]]"},
    {{"UnknownTable"}, "[serial]\nport = 7\n", "hub.toml:1: unknown key 'serial' in the file"},
    {{"TextNoNumber"},
     "[[controller]]\nname = \"a\"\nport = 7\n",
     "hub.toml:3: port must be a text in quotes"},
    {{"TimeoutOutOfRange"},
     "[[controller]]\nname = \"a\"\nport = \"7\"\ntimeout_ms = 0\n",
     "hub.toml:4: timeout_ms must be a whole number from 1 to 3600000"},
    {{"TailWaitNoNumber"},
     "[[controller]]\nname = \"a\"\nport = \"7\"\ntail_wait_ms = \"x\"\n",
     "hub.toml:4: tail_wait_ms must be a whole number from 0 to 5100"},
    {{"BadMode"},
     "[[controller]]\nname = \"a\"\nport = \"7\"\nmode = \"slow\"\n",
     "hub.toml:4: mode is \"fast\" or \"fixed\", not \"slow\""},
    {{"NoPort"}, "[[controller]]\nname = \"a\"\n", "hub.toml:1: a [[controller]] needs"},
    {{"BadName"},
     "[[controller]]\nname = \"../a\"\nport = \"7\"\n",
     "hub.toml:2: a controller's NAME is"},
    {{"BadListen"}, "[http]\nlisten = \"8080\"\n", "hub.toml:2: --http takes HOST:PORT"},
    {{"Syntax"}, "[[controller]]\nname = \"a\nport = \"7\"\n", "hub.toml:2: "},
    {{"MqttWithoutHost"}, "[mqtt]\nport = 1883\n", "hub.toml:1: [mqtt] needs the broker's host"},
    {{"MqttUnknownKey"},
     "[mqtt]\nhost = \"b\"\npassword = \"x\"\n",
     "hub.toml:3: unknown key 'password' in [mqtt]"},
    {{"MqttWildcardPrefix"},
     "[mqtt]\nhost = \"b\"\nprefix = \"vorn/#\"\n",
     "hub.toml:3: the MQTT topic prefix is levels"},
    {{"MqttPrefixWithAColon"},
     "[mqtt]\nhost = \"b\"\nprefix = \"plant:7\"\n",
     "hub.toml:3: the MQTT topic prefix is levels"},
    {{"MqttEmptyLevel"},
     "[mqtt]\nhost = \"b\"\nprefix = \"a//b\"\n",
     "hub.toml:3: the MQTT topic prefix is levels"},
    {{"MqttKeepaliveShort"},
     "[mqtt]\nhost = \"b\"\nkeepalive = 1\n",
     "hub.toml:3: keepalive must be a whole number from 5 to 3600"},
    {{"HubNameWithSlash"}, "name = \"a/b\"\n", "hub.toml:1: a hub's name is"},
    {{"NamesNoList"}, "[http]\nnames = \"a\"\n", "hub.toml:2: names must be a list"},
    {{"NameWithPort"}, "[http]\nnames = [\"a:80\"]\n", "hub.toml:2: names holds host names"},
    {{"LimitsUnknownKey"}, "[limits]\nbody = 1\n", "hub.toml:2: unknown key 'body' in [limits]"},
    {{"LimitTooSmall"},
     "[limits]\nbody_bytes = 10\n",
     "hub.toml:2: body_bytes must be a whole number from 256 to 1048576"},
    {{"ActionsNoTable"}, "actions = 1\n", "hub.toml:1: [actions] must be a table"},
    {{"ActionNoList"}, "[actions]\non = \"LC A 1\"\n", "hub.toml:2: on must be a list of up to 16"},
    {{"ActionNoText"}, "[actions]\non = [1]\n", "hub.toml:2: on must be a list"},
    {{"ActionEmptyCommand"}, "[actions]\non = [\"\"]\n", "hub.toml:2: on must be a list"},
    {{"ActionBadName"}, "[actions]\n\"a/b\" = [\"VR\"]\n", "hub.toml:2: an action's name is"},
    {{"ActionTooLong"},
     "[actions]\nx = [\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\","
     "\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\",\"VR\"]\n",
     "hub.toml:2: x must be a list of up to 16"},
    {{"RecordUnknownKey"}, "[record]\npath = \"x\"\n", "hub.toml:2: unknown key 'path' in [record]"},
    {{"RecordTooSmall"},
     "[record]\nfile_bytes = 10\n",
     "hub.toml:2: file_bytes must be a whole number from 4096"},
    {{"MqttMemoryTooSmall"},
     "[mqtt]\nhost = \"b\"\nmemory_bytes = 1\n",
     "hub.toml:3: memory_bytes must be a whole number from 65536"},
    {{"RefusalNoText"}, "[http]\nrefusal = 1\n", "hub.toml:2: refusal must be a text"},
    {{"NoConnections"},
     "[limits]\nconnections = 0\n",
     "hub.toml:2: connections must be a whole number from 1 to 65536"},
};
class HubBadConfigTest : public ::testing::TestWithParam<BadConfig> {};
TEST_P(HubBadConfigTest, IsToldWithItsLine) {
    // Fresh options for each row, so nothing set by one text can affect the next.
    HubOptions options;
    const std::string why = ParseHubConfig(GetParam().text, "hub.toml", options);
    EXPECT_EQ(why.rfind(GetParam().error, 0), 0u) << why;
}
// CaseName supplies the last part of each test's name. GoogleTest wants these unique and made of
// letters and digits, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Hub, HubBadConfigTest, ::testing::ValuesIn(kBadConfigs), test::CaseName);

}  // namespace
}  // namespace vorn::hub
