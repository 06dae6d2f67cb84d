// SPDX-License-Identifier: MIT
// The emulator's service loop on a scripted line: what it reads, what it
// sends, and every line it logs, in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "named_case.h"
#include "options.h"
#include "scripted_line.h"
#include "service.h"
#include "transport.h"

namespace vorn::sim {
namespace {

using test::Bytes;
using test::CScriptedLine;
using test::LineStep;
using test::NewClient;
using test::Room;
using test::Stop;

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

// A run's options on this build's kind of line, `flags` after the line's own.
ParseResult ParseOnTheLine(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {BuildLine() == Line::kComPort ? "--com" : "--link",
                                     BuildLine() == Line::kComPort ? "5" : "/tmp/x"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Parse(args);
}

// Serves `line` to its end and gives the lines of the log the run wrote.
std::vector<std::string> ServeAndLog(const Options& options, CScriptedLine& line) {
    const std::unique_ptr<FILE, int (*)(FILE*)> log(std::tmpfile(), &std::fclose);
    if (log == nullptr) {
        ADD_FAILURE() << "no temporary file for the log";
        return {};
    }
    CService(options, line, log.get()).Run();
    return Lines(log.get());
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

// Split answers go out whole, each byte once, with the pauses between
// their pieces; a delay is a pause before the answer.
// A line that fails ends the service: what comes after it is not answered,
// and the log says why.
TEST(SimService, ALineThatFailsEndsTheService) {
    const ParseResult parsed = ParseOnTheLine();
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    line.script = {Bytes("\x02VR\x03"), test::ReadFails(), Bytes("\x02LC A 1\x03"), Stop()};
    const std::vector<std::string> lines = ServeAndLog(parsed.options, line);
    EXPECT_EQ(line.sent, "\x02VORN LC-4 V2.10\x03");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "read failed: broken");
}

TEST(SimService, SplitAnswersGoOutWholeWithTheirPauses) {
    for (const auto& [flags, pauses] :
         std::vector<std::pair<std::vector<std::string>, std::vector<long>>>{
             {{"--split", "4", "--split-pause", "30"}, {30, 30, 30}},
             {{"--delay", "70"}, {70}},
             {{"--delay", "70", "--split", "2", "--split-pause", "5"}, {70, 5}}}) {
        const ParseResult parsed = ParseOnTheLine(flags);
        ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
        CScriptedLine line;
        line.script = {Bytes("\x02VR\x03"), Stop()};
        ServeAndLog(parsed.options, line);
        EXPECT_EQ(line.sent, kVersionFrame) << flags[0];
        EXPECT_EQ(line.pauses, pauses) << flags[0];
    }
}

// A stop asked for while an answer is paced out ends it there: the rest of
// the frame is not sent, and the log does not call it answered.
TEST(SimService, AStopDuringAPausedAnswerSendsNoMoreOfIt) {
    const ParseResult parsed = ParseOnTheLine({"--split", "4", "--split-pause", "30"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    line.stopInPause = 1;
    line.script = {Bytes("\x02VR\x03"), Bytes("\x02VR\x03"), Stop()};
    const std::vector<std::string> log = ServeAndLog(parsed.options, line);
    for (const std::string& entry : log) {
        EXPECT_EQ(entry.find("answered"), std::string::npos) << entry;
    }
    EXPECT_EQ(line.pauses, (std::vector<long>{30}));
    EXPECT_FALSE(line.sent.empty());
    EXPECT_LT(line.sent.size(), kVersionFrame.size()) << line.sent;
    EXPECT_EQ(kVersionFrame.rfind(line.sent, 0), 0u) << "the frame's beginning alone";
}

class ServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceTest, ServesTheScript) {
    const ServiceCase& c = GetParam();
    const ParseResult parsed = ParseOnTheLine(c.flags);
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    line.room = c.room;
    line.script.assign(c.script.begin(), c.script.end());
    const std::vector<std::string> log = ServeAndLog(parsed.options, line);
    EXPECT_EQ(line.sent, c.sent);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(line.hungUp, c.hungUp);
}

INSTANTIATE_TEST_SUITE_P(Sim, ServiceTest, ::testing::ValuesIn(kServices), vorn::test::CaseName);

// A client that sends without end cannot make the log grow without end:
// each kind of line is kept so many times a client, and the rest counted.
TEST(SimService, TheLogKeepsSoManyLinesOfAKindAndSaysHowManyMore) {
    const ParseResult parsed = ParseOnTheLine();
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    for (long i = 0; i < CService::kMostLinesAlike + 3; ++i) {
        line.script.push_back(Bytes("\x02VR\x03"));
    }
    line.script.push_back(Stop());
    const std::vector<std::string> lines = ServeAndLog(parsed.options, line);
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * CService::kMostLinesAlike + 3));
    const std::vector<std::string> last(lines.end() - 3, lines.end());
    EXPECT_NE(std::find(last.begin(), last.end(), "(3 more lines like \"received \"...\" dropped)"),
              last.end());
    EXPECT_NE(std::find(last.begin(), last.end(), "(3 more lines like \"answered \"...\" dropped)"),
              last.end());
    EXPECT_EQ(lines.back(), "stopping on the test's request");
}

// Nor can clients that come one after another, with short lines or long
// ones: the log as a whole takes --log-limit bytes, says so once, and still
// tells how the run ended.
struct LogBoundCase : vorn::test::NamedCase {
    size_t commandBytes;  // each frame's text
    long framesPerClient;
};
const LogBoundCase kLogBounds[] = {
    {{"ShortLines"}, 2, 400},
    {{"LongLines"}, 250, 40},
};

class LogBoundTest : public ::testing::TestWithParam<LogBoundCase> {};

TEST_P(LogBoundTest, TheLogIsBoundedInBytesAcrossClients) {
    const LogBoundCase& c = GetParam();
    constexpr long kLimit = 65536;
    const ParseResult parsed = ParseOnTheLine({"--log-limit", std::to_string(kLimit)});
    ASSERT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    CScriptedLine line;
    const std::string frame = "\x02" + std::string(c.commandBytes, 'x') + "\x03";
    // Enough to log several times the limit.
    const long clients = 4 * kLimit / static_cast<long>(c.framesPerClient * frame.size()) + 2;
    for (long client = 0; client < clients; ++client) {
        line.script.push_back(NewClient());
        for (long i = 0; i < c.framesPerClient; ++i) {
            line.script.push_back(Bytes(frame));
        }
    }
    line.script.push_back(Stop());
    const std::vector<std::string> lines = ServeAndLog(parsed.options, line);
    ASSERT_GE(lines.size(), 3u);
    size_t bytes = 0;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        bytes += lines[i].size() + 1;
    }
    EXPECT_LE(bytes, static_cast<size_t>(kLimit));
    EXPECT_GT(bytes, static_cast<size_t>(kLimit) - 2 * (frame.size() + 64));
    EXPECT_EQ(lines[lines.size() - 2], "(the log has taken " + std::to_string(bytes) +
                                           " bytes of its " + std::to_string(kLimit) +
                                           " (--log-limit): later lines are dropped)");
    EXPECT_EQ(lines.back(), "stopping on the test's request");
}

INSTANTIATE_TEST_SUITE_P(SimService, LogBoundTest, ::testing::ValuesIn(kLogBounds),
                         vorn::test::CaseName);

TEST(SimService, TheLogLimitIsAnOptionWithItsRange) {
    EXPECT_EQ(ParseOnTheLine().options.logLimitBytes, 64L * 1024 * 1024);
    EXPECT_EQ(ParseOnTheLine({"--log-limit=4096"}).options.logLimitBytes, 4096);
    EXPECT_EQ(ParseOnTheLine({"--log-limit", "4095"}).outcome, ParseOutcome::kError);
}

}  // namespace
}  // namespace vorn::sim
