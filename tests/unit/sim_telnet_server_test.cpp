// SPDX-License-Identifier: MIT
// The emulator's Telnet server on a scripted line: what it answers to each
// request and COM port command, how line data is escaped both ways, what
// happens when the client does not read its replies, and that each client
// starts afresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "named_case.h"
#include "scripted_line.h"
#include "telnet.h"
#include "transport.h"

namespace vorn::sim {
namespace {

using test::Bytes;
using test::CScriptedLine;
using test::NewClient;
using test::Room;

namespace t = vorn::telnet;

std::string Iac(uint8_t verb, uint8_t option) {
    return t::Command(verb, option);
}

// A COM port command as the client sends it, and the server's reply to it.
std::string Asks(uint8_t command, const std::string& value) {
    return t::ComPortCommand(command, value);
}
std::string Replies(uint8_t command, const std::string& value) {
    return t::ComPortCommand(command + t::kServerReply, value);
}

class CServer {
public:
    CServer() {
        auto owned = std::make_unique<CScriptedLine>();
        line = owned.get();
        server = CreateTelnetServer(std::move(owned));
    }

    // Runs the script to its end: the line data the server hands on.
    std::string Run() {
        std::string data;
        for (int round = 0; round < 100000; ++round) {
            const CTransport::Event event = server->Wait(0, false);
            if (event == CTransport::Event::kStop) {
                break;
            }
            if (event == CTransport::Event::kReadable) {
                char buffer[7];  // small, so that data is handed on in pieces
                const long n = server->Read(buffer, sizeof buffer);
                EXPECT_GE(n, 0);
                data.append(buffer, static_cast<size_t>(std::max(n, 0L)));
            }
        }
        return data;
    }

    CScriptedLine* line;
    std::unique_ptr<CTransport> server;
};

struct Exchange : vorn::test::NamedCase {
    std::string client;   // what the client sends
    std::string replies;  // what the server sends back
    std::string data;     // the line data it hands on
};

const Exchange kExchanges[] = {
    {{"OptionsItSpeaks"},
     Iac(t::kDo, t::kBinary) + Iac(t::kWill, t::kBinary) + Iac(t::kDo, t::kSuppressGoAhead) +
         Iac(t::kWill, t::kComPort),
     Iac(t::kWill, t::kBinary) + Iac(t::kDo, t::kBinary) + Iac(t::kWill, t::kSuppressGoAhead) +
         Iac(t::kDo, t::kComPort),
     ""},
    {{"OptionsItRefuses"},
     Iac(t::kDo, 1) + Iac(t::kWill, 24),
     Iac(t::kWont, 1) + Iac(t::kDont, 24),
     ""},
    {{"Signature"}, Asks(t::kSignature, ""), Replies(t::kSignature, "vorn-sim"), ""},
    {{"BaudRateAskedSetAndAskedAgain"},
     Asks(t::kSetBaudRate, t::BigEndian32(0)) + Asks(t::kSetBaudRate, t::BigEndian32(9600)) +
         Asks(t::kSetBaudRate, t::BigEndian32(0)),
     Replies(t::kSetBaudRate, t::BigEndian32(115200)) +
         Replies(t::kSetBaudRate, t::BigEndian32(9600)) +
         Replies(t::kSetBaudRate, t::BigEndian32(9600)),
     ""},
    {{"LineSettingsAskedAndSet"},
     Asks(t::kSetDataSize, std::string(1, '\0')) + Asks(t::kSetDataSize, "\x07") +
         Asks(t::kSetParity, std::string(1, '\0')) + Asks(t::kSetStopSize, std::string(1, '\0')) +
         Asks(t::kSetParity, "\x02"),
     Replies(t::kSetDataSize, "\x08") + Replies(t::kSetDataSize, "\x07") +
         Replies(t::kSetParity, "\x01") + Replies(t::kSetStopSize, "\x01") +
         Replies(t::kSetParity, "\x02"),
     ""},
    {{"PurgeAndMasks"},
     Asks(t::kPurgeData, "\x03") + Asks(t::kSetLineStateMask, std::string(1, '\0')),
     Replies(t::kPurgeData, "\x03") + Replies(t::kSetLineStateMask, std::string(1, '\0')),
     ""},
    {{"WhatIsNoComPortCommand"},
     Asks(t::kPurgeData + 1, "\x01") + t::Subnegotiation(t::kComPort, "") +
         t::Subnegotiation(24, "\x01\x02"),
     "",
     ""},
    {{"LineDataAroundCommands"},
     "a\xff\xff" + Asks(t::kSignature, "") + "b\r\nc",
     Replies(t::kSignature, "vorn-sim"),
     "a\xff"
     "b\r\nc"},
};

class TelnetServerTest : public ::testing::TestWithParam<Exchange> {};

TEST_P(TelnetServerTest, Answers) {
    const Exchange& c = GetParam();
    // Sent whole, then a byte at a time: the answers are the same.
    for (const bool bytewise : {false, true}) {
        CServer s;
        if (bytewise) {
            for (const char byte : c.client) {
                s.line->script.push_back(Bytes(std::string(1, byte)));
            }
        } else {
            s.line->script.push_back(Bytes(c.client));
        }
        EXPECT_EQ(s.Run(), c.data) << (bytewise ? "a byte at a time" : "whole");
        EXPECT_EQ(s.line->sent, c.replies) << (bytewise ? "a byte at a time" : "whole");
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, TelnetServerTest, ::testing::ValuesIn(kExchanges),
                         vorn::test::CaseName);

// A line that fails is told as failed, not read as data.
TEST(TelnetServer, ALineThatFailsIsToldAsFailed) {
    CServer s;
    s.line->script = {test::ReadFails()};
    ASSERT_EQ(s.server->Wait(0, false), CTransport::Event::kReadable);
    char buffer[8];
    EXPECT_LT(s.server->Read(buffer, sizeof buffer), 0);
}

// A hang-up reaches the line, after what waits to go out.
TEST(TelnetServer, AHangUpGoesToTheLineAfterWhatWaits) {
    CServer s;
    s.line->room = 0;
    s.line->script = {Bytes(Asks(t::kSignature, ""))};
    s.Run();
    s.line->room = 100;
    s.server->HangUp();
    EXPECT_EQ(s.line->sent, Replies(t::kSignature, "vorn-sim"));
    EXPECT_TRUE(s.line->hungUp);
}

TEST(TelnetServer, LineDataGoesOutEscaped) {
    CServer s;
    EXPECT_EQ(s.server->Write("x\xffy", 3), 3);
    EXPECT_EQ(s.line->sent, "x\xff\xffy");
}

// What the line does not take now goes when it has room, before anything
// newer; until then the server takes nothing more to send.
TEST(TelnetServer, RepliesTheLineCouldNotTakeGoWhenItHasRoom) {
    CServer s;
    s.line->room = 3;
    s.line->script = {Bytes(Asks(t::kSignature, ""))};
    s.Run();
    EXPECT_EQ(s.line->sent, Replies(t::kSignature, "vorn-sim").substr(0, 3));
    EXPECT_EQ(s.server->Write("z", 1), 0);
    s.line->script = {Room(100)};
    s.Run();
    EXPECT_EQ(s.line->sent, Replies(t::kSignature, "vorn-sim"));
    EXPECT_EQ(s.server->Write("z", 1), 1);
    EXPECT_EQ(s.line->sent, Replies(t::kSignature, "vorn-sim") + "z");
}

// A client that asks and never reads its replies cannot make them pile up:
// beyond a bound the server reads nothing more of it and holds its input.
TEST(TelnetServer, AClientThatReadsNoRepliesIsHeldAtABound) {
    CServer s;
    s.line->room = 0;
    // 14 bytes of reply to each signature asked for, in pieces that the
    // line hands over whole.
    for (int piece = 0; piece < 9; ++piece) {
        std::string asks;
        for (int i = 0; i < 682; ++i) {
            asks += Asks(t::kSignature, "");
        }
        s.line->script.push_back(Bytes(asks));
    }
    s.line->script.push_back(Bytes("data"));
    EXPECT_EQ(s.Run(), "");
    EXPECT_TRUE(s.line->inputHeld);
    EXPECT_FALSE(s.line->script.empty()) << "read on past the bound";
}

// Replies a client left unread, and its half-sent command, are not the
// next client's: it gets only the answers to what it sends itself.
TEST(TelnetServer, EachClientStartsAfresh) {
    CServer s;
    s.line->room = 0;
    s.line->script = {Bytes(Iac(t::kDo, t::kBinary) + Asks(t::kSignature, "") + "\xff\xfa\x2c")};
    s.Run();
    EXPECT_EQ(s.line->sent, "");
    s.line->room = 1 << 20;
    s.line->script = {NewClient(), Bytes(Iac(t::kDo, t::kBinary) + "q")};
    EXPECT_EQ(s.Run(), "q");
    EXPECT_EQ(s.line->sent, Iac(t::kWill, t::kBinary));
}

}  // namespace
}  // namespace vorn::sim
