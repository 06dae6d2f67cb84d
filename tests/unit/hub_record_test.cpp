// SPDX-License-Identifier: MIT
// The record of who did what, the names a token file gives, and the light
// as the hub last set it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller.h"
#include "log.h"
#include "named_case.h"
#include "record.h"
#include "token_file.h"

namespace vorn::hub {
namespace {

RecordEntry EntryOf(const std::string& controller, const std::string& by) {
    RecordEntry entry;
    entry.controller = controller;
    entry.face = "http";
    entry.by = by;
    entry.commands = {"VR"};
    entry.done = 1;
    entry.answers = {"VORN"};
    return entry;
}

// What the hub logs while `action` runs.
template <typename Action>
std::string LoggedWhile(Action action) {
    std::FILE* log = std::tmpfile();
    if (log == nullptr) {
        ADD_FAILURE() << "no temporary file for the log";
        return "";
    }
    LogTo(log);
    action();
    EXPECT_TRUE(FlushLog(std::chrono::seconds(2)));
    LogTo(stderr);
    std::rewind(log);
    std::string told;
    for (int c = std::fgetc(log); c != EOF; c = std::fgetc(log)) {
        told += static_cast<char>(c);
    }
    std::fclose(log);
    return told;
}

// Entries are numbered in the order they came, the last so many kept,
// read by controller and limit, oldest first; watchers hear of each in turn.
TEST(HubRecord, KeepsTheLastEntriesNumberedAndTellsEach) {
    CRecord record(3);
    std::vector<uint64_t> told;
    const int watch =
        record.Watch([&told](const RecordEntry& entry) { told.push_back(entry.number); });
    for (const char* controller : {"a", "b", "a", "b", "a"}) {
        record.Add(EntryOf(controller, "anna"));
    }
    EXPECT_EQ(told, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    std::vector<uint64_t> numbers;
    for (const RecordEntry& entry : record.Last("", 10)) {
        numbers.push_back(entry.number);
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{3, 4, 5})) << "at most three kept, oldest first";
    ASSERT_EQ(record.Last("a", 10).size(), 2u);
    EXPECT_EQ(record.Last("a", 1).at(0).number, 5u) << "the limit takes the newest";
    EXPECT_TRUE(record.Last("nobody", 10).empty());
    record.Unwatch(watch);
    record.Add(EntryOf("a", "anna"));
    EXPECT_EQ(told.size(), 5u) << "no longer told once unwatched";
}

TEST(HubRecord, AnEntryAsJson) {
    RecordEntry entry = EntryOf("lamp", "anna");
    entry.action = "on";
    entry.commands = {"IY A 200", "LC A 1"};
    entry.code = -1014;
    entry.done = 1;
    entry.answers = {"IY A 200 OK\xff"};
    entry.message = "++ Error -1014: no answer";
    const nlohmann::json body = RecordJson(entry);
    EXPECT_EQ(body["action"], "on");
    EXPECT_EQ(body["by"], "anna");
    EXPECT_EQ(body["done"], 1);
    EXPECT_EQ(body["code"], -1014);
    EXPECT_EQ(body["message"], "++ Error -1014: no answer");
    EXPECT_EQ(body["at"], "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(RecordJson(EntryOf("lamp", "x"))["action"].is_null());
    EXPECT_NO_THROW(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each entry is a JSON line in the file; past its bound the file is moved
// aside once and begun anew, so that the record on disk never holds more
// than twice the bound.
TEST(HubRecord, WritesEachEntryToAFileOfBoundedSize) {
    const std::string folder = ::testing::TempDir();
    const std::string path = folder + "/vorn-record-" + std::to_string(::getpid()) + ".jsonl";
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
    {
        CRecord record(1000);
        std::string error;
        ASSERT_TRUE(record.WriteTo(path, 1000, error)) << error;
        // The writer waits for entries: the first comes once it is waiting.
        record.Add(EntryOf("lamp", "anna"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (LinesOf(path).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(LinesOf(path).size(), 1u) << "written as it came";
        for (int i = 1; i < 12; ++i) {
            record.Add(EntryOf("lamp", "anna"));
        }
    }  // written out before the record goes
    const std::vector<std::string> now = LinesOf(path);
    const std::vector<std::string> older = LinesOf(path + ".1");
    const size_t lineBytes = now.at(0).size() + 1;
    EXPECT_GE(older.size(), 1000 / lineBytes - 1) << "moved aside past 1000 bytes, not before";
    EXPECT_LE(older.size() * lineBytes, 1000u) << "and the file moved aside kept the bound too";
    EXPECT_EQ(now.size() + older.size() <= 12, true);
    ASSERT_FALSE(now.empty());
    const nlohmann::json last = nlohmann::json::parse(now.back());
    EXPECT_EQ(last["number"], 12);
    size_t bytes = 0;
    for (const std::string& line : now) {
        bytes += line.size() + 1;
    }
    EXPECT_LE(bytes, 1000u);
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());

    // A disk that takes nothing is told once, not at each entry.
    const std::string told = LoggedWhile([] {
        CRecord full;
        std::string error;
        ASSERT_TRUE(full.WriteTo("/dev/full", 1 << 20, error)) << error;
        for (int i = 0; i < 3; ++i) {
            full.Add(EntryOf("lamp", "anna"));
        }
    });
    const std::string cannot = "the record: cannot write to /dev/full";
    EXPECT_NE(told.find(cannot), std::string::npos) << told;
    EXPECT_EQ(told.find(cannot), told.rfind(cannot)) << "told once: " << told;

    CRecord nowhere;
    std::string error;
    EXPECT_FALSE(nowhere.WriteTo(folder + "/no-such-folder/record.jsonl", 1000, error));
    EXPECT_NE(error.find("cannot write the record to"), std::string::npos) << error;
}

// The writer is woken for each entry: one added while it waits is in the
// file at once, not only when the record goes.
TEST(HubRecord, AnEntryReachesTheFileWhileTheHubRuns) {
    const std::string path =
        ::testing::TempDir() + "/vorn-record-woken-" + std::to_string(::getpid()) + ".jsonl";
    std::remove(path.c_str());
    CRecord record(1000);
    std::string error;
    ASSERT_TRUE(record.WriteTo(path, 1 << 20, error)) << error;
    for (size_t lines = 1; lines <= 3; ++lines) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the writer waits again
        record.Add(EntryOf("lamp", "anna"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (LinesOf(path).size() < lines && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(LinesOf(path).size(), lines) << "entry " << lines << " was not written";
    }
    std::remove(path.c_str());
}

// A file kept from an earlier run counts toward the bound from its first
// entry on: it is moved aside as soon as the next would pass the bound.
TEST(HubRecord, AFileFromAnEarlierRunCountsTowardTheBound) {
    const std::string path =
        ::testing::TempDir() + "/vorn-record-earlier-" + std::to_string(::getpid()) + ".jsonl";
    std::remove((path + ".1").c_str());
    const std::string earlier = nlohmann::json{{"number", 1}, {"earlier", true}}.dump() + "\n";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (size_t written = 0; written + earlier.size() <= 950; written += earlier.size()) {
            std::fputs(earlier.c_str(), file);
        }
        std::fclose(file);
    }
    const size_t earlierLines = LinesOf(path).size();
    {
        CRecord record(1000);
        std::string error;
        ASSERT_TRUE(record.WriteTo(path, 1000, error)) << error;
        record.Add(EntryOf("lamp", "anna"));
    }
    EXPECT_EQ(LinesOf(path + ".1").size(), earlierLines) << "the earlier file was not moved aside";
    EXPECT_EQ(LinesOf(path).size(), 1u);
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
}

// A log line is kept whole up to its bound; a longer one is cut there,
// and says so.
TEST(HubLog, ALongLineIsCutAtItsBoundAndSaysSo) {
    const std::string told = LoggedWhile([] {
        LogLine(std::string(kLongestLogLine, 'a'));
        LogLine(std::string(kLongestLogLine + 1, 'b'));
    });
    EXPECT_EQ(told, "vorn-hub: " + std::string(kLongestLogLine, 'a') +
                        "\nvorn-hub: " + std::string(kLongestLogLine, 'b') + "...\n");
}

struct TokensCase : test::NamedCase {
    std::string text;
    const char* error;                                     // its beginning; "" for a good file
    std::vector<std::pair<std::string, std::string>> who;  // token, the name it gives ("-" none)
};
const TokensCase kTokenFiles[] = {
    {{"Bare"}, "s3cret\n", "", {{"s3cret", ""}, {"other", "-"}, {"", "-"}}},
    {{"BareWithoutLineEnd"}, "s3cret", "", {{"s3cret", ""}}},
    {{"BareFirstLineOnly"}, "s3cret\r\nanything else\n", "", {{"s3cret", ""}, {"anything", "-"}}},
    {{"Named"},
     "# who may ask\nanna  t-anna\n\nline-7\tt-line\nAnna_Z-09.x@plant t-all\n",
     "",
     {{"t-anna", "anna"},
      {"t-line", "line-7"},
      {"t-all", "Anna_Z-09.x@plant"},
      {"anna", "-"},
      {"t-ann", "-"}}},
    {{"NamedNameTooLong"}, "anna t1\n" + std::string(65, 'n') + " t2\n", "tokens:2: a name is", {}},
    {{"NamedNameLongest"}, std::string(64, 'n') + " t2\n", "", {{"t2", std::string(64, 'n')}}},
    {{"NamedBadName"}, "anna t1\nbad/name t2\n", "tokens:2: a name is", {}},
    {{"NamedNameWithABacktick"}, "anna t1\nann`a t2\n", "tokens:2: a name is", {}},
    {{"NamedNameWithATilde"}, "anna t1\nanna~ t2\n", "tokens:2: a name is", {}},
    {{"NamedNameBeyondAscii"}, "anna t1\nj\xc3\xb6rg t2\n", "tokens:2: a name is", {}},
    {{"NamedThreeWords"}, "anna t1 t2\n", "tokens:1: a line is NAME TOKEN", {}},
    {{"NamedTwice"}, "anna t1\nanna t2\n", "tokens:2: the name anna is given twice", {}},
    {{"SameToken"}, "anna t1\nbob t1\n", "tokens:2: two names have the same token", {}},
    {{"OnlyComments"}, "# nobody\n", "tokens holds no NAME TOKEN line", {}},
    {{"Empty"}, "\n", "tokens holds nothing", {}},
};
class HubTokensTest : public ::testing::TestWithParam<TokensCase> {};
TEST_P(HubTokensTest, NameWhoAsksOrSayWhatIsWrong) {
    CTokens tokens;
    const std::string why = tokens.Parse(GetParam().text, "tokens");
    EXPECT_EQ(why.rfind(GetParam().error, 0), 0u) << why;
    EXPECT_EQ(why.find("t1"), std::string::npos) << "a token is never told: " << why;
    if (*GetParam().error != '\0') {
        EXPECT_TRUE(tokens.Empty()) << "a file in error gives no token at all";
    }
    for (const auto& [token, name] : GetParam().who) {
        const std::optional<std::string> who = tokens.Who(token);
        EXPECT_EQ(who.value_or("-"), name) << token;
        EXPECT_EQ(tokens.WhoByBearer("Bearer " + token).value_or("-"), token.empty() ? "-" : name);
    }
}
INSTANTIATE_TEST_SUITE_P(Hub, HubTokensTest, ::testing::ValuesIn(kTokenFiles), test::CaseName);

TEST(HubLight, IsSetByTheLightCommandsAlone) {
    EXPECT_EQ(LightSetBy("LC A 1"), Light::kOn);
    EXPECT_EQ(LightSetBy("LC A 0"), Light::kOff);
    for (const char* other : {"IY A 200", "VR", "LC A 2", "LC B 1", "lc a 1", "LC A 1 ", ""}) {
        EXPECT_EQ(LightSetBy(other), Light::kUnknown) << other;
    }
    EXPECT_STREQ(LightName(Light::kOn), "on");
    EXPECT_STREQ(LightName(Light::kOff), "off");
    EXPECT_STREQ(LightName(Light::kUnknown), "unknown");
}

}  // namespace
}  // namespace vorn::hub
