// SPDX-License-Identifier: MIT
// vorn-hub's configuration file: what it may say, what is wrong with its
// line, and the command line over it.
#include <gtest/gtest.h>

#include <string>

#include "hub_config.h"
#include "named_case.h"

namespace vorn::hub {
namespace {

TEST(HubConfig, ReadsTheControllersAndTheHttpFace) {
    HubOptions options;
    const std::string why = ParseHubConfig(R"(
[http]
listen = "127.0.0.1:8080"
token_file = "/etc/vorn/hub.token"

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
    ASSERT_EQ(why, "");
    EXPECT_EQ(options.httpHost, "127.0.0.1");
    EXPECT_EQ(options.httpPort, 8080);
    EXPECT_EQ(options.tokenFile, "/etc/vorn/hub.token");
    ASSERT_EQ(options.controllers.size(), 2u);
    const ControllerEntry& lamp = options.controllers[0];
    EXPECT_EQ(lamp.settings.name, "lamp");
    EXPECT_EQ(lamp.settings.port, "/dev/ttyUSB0");
    EXPECT_EQ(lamp.listenPort, "4001");
    EXPECT_TRUE(lamp.settings.fixed);
    EXPECT_EQ(lamp.settings.timeoutMs, 500u);
    EXPECT_EQ(lamp.settings.tailWaitMs, 20u);
    EXPECT_FALSE(options.controllers[1].settings.fixed);
    EXPECT_TRUE(options.controllers[1].listenPort.empty());

    // The command line over it: a controller replaced, one added, the rest kept.
    const HubOptions commandLine =
        ParseHubCommandLine({"--timeout", "300", "--controller", "spot=/dev/ttyACM0",
                             "--controller", "beam=7", "--http", "127.0.0.1:9090"});
    ASSERT_EQ(commandLine.action, HubOptions::kRun) << commandLine.error;
    MergeCommandLine(options, commandLine);
    ASSERT_EQ(options.controllers.size(), 3u);
    EXPECT_EQ(options.controllers[1].settings.port, "/dev/ttyACM0");
    EXPECT_EQ(options.controllers[2].settings.name, "beam");
    EXPECT_EQ(options.controllers[0].settings.timeoutMs, 300u);
    EXPECT_EQ(options.httpPort, 9090);
    EXPECT_EQ(CheckControllers(options), "");
}

struct BadConfig : test::NamedCase {
    const char* text;
    const char* error;
};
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
};
class HubBadConfigTest : public ::testing::TestWithParam<BadConfig> {};
TEST_P(HubBadConfigTest, IsToldWithItsLine) {
    HubOptions options;
    const std::string why = ParseHubConfig(GetParam().text, "hub.toml", options);
    EXPECT_EQ(why.rfind(GetParam().error, 0), 0u) << why;
}
INSTANTIATE_TEST_SUITE_P(Hub, HubBadConfigTest, ::testing::ValuesIn(kBadConfigs), test::CaseName);

}  // namespace
}  // namespace vorn::hub
