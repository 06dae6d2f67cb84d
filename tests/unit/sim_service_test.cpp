// SPDX-License-Identifier: MIT
// The emulator's service loop on a scripted line: what it reads, what it
// sends, and every line it logs, in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "named_case.h"
#include "options.h"
#include "service.h"
#include "transport.h"

namespace vorn::sim {
namespace {

// One thing that happens on the line, in order: bytes arrive, the line
// takes `room` more bytes of output, or the emulator is asked to stop.
struct LineStep {
    enum Kind { kBytes, kRoom, kStop, kNewClient } kind;
    std::string bytes;
    size_t room = 0;
};

LineStep Bytes(const std::string& bytes) {
    return {LineStep::kBytes, bytes};
}
LineStep Stop() {
    return {LineStep::kStop, ""};
}
LineStep Room(size_t room) {
    return {LineStep::kRoom, "", room};
}
// The client leaves and another takes the line.
LineStep NewClient() {
    return {LineStep::kNewClient, ""};
}

class CScriptedLine final : public CTransport {
public:
    std::deque<LineStep> script;
    size_t room = 1 << 20;  // what the line takes before it is full
    std::string sent;
    std::vector<long> pauses;
    bool hungUp = false;
    bool inputHeld = false;
    unsigned long client = 0;
    unsigned long Client() const override { return client; }

    bool Start(const Options&, std::string&, std::string&) override { return true; }

    Event Wait(long, bool wantWrite) override {
        while (!script.empty()) {
            const LineStep step = script.front();
            if (step.kind == LineStep::kStop) {
                m_stop = "the test's request";
                return Event::kStop;
            }
            if (step.kind == LineStep::kBytes) {
                return Event::kReadable;
            }
            script.pop_front();
            if (step.kind == LineStep::kNewClient) {
                ++client;
                continue;
            }
            room += step.room;
            if (wantWrite) {
                return Event::kWritable;
            }
        }
        m_stop = "the end of the script";
        return Event::kStop;
    }
    void HoldInput(bool held) override { inputHeld = held; }
    long Read(char* buffer, size_t size) override {
        const std::string bytes = script.front().bytes.substr(0, size);
        script.pop_front();
        bytes.copy(buffer, bytes.size());
        return static_cast<long>(bytes.size());
    }
    long Write(const char* data, size_t size) override {
        const size_t taken = std::min(size, room);
        sent.append(data, taken);
        room -= taken;
        return static_cast<long>(taken);
    }
    bool Pause(long milliseconds) override {
        pauses.push_back(milliseconds);
        return true;
    }
    void HangUp() override { hungUp = true; }
    std::string StopReason() const override { return m_stop; }
    std::string LastError() const override { return "broken"; }

private:
    std::string m_stop;
};

std::vector<std::string> Lines(FILE* file) {
    std::rewind(file);
    std::vector<std::string> lines;
    std::string line;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    return lines;
}

struct ServiceCase : vorn::test::NamedCase {
    std::vector<std::string> flags;
    size_t room;
    std::vector<LineStep> script;
    std::string sent;
    std::vector<std::string> log;
    bool hungUp = false;
};

const std::string kVersionFrame = "\x02VORN LC-4 V2.10\x03";

const ServiceCase kServices[] = {
    {{"AnswersEachFrame"},
     {},
     1 << 20,
     {Bytes("\x02VR\x03\x02LC A 1\x03"), Stop()},
     kVersionFrame + "\x02LC A 1 OK\x03",
     {"received \"VR\"", "answered \"\\x02VORN LC-4 V2.10\\x03\"", "received \"LC A 1\"",
      "answered \"\\x02LC A 1 OK\\x03\"", "stopping on the test's request"}},
    {{"FrameSplitAcrossReads"},
     {},
     1 << 20,
     {Bytes("\x02V"), Bytes("R\x03"), Stop()},
     kVersionFrame,
     {"received \"VR\"", "answered \"\\x02VORN LC-4 V2.10\\x03\"",
      "stopping on the test's request"}},
    {{"Silent"},
     {"--silent"},
     1 << 20,
     {Bytes("\x02VR\x03"), Stop()},
     "",
     {"received \"VR\"", "not answering (--silent)", "stopping on the test's request"}},
    {{"StrayBytesLoggedOnce"},
     {},
     1 << 20,
     {Bytes("\r\n\x02VR\x03"), Stop()},
     kVersionFrame,
     {"ignored bytes outside a frame: \"\\x0d\\x0a\"", "received \"VR\"",
      "answered \"\\x02VORN LC-4 V2.10\\x03\"", "stopping on the test's request"}},
    // The line takes 5 bytes of the first answer; the second command finds
    // it full and its answer is lost; the rest of the first goes out later.
    {{"FullLineDropsTheNextAnswer"},
     {},
     5,
     {Bytes("\x02VR\x03"), Bytes("\x02LC A 0\x03"), Room(100), Stop()},
     kVersionFrame,
     {"received \"VR\"", "answered \"\\x02VORN LC-4 V2.10\\x03\"", "received \"LC A 0\"",
      "dropped the answer \"\\x02LC A 0 OK\\x03\": the line has not taken the last one yet",
      "stopping on the test's request"}},
    // Nothing of one client's reaches the next: neither the rest of an
    // answer the line had not taken, nor the start of a frame.
    {{"NextClientGetsNothingOfTheLast"},
     {},
     5,
     {Bytes("\x02VR\x03"), Bytes("\x02L"), NewClient(), Room(100), Bytes("C A 0\x03"), Stop()},
     kVersionFrame.substr(0, 5),
     {"received \"VR\"", "answered \"\\x02VORN LC-4 V2.10\\x03\"",
      "ignored bytes outside a frame: \"C A 0\\x03\"", "stopping on the test's request"}},
    {{"HangsUpAfterN"},
     {"--hangup-after", "1"},
     1 << 20,
     {Bytes("\x02VR\x03"), Bytes("\x02VR\x03")},
     kVersionFrame,
     {"received \"VR\"", "answered \"\\x02VORN LC-4 V2.10\\x03\"", "hanging up after 1 commands"},
     true},
};

class ServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceTest, ServesTheScript) {
    const ServiceCase& c = GetParam();
    std::vector<std::string> args = {BuildLine() == Line::kComPort ? "--com" : "--link",
                                     BuildLine() == Line::kComPort ? "5" : "/tmp/x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ParseResult parsed = Parse(args);
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    line.room = c.room;
    line.script.assign(c.script.begin(), c.script.end());
    const std::unique_ptr<FILE, int (*)(FILE*)> log(std::tmpfile(), &std::fclose);
    ASSERT_NE(log, nullptr);
    CService(parsed.options, line, log.get()).Run();
    EXPECT_EQ(line.sent, c.sent);
    EXPECT_EQ(Lines(log.get()), c.log);
    EXPECT_EQ(line.hungUp, c.hungUp);
}

INSTANTIATE_TEST_SUITE_P(Sim, ServiceTest, ::testing::ValuesIn(kServices), vorn::test::CaseName);

// A client that sends without end cannot make the log grow without end:
// each kind of line is kept so many times a client, and the rest counted.
TEST(SimService, TheLogKeepsSoManyLinesOfAKindAndSaysHowManyMore) {
    const ParseResult parsed = Parse({BuildLine() == Line::kComPort ? "--com" : "--link",
                                      BuildLine() == Line::kComPort ? "5" : "/tmp/x"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    for (long i = 0; i < CService::kMostLinesAlike + 3; ++i) {
        line.script.push_back(Bytes("\x02VR\x03"));
    }
    line.script.push_back(Stop());
    const std::unique_ptr<FILE, int (*)(FILE*)> log(std::tmpfile(), &std::fclose);
    ASSERT_NE(log, nullptr);
    CService(parsed.options, line, log.get()).Run();
    const std::vector<std::string> lines = Lines(log.get());
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * CService::kMostLinesAlike + 3));
    const std::vector<std::string> last(lines.end() - 3, lines.end());
    EXPECT_NE(std::find(last.begin(), last.end(), "(3 more lines like \"received \"...\" dropped)"),
              last.end());
    EXPECT_NE(std::find(last.begin(), last.end(), "(3 more lines like \"answered \"...\" dropped)"),
              last.end());
    EXPECT_EQ(lines.back(), "stopping on the test's request");
}

}  // namespace
}  // namespace vorn::sim
