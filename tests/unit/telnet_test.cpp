// SPDX-License-Identifier: MIT
// The Telnet parser and option table that network ports and the emulator share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet.h"

namespace vorn::telnet {
namespace {

// Checks the Telnet code by feeding it byte strings and comparing what comes out. The parser tests
// pass a stream to Feed, which appends plain data to a string and reports requests and
// subnegotiations to a listener; this one turns each report into a line of text, so that content
// and order are compared together. The escaping test goes the other way, from data to wire bytes.
// The option tests use no parser: they hand requests straight to a COptions table, whose answers
// depend on the calls before.
struct Seen : CParser::Listener {
    std::vector<std::string> events;
    void Request(uint8_t verb, uint8_t option) override {
        events.push_back("req " + std::to_string(verb) + " " + std::to_string(option));
    }
    void Subnegotiated(const std::string& body) override { events.push_back("sb " + body); }
};

// Appending byte by byte keeps zeros, where building a string from a C literal would stop at the
// first one.
std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// A stream with every kind of sequence in it, and what it must give.
const std::string kStream = "A" + Bytes({kIac, kIac}) + "B" + Bytes({kIac, kWill, 1}) +
                            Bytes({kIac, kSb, kComPort, 101, kIac, kIac, 0, kIac, kSe}) + "C" +
                            Bytes({kIac, 241}) /* NOP */ + "D";
// Five bytes are left: the doubled IAC counts as one data byte, and the request, the
// subnegotiation and the NOP leave nothing.
const std::string kData = "A" + Bytes({kIac}) + "BCD";

TEST(TelnetParser, GivesTheSameWhereverTheStreamIsCut) {
    // Both ends are included, so the first and last rounds also make a Feed call of zero length.
    for (size_t cut = 0; cut <= kStream.size(); ++cut) {
        CParser parser;
        Seen seen;
        std::string data;
        const auto* bytes = reinterpret_cast<const uint8_t*>(kStream.data());
        parser.Feed(bytes, cut, data, seen);
        // The same parser must take both halves, since a cut may fall between an IAC and the byte
        // that gives it meaning.
        parser.Feed(bytes + cut, kStream.size() - cut, data, seen);
        EXPECT_EQ(data, kData) << "cut at " << cut;
        EXPECT_EQ(seen.events,
                  (std::vector<std::string>{"req 251 1", "sb " + Bytes({kComPort, 101, kIac, 0})}))
            << "cut at " << cut;
    }
}

TEST(TelnetParser, DropsAnOverlongSubnegotiationWholeAndReadsOn) {
    // The small subnegotiation at the end proves that the parser has recovered: it must be
    // reported without any of the dropped bytes.
    const std::string stream = Bytes({kIac, kSb, kComPort}) +
                               std::string(kMaxSubnegotiation * 4, 'x') + Bytes({kIac, kSe}) +
                               "ok" + Bytes({kIac, kSb, kComPort, 6, 1, kIac, kSe});
    CParser parser;
    Seen seen;
    std::string data;
    parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), data, seen);
    EXPECT_EQ(data, "ok");
    EXPECT_EQ(seen.events, (std::vector<std::string>{"sb " + Bytes({kComPort, 6, 1})}));
}

TEST(TelnetParser, AStrayCommandInsideASubnegotiationEndsIt) {
    // The WILL is swallowed together with the unfinished body. The "d" after it must arrive as
    // data and not be taken for the option of a request.
    const std::string stream = Bytes({kIac, kSb, kComPort, 1, kIac, kWill}) + "data";
    CParser parser;
    Seen seen;
    std::string data;
    parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), data, seen);
    EXPECT_EQ(data, "data");
    EXPECT_TRUE(seen.events.empty());
}

TEST(TelnetEscaping, DoublesEveryIac) {
    const std::string data = Bytes({1, kIac, kIac, 2});
    std::string out;
    AppendEscaped(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_EQ(out, Bytes({1, kIac, kIac, kIac, kIac, 2}));
    // Only the IAC within the body is doubled; those of the opening and closing sequences stay
    // single, or the receiver would read them as data.
    EXPECT_EQ(Subnegotiation(kComPort, Bytes({kSetBaudRate, 0, 0, kIac, 0})),
              Bytes({kIac, kSb, kComPort, kSetBaudRate, 0, 0, kIac, kIac, 0, kIac, kSe}));
}

struct OptionCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> requests;  // verb, option, in turn
    std::string answers;                                // all the answers, joined
};

// Requests within a case build on each other. In the last one DO turns the option on and gives
// WILL, the first DONT turns it off and gives WONT, and the second changes nothing and gives no
// answer.
const OptionCase kOptionCases[] = {
    {"AgreesToWhatItSupports",
     {{kDo, kBinary}, {kWill, kBinary}},
     Command(kWill, kBinary) + Command(kDo, kBinary)},
    {"RefusesTheRest", {{kDo, 24}, {kWill, 1}}, Command(kWont, 24) + Command(kDont, 1)},
    {"AnswersARepeatOnce",
     {{kDo, kBinary}, {kDo, kBinary}, {kDo, kBinary}},
     Command(kWill, kBinary)},
    {"LeavesAnUnchangedNoUnanswered", {{kDont, kBinary}, {kWont, 1}, {kDont, 24}}, ""},
    {"ConfirmsATurnOff",
     {{kDo, kBinary}, {kDont, kBinary}, {kDont, kBinary}},
     Command(kWill, kBinary) + Command(kWont, kBinary)},
};

class TelnetOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TelnetOptionTest, AnswersOnlyChanges) {
    const std::string supported = Bytes({kBinary, kComPort});
    // The table is new for each case, and both arguments list the same two options, so 24 and 1
    // are refused whichever side they concern.
    COptions options(supported, supported);
    std::string answers;
    for (const auto& [verb, option] : GetParam().requests) {
        answers += options.Answer(verb, option);
    }
    EXPECT_EQ(answers, GetParam().answers);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Telnet, TelnetOptionTest, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetOptions, AnAskedOptionIsSettledByEitherAnswer) {
    const std::string supported = Bytes({kComPort});
    COptions agreed(supported, supported);
    EXPECT_EQ(agreed.Ask(kWill, kComPort), Command(kWill, kComPort));
    EXPECT_EQ(agreed.Ask(kWill, kComPort), "");  // asked once only
    EXPECT_TRUE(agreed.LocalAsked(kComPort));
    // Without the earlier Ask, this DO would be answered with WILL, as in the table of cases
    // above.
    EXPECT_EQ(agreed.Answer(kDo, kComPort), "");  // the answer to our request needs none
    EXPECT_TRUE(agreed.LocalOn(kComPort));

    COptions refused(supported, supported);
    refused.Ask(kWill, kComPort);
    // A refusal also clears the pending request, and the option stays off.
    EXPECT_EQ(refused.Answer(kDont, kComPort), "");
    EXPECT_FALSE(refused.LocalAsked(kComPort));
    EXPECT_FALSE(refused.LocalOn(kComPort));
}

}  // namespace
}  // namespace vorn::telnet
