// SPDX-License-Identifier: MIT
// What the HTTP face asks of a request before it serves it, and what an
// ask's body may be: tables of the fields browsers, scripts and attackers send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ask_body.h"
#include "connections.h"
#include "http_rules.h"
#include "mqtt_request.h"
#include "named_case.h"
#include "record.h"
#include "vorn/error.h"

namespace vorn::hub {
namespace {

// Runs the small rules around a request as plain function calls, with no socket or broker: whose
// Host and Origin are accepted, which token and content type match, what a body parses to, and
// which MQTT topics are requests. Most inputs are rows of a table whose first member names the
// case. The parsers return an error text, empty for success, and fill an output argument. The
// connection tests use a fake whose busy flag they set themselves, and keep the shared pointers,
// because CConnections does not keep a connection alive.
struct HostCase : test::NamedCase {
    // The Host field just as the client sent it, with its port, brackets and spaces.
    const char* host;
    const char* local;  // the address the connection came to
    // The port the connection came to; the one in the Host field has to agree with it.
    uint16_t port;
    bool ours;
};
const HostCase kHosts[] = {
    {{"TheAddress"}, "127.0.0.1:8080", "127.0.0.1", 8080, true},
    {{"Localhost"}, "localhost:8080", "127.0.0.1", 8080, true},
    {{"LocalhostInCapitals"}, "LocalHost:8080", "127.0.0.1", 8080, true},
    {{"LocalhostOnALanAddress"}, "localhost:8080", "10.0.0.5", 8080, false},
    {{"AGivenName"}, "cell-7.example:8080", "10.0.0.5", 8080, true},
    {{"AGivenNameInCapitals"}, "CELL-7.example:8080", "10.0.0.5", 8080, true},
    {{"AnotherPort"}, "127.0.0.1:8081", "127.0.0.1", 8080, false},
    {{"NoPortOn80"}, "127.0.0.1", "127.0.0.1", 80, true},
    {{"NoPortElsewhere"}, "127.0.0.1", "127.0.0.1", 8080, false},
    {{"ARebindingName"}, "evil.example:8080", "127.0.0.1", 8080, false},
    {{"ANameEndingInOurs"}, "xcell-7.example:8080", "10.0.0.5", 8080, false},
    {{"IPv6"}, "[::1]:8080", "::1", 8080, true},
    {{"IPv6Unclosed"}, "[::1:8080", "::1", 8080, false},
    {{"IPv6Trailing"}, "[::1]x8080", "::1", 8080, false},
    {{"Empty"}, "", "127.0.0.1", 8080, false},
    {{"PortOnly"}, ":8080", "127.0.0.1", 8080, false},
    {{"PortNoNumber"}, "127.0.0.1:80a", "127.0.0.1", 80, false},
    {{"PortTooLong"}, "127.0.0.1:000008080", "127.0.0.1", 8080, false},
    {{"Spaces"}, " 127.0.0.1:8080 ", "127.0.0.1", 8080, true},
};
class HubHostTest : public ::testing::TestWithParam<HostCase> {};
TEST_P(HubHostTest, NamesOnlyTheHub) {
    const HostCase& c = GetParam();
    // The list holds the names given to the hub, without a port; they are compared whole and
    // without regard to case.
    EXPECT_EQ(HostIsOurs(c.host, c.local, c.port, {"cell-7.example"}), c.ours);
}
INSTANTIATE_TEST_SUITE_P(Hub, HubHostTest, ::testing::ValuesIn(kHosts), test::CaseName);

TEST(HubHttpRules, AnOriginIsOursOnlyAsTheRequestsOwnHost) {
    EXPECT_TRUE(OriginIsOurs("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(OriginIsOurs("HTTP://Cell-7:8080", "cell-7:8080"));
    EXPECT_FALSE(OriginIsOurs("http://127.0.0.1:8081", "127.0.0.1:8080"));
    EXPECT_FALSE(OriginIsOurs("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(OriginIsOurs("null", "127.0.0.1:8080"));
    // Comparing just the beginning would let this one through, as it starts with the whole of our
    // origin.
    EXPECT_FALSE(OriginIsOurs("http://127.0.0.1:8080.evil.example", "127.0.0.1:8080"));
    // After the scheme nothing is left, which equals the empty host, yet an origin that names no
    // host is refused.
    EXPECT_FALSE(OriginIsOurs("http://", ""));
}

TEST(HubHttpRules, JsonIsJsonWithAnyParameters) {
    EXPECT_TRUE(IsJsonType("application/json"));
    EXPECT_TRUE(IsJsonType("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(IsJsonType("text/plain"));
    EXPECT_FALSE(IsJsonType("application/x-www-form-urlencoded"));
    // The type is compared whole up to its parameters; a longer word that begins the same is
    // another type.
    EXPECT_FALSE(IsJsonType("application/jsonx"));
    EXPECT_FALSE(IsJsonType(""));
}

TEST(HubHttpRules, TheBearerSchemeInAnyCaseAndTheTokenExactly) {
    EXPECT_TRUE(BearerMatches("Bearer s3cret", "s3cret"));
    EXPECT_TRUE(BearerMatches("bearer s3cret", "s3cret"));
    // Extra spaces before the token and after it are not part of it.
    EXPECT_TRUE(BearerMatches("BEARER   s3cret ", "s3cret"));
    EXPECT_FALSE(BearerMatches("Bearer S3cret", "s3cret"));
    // One character short and, below, one too many: neither token may pass as the beginning of the
    // other.
    EXPECT_FALSE(BearerMatches("Bearer s3cre", "s3cret"));
    EXPECT_FALSE(BearerMatches("Bearer s3cretx", "s3cret"));
    EXPECT_FALSE(BearerMatches("Basic s3cret", "s3cret"));
    EXPECT_FALSE(BearerMatches("s3cret", "s3cret"));
    // At least one space has to part the scheme from the token.
    EXPECT_FALSE(BearerMatches("Bearers3cret", "s3cret"));
    EXPECT_FALSE(BearerMatches("", "s3cret"));
    // SameSecret just compares, so two empty texts are the same to it.
    EXPECT_TRUE(SameSecret("", ""));
    EXPECT_FALSE(SameSecret("a", ""));
}

// The status tells the client whose turn it is: 400 for a command that cannot be sent as it
// stands, 429 for a full queue, and 502 to 504 where the controller's side failed.
TEST(HubHttpRules, EveryCodeHasItsStatus) {
    EXPECT_EQ(HttpStatusOf(0), 200);
    EXPECT_EQ(HttpStatusOf(kErrCommandTooLong), 400);
    EXPECT_EQ(HttpStatusOf(kErrFrameByteInCommand), 400);
    EXPECT_EQ(HttpStatusOf(kErrQueueFull), 429);
    EXPECT_EQ(HttpStatusOf(kErrOpenPort), 503);
    EXPECT_EQ(HttpStatusOf(kErrCancelled), 503);
    EXPECT_EQ(HttpStatusOf(kErrNoResponse), 504);
    EXPECT_EQ(HttpStatusOf(kErrReadFailed), 502);
}

TEST(HubHttpRules, TheDateAsHttpAndTheRecordGiveIt) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    EXPECT_EQ(IsoTime(system_clock::time_point()), "1970-01-01T00:00:00.000Z");
    // 1798918209042 ms is 1798918209 s and 42 ms; the milliseconds are padded to three digits.
    // HttpDate is given the same second below.
    EXPECT_EQ(IsoTime(system_clock::time_point(milliseconds(1798918209042))),
              "2027-01-02T19:30:09.042Z");
    // A time before 1970 has to be rounded down to its second: -1 ms is second -1 and 999 ms.
    // Division that cuts towards zero would give second 0 with -1 ms left over.
    EXPECT_EQ(IsoTime(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year although it divides by 100, because it also divides by 400.
    EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(HttpDate(1798918209), "Sat, 02 Jan 2027 19:30:09 GMT");
    // Beyond 2147483647, the most a signed 32-bit count of seconds can hold.
    EXPECT_EQ(HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

struct BodyCase : test::NamedCase {
    std::string body;
    const char* error;  // its beginning; "" for a good one
    std::vector<std::string> commands;
    // 0 stands for a body that sets no time-out. A body that says 0 itself is refused, so the two
    // cannot be confused.
    uint32_t timeoutMs;
    // Tells which key was used and not how many commands came: a "commands" list of one is still
    // several.
    bool several;
};
// A JSON list one entry over the limit of 16, built once by calling the lambda on the spot. It
// must stay above kBodies, which uses it: within one source file such objects are initialised in
// the order they are defined.
const std::string kSeventeen = [] {
    std::string list = "[";
    for (int i = 0; i < 17; ++i) {
        list += std::string(i == 0 ? "" : ", ") + "\"VR\"";
    }
    return list + "]";
}();
const BodyCase kBodies[] = {
    {{"Text"}, R"({"command": "VR"})", "", {"VR"}, 0, false},
    {{"Bytes"},
     R"({"command_base64": "AkEDAA=="})",
     "",
     {std::string("\x02"
                  "A\x03\x00",
                  4)},
     0,
     false},
    {{"WithTimeout"}, R"({"command": "VR", "timeout_ms": 60000})", "", {"VR"}, 60000, false},
    {{"TimeoutOneTooLong"},
     R"({"command": "VR", "timeout_ms": 60001})",
     "vorn-hub: timeout_ms",
     {},
     0,
     false},
    {{"TimeoutZero"},
     R"({"command": "VR", "timeout_ms": 0})",
     "vorn-hub: timeout_ms",
     {},
     0,
     false},
    {{"TimeoutText"},
     R"({"command": "VR", "timeout_ms": "5"})",
     "vorn-hub: timeout_ms",
     {},
     0,
     false},
    {{"TimeoutHuge"},
     R"({"command": "VR", "timeout_ms": 1e99})",
     "vorn-hub: timeout_ms",
     {},
     0,
     false},
    {{"NoObject"}, R"(["VR"])", "vorn-hub: the body must be a JSON object", {}, 0, false},
    {{"NoJson"}, "VR", "vorn-hub: the body must be a JSON object", {}, 0, false},
    {{"Empty"}, "", "vorn-hub: the body must be a JSON object", {}, 0, false},
    {{"CommandNoText"}, R"({"command": 7})", "vorn-hub: the body needs", {}, 0, false},
    {{"BadBase64"},
     R"({"command_base64": "A"})",
     "vorn-hub: command_base64 is no base64",
     {},
     0,
     false},
    {{"Unicode"}, R"({"command": "LC \u00e9"})", "", {"LC \xc3\xa9"}, 0, false},
    {{"Several"},
     R"({"commands": ["IY A 200", "LC A 1"], "timeout_ms": 300})",
     "",
     {"IY A 200", "LC A 1"},
     300,
     true},
    {{"SeveralOfOne"}, R"({"commands": ["VR"]})", "", {"VR"}, 0, true},
    {{"SeveralNone"}, R"({"commands": []})", "vorn-hub: \"commands\" holds 1 to 16", {}, 0, true},
    {{"SeveralTooMany"},
     R"({"commands": )" + kSeventeen + "}",
     "vorn-hub: \"commands\" holds 1 to 16",
     {},
     0,
     true},
    {{"SeveralNoText"},
     R"({"commands": ["VR", 7]})",
     "vorn-hub: \"commands\" is a list of texts",
     {},
     0,
     true},
    {{"SeveralNoList"}, R"({"commands": "VR"})", "vorn-hub: the body needs", {}, 0, false},
};
class HubAskBodyTest : public ::testing::TestWithParam<BodyCase> {};
TEST_P(HubAskBodyTest, IsTakenOrToldWhy) {
    AskBody ask;
    const std::string why = ParseAskBody(GetParam().body, ask);
    EXPECT_EQ(why.rfind(GetParam().error, 0), 0u) << why;
    // The parsed fields are compared for good bodies alone; what a row with an error lists for
    // them is not looked at.
    if (*GetParam().error == '\0') {
        EXPECT_EQ(ask.commands, GetParam().commands);
        EXPECT_EQ(ask.timeoutMs, GetParam().timeoutMs);
        EXPECT_EQ(ask.several, GetParam().several);
    }
}
INSTANTIATE_TEST_SUITE_P(Hub, HubAskBodyTest, ::testing::ValuesIn(kBodies), test::CaseName);

// An action's body is optional; where there is one it may only set the time-out.
TEST(HubHttpRules, AnActionsBodyMaySetItsTimeOut) {
    uint32_t timeoutMs = 0;
    EXPECT_EQ(ParseActionBody("", timeoutMs), "");
    // Checked before a body sets it, to show that an empty body leaves the caller's value as it
    // was.
    EXPECT_EQ(timeoutMs, 0u);
    EXPECT_EQ(ParseActionBody("{}", timeoutMs), "");
    EXPECT_EQ(ParseActionBody(R"({"timeout_ms": 900})", timeoutMs), "");
    EXPECT_EQ(timeoutMs, 900u);
    // Refused and not wrapped round: as a uint32_t, -1 would be a time-out of 4294967295 ms.
    EXPECT_NE(ParseActionBody(R"({"timeout_ms": -1})", timeoutMs), "");
    EXPECT_NE(ParseActionBody("[]", timeoutMs), "");
    EXPECT_NE(ParseActionBody("on", timeoutMs), "");
}

TEST(HubHttpRules, Base64BothWays) {
    // Lengths 0 to 3 go through each kind of ending: "x" needs two padding signs, "xy" one, "xyz"
    // none. The last entry starts with a zero byte, so its length is given.
    for (const std::string& bytes : {std::string(""), std::string("x"), std::string("xy"),
                                     std::string("xyz"), std::string("\x00\xff\x02", 3)}) {
        std::string back;
        ASSERT_TRUE(FromBase64(Base64(bytes), back)) << Base64(bytes);
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(Base64("LC A 1 OK"), "TEMgQSAxIE9L");
    std::string ignored;
    // Eight characters, so the length is right, but padding may stand at the end alone. The next
    // text is too short for a group of four.
    EXPECT_FALSE(FromBase64("TEM=gQSA", ignored));
    EXPECT_FALSE(FromBase64("TEM", ignored));
}

class CFakeConnection final : public CConnection {
public:
    // Set directly by the tests, and read by CConnections through Busy() when it looks for one to
    // close.
    bool busy = false;
    bool Busy() const override { return busy; }

protected:
    // There is no socket behind the fake, so closing it has nothing to release.
    void OnClose() override {}
};

// A full face makes room by closing the connection idle the longest; where
// every one is busy, the new one is turned away.
TEST(HubConnections, TheOldestIdleMakesRoomAndBusyOnesStay) {
    CConnections connections(3);
    // These pointers keep the connections alive; CConnections merely watches them, as the one
    // added without a holder further down shows.
    std::vector<std::shared_ptr<CFakeConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_shared<CFakeConnection>());
        // MakeRoom comes before each Add: it says whether there is a place and, where needed,
        // closes an idle connection to get one.
        ASSERT_TRUE(connections.MakeRoom());
        connections.Add(held.back());
        // Spaces the connections out in time, so that which one has been idle the longest is not
        // left to the clock's resolution.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    held[0]->busy = true;  // the oldest, but busy
    held[1]->Touch();      // the middle one was just active
    ASSERT_TRUE(connections.MakeRoom());
    EXPECT_FALSE(held[0]->Closed());
    EXPECT_FALSE(held[1]->Closed());
    EXPECT_TRUE(held[2]->Closed()) << "idle the longest";
    connections.Add(std::make_shared<CFakeConnection>());  // let go at once: not counted
    // Of the four added so far, the third was closed and the fourth has no owner left, so the
    // first two count.
    EXPECT_EQ(connections.Count(), 2u);
    // Becomes held[3] and takes the third place, so the face is full again.
    held.push_back(std::make_shared<CFakeConnection>());
    connections.Add(held.back());
    held[1]->busy = true;
    held[3]->busy = true;
    EXPECT_FALSE(connections.MakeRoom()) << "every place busy";
    connections.CloseAll();
    // Closing all spares nobody: these three were busy. held[2] is left out because it was closed
    // earlier.
    EXPECT_TRUE(held[0]->Closed() && held[1]->Closed() && held[3]->Closed());
    EXPECT_EQ(connections.Count(), 0u);
}

// A place whose connection has gone is free again, with every other busy:
// the face takes the new one and closes nobody for it.
TEST(HubConnections, APlaceLetGoIsFreeWithoutClosingAnyone) {
    CConnections connections(3);
    std::vector<std::shared_ptr<CFakeConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_shared<CFakeConnection>());
        // Busy from the start, so no place can be won by closing an idle connection.
        held.back()->busy = true;
        ASSERT_TRUE(connections.MakeRoom());
        connections.Add(held.back());
    }
    EXPECT_FALSE(connections.MakeRoom());
    // Drops the last pointer to the middle connection, which destroys it without a call to Close.
    held[1].reset();  // its client went
    EXPECT_TRUE(connections.MakeRoom());
    EXPECT_FALSE(held[0]->Closed() || held[2]->Closed());
    // Closed but still held, and still marked busy: it is Close that frees the place here, so the
    // count is held[2] and the new one.
    held[0]->Close();
    held.push_back(std::make_shared<CFakeConnection>());
    connections.Add(held.back());
    EXPECT_EQ(connections.Count(), 2u) << "a closed connection no longer counts";
}

// Only a controller's ask and its actions are requests; every other topic
// is dropped as none the hub takes, whatever a broker delivers.
TEST(HubMqttRequest, OnlyAsksAndActionsAreRequests) {
    const struct {
        const char* topic;
        const char* controller;  // nullptr: dropped as none the hub takes
        // Empty for an ask, otherwise the last level of the topic.
        const char* action;
    } kTopics[] = {
        {"vorn/lamp/ask", "lamp", ""},      {"vorn/lamp/action/on", "lamp", "on"},
        {"vorn/lamp/status", nullptr, ""},  {"vorn/lamp/last_action", nullptr, ""},
        {"vorn/lamp/action/", nullptr, ""}, {"vorn/lamp/action/on/x", nullptr, ""},
        {"vorn/lamp/ask/x", nullptr, ""},   {"vorn//ask", nullptr, ""},
        {"vorn/lamp", nullptr, ""},         {"vorn/", nullptr, ""},
        {"vornx/lamp/ask", nullptr, ""},    {"other/lamp/ask", nullptr, ""},
    };
    for (const auto& row : kTopics) {
        MqttRequest request;
        // With nullptr as the third argument a good topic is refused too, but later and in other
        // words. The message therefore tells whether the topic itself was accepted: "is none the
        // hub takes" if not, "had no response topic" if so.
        const std::string why = ReadMqttRequest(row.topic, "vorn", nullptr, request);
        if (row.controller == nullptr) {
            EXPECT_NE(why.find("is none the hub takes"), std::string::npos)
                << row.topic << ": " << why;
            // A dropped topic leaves the request's controller empty, even where the topic names
            // one, as "vorn/lamp/status" does.
            EXPECT_EQ(request.controller, "") << row.topic;
        } else {
            EXPECT_NE(why.find("had no response topic"), std::string::npos)
                << row.topic << ": " << why;
            // Controller and action are already filled in when the missing response topic is
            // found, so the caller knows whom the refused request was for.
            EXPECT_EQ(request.controller, row.controller) << row.topic;
            EXPECT_EQ(request.action, row.action) << row.topic;
        }
    }
}

}  // namespace
}  // namespace vorn::hub
