// SPDX-License-Identifier: MIT
// Fuzzes the Telnet parser and option table with what a server may send: the
// stream, cut into two pieces where the first byte says, gives the line data
// and the requests and sub-negotiations of a plain reading of the whole
// stream; and the option table answers a request only when it changes an
// option's state, with one short command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "telnet.h"

namespace {

using vorn::fuzz::Check;
namespace tn = vorn::telnet;

// Serves both as the listener the parser reports to and as the model's result, so both sides write
// their events alike and compare with ==. Line data and events are kept apart, so their order
// relative to each other is not compared.
struct Reading : tn::CParser::Listener {
    std::string data;
    std::vector<std::string> events;
    void Request(uint8_t verb, uint8_t option) override {
        // The leading R or S keeps a request from ever comparing equal to a sub-negotiation that
        // holds the same bytes.
        events.push_back(std::string{'R', static_cast<char>(verb), static_cast<char>(option)});
    }
    void Subnegotiated(const std::string& body) override { events.push_back("S" + body); }
};

// The whole stream read at once, by index.
Reading Model(const std::string& s) {
    Reading reading;
    const auto at = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
    size_t i = 0;
    while (i < s.size()) {
        if (at(i) != tn::kIac) {
            reading.data += s[i++];
            continue;
        }
        // An IAC at the very end is a command still to come: it gives neither data nor an event.
        if (i + 1 >= s.size()) {
            break;
        }
        const uint8_t command = at(i + 1);
        // A doubled IAC is one data byte: FF FF in the stream adds a single FF.
        if (command == tn::kIac) {
            reading.data += s[i];
            i += 2;
        } else if (command >= tn::kWill && command <= tn::kDont) {
            if (i + 2 >= s.size()) {
                break;
            }
            reading.Request(command, at(i + 2));
            i += 3;
        } else if (command == tn::kSb) {
            std::string body;
            size_t j = i + 2;
            bool ended = false;
            while (j < s.size() && !ended) {
                if (at(j) != tn::kIac) {
                    body += s[j++];
                } else if (j + 1 >= s.size()) {
                    // The stream ends on an IAC inside the body, so the loop stops with `ended`
                    // false and nothing is reported.
                    j = s.size();
                } else if (at(j + 1) == tn::kIac) {
                    body += s[j];
                    j += 2;
                } else {
                    // Whatever command follows the IAC ends the sub-negotiation, but SE alone
                    // delivers it, and then just when the body is neither empty nor too long. In
                    // IAC SB a IAC WILL x the body is dropped, WILL is used up as the end, and x
                    // is line data.
                    if (at(j + 1) == tn::kSe && !body.empty() &&
                        body.size() <= tn::kMaxSubnegotiation) {
                        reading.Subnegotiated(body);
                    }
                    j += 2;
                    ended = true;
                }
            }
            if (!ended) {
                break;
            }
            i = j;
        } else {
            i += 2;
        }
    }
    return reading;
}

// Reads the stream as pairs of verb and option, an odd last byte left out, and keeps its own table
// of states beside the one under test.
void CheckOptions(const std::string& stream) {
    const std::string supported = {static_cast<char>(tn::kBinary), static_cast<char>(tn::kComPort)};
    tn::COptions options(supported, supported);
    bool on[2][256] = {};
    for (size_t i = 0; i + 1 < stream.size(); i += 2) {
        // The remainder picks one of the four verbs in Telnet's order WILL, WONT, DO, DONT: a byte
        // of 6 gives 6 % 4 = 2, a DO.
        const uint8_t verb = static_cast<uint8_t>(tn::kWill + static_cast<uint8_t>(stream[i]) % 4);
        const uint8_t option = static_cast<uint8_t>(stream[i + 1]);
        const bool mine = verb == tn::kDo || verb == tn::kDont;
        const bool positive = verb == tn::kDo || verb == tn::kWill;
        const bool isSupported = supported.find(static_cast<char>(option)) != std::string::npos;
        // A reference, so that setting `state` below updates the table. Row 0 is what this side
        // does (DO, DONT), row 1 what the other side does.
        bool& state = on[mine ? 0 : 1][option];
        const std::string answer = options.Answer(verb, option);
        const bool after = positive && isSupported;
        const bool changed = state != after;
        Check(answer.size() == 0 || answer.size() == 3);
        // An unsupported option is refused each time it is asked for, though its state stays off;
        // a repeated request for a supported one, or a WONT for one already off, gets silence.
        Check(answer.empty() == !(changed || (positive && !isSupported)));
        if (!answer.empty()) {
            const uint8_t expected =
                mine ? (after ? tn::kWill : tn::kWont) : (after ? tn::kDo : tn::kDont);
            Check(answer == tn::Command(expected, option));
        }
        state = after;
        Check((mine ? options.LocalOn(option) : options.RemoteOn(option)) == state);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder by size + 1 lets the cut fall at either end too: with 5 bytes and a first byte
    // of 13, 13 % 6 = 1.
    const size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);
    tn::CParser parser;
    Reading pieces;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    // One parser takes both pieces, so a command split by the cut must be carried over from the
    // first call to the second.
    parser.Feed(bytes, cut, pieces.data, pieces);
    parser.Feed(bytes + cut, stream.size() - cut, pieces.data, pieces);
    const Reading whole = Model(stream);
    Check(pieces.data == whole.data);
    Check(pieces.events == whole.events);
    CheckOptions(stream);
    return 0;
}
