// SPDX-License-Identifier: MIT
// The trace of a link: every byte that crosses the port, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "vorn/trace.h"

namespace vorn::test {
namespace {

// The lines written, each without its time stamp, which must be there.
std::vector<std::string> Lines(FILE* file) {
    std::rewind(file);
    std::vector<std::string> lines;
    char buffer[512];
    const std::regex stamp(R"(^\+[0-9]+\.[0-9]{6} (.*)\n$)");
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::smatch match;
        const std::string line = buffer;
        lines.push_back(std::regex_match(line, match, stamp) ? match[1].str()
                                                             : "NO STAMP: " + line);
    }
    return lines;
}

// A link traced to a file of its own, which it lets go of before the
// trace goes.
class TraceTest : public LinkTest {
protected:
    void SetUp() override {
        ASSERT_NE(file, nullptr);
        link.SetObserver(&trace);
    }
    void TearDown() override { link.SetObserver(nullptr); }

    const std::unique_ptr<FILE, int (*)(FILE*)> file{std::tmpfile(), &std::fclose};
    CTraceWriter trace{file.get()};
};

TEST_F(TraceTest, TraceShowsAWholeExchange) {
    OpenCom3();
    port.AddReads({Empty(), Empty(), Data("\x02VORN\x03"), Empty()});
    WithoutError([&] {
        CString answer;
        link.SendCmd(L"VR");
        link.GetResponse(answer);
    });
    // A failed write shows no bytes; a read that brought nothing is a poll.
    port.writes.push_back({WriteOutcome::kRefused, 31});
    Raised([&] { link.SendCmd(L"LC A 0"); });
    link.Close();
    EXPECT_EQ(Lines(file.get()), (std::vector<std::string>{
                                     "open \\\\.\\COM3",
                                     "purge",
                                     "TX 02 56 52 03  .VR.",
                                     "2 polls found nothing",
                                     "RX 02 56 4f 52 4e 03  .VORN.",
                                     "purge",
                                     "close",
                                 }));
}

// A failure the program reports goes into the trace after what the polls
// found, its further lines indented.
TEST_F(TraceTest, TraceEndsWithTheFailure) {
    OpenCom3();
    port.AddReads({Empty(), Empty(), Empty()});
    const CVORNRs232IoError error = Raised([&] {
        CString answer;
        link.SendCmd(L"VR");
        link.GetResponse(answer);
    });
    trace.Failed(CString(L"++ Error -1014: none\nresponse=\"\""));
    const std::vector<std::string> lines = Lines(file.get());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].find(" polls found nothing") != std::string::npos, true)
        << lines[lines.size() - 3];
    EXPECT_EQ(lines[lines.size() - 2], "failed: ++ Error -1014: none");
    EXPECT_EQ(lines.back(), "NO STAMP:   response=\"\"\n");
    EXPECT_EQ(error.m_nCode, -1014);
}

// A tail is shown as the bytes it came in and a line of its own; one that
// came later than the link watches for names the setting.
TEST_F(TraceTest, TraceTellsOfTails) {
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    OpenCom3();
    port.AddReads({Data("\x02"
                        "A\x03\r\n"),
                   Empty(),
                   {ReadEvent::kCameUnseen, {'\r', '\n'}}});
    EXPECT_EQ(Ask(link, L"VR").answer, "A");
    EXPECT_EQ(Ask(link, L"VR").code, -1015);
    const std::vector<std::string> lines = Lines(file.get());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3], "RX 02 41 03 0d 0a  .A...");
    EXPECT_EQ(lines[4], "tail of 2 bytes after the answer dropped");
    EXPECT_EQ(lines[5], "purge");
    EXPECT_EQ(lines[6],
              "tail of 2 bytes after the answer dropped, later than the link watches for: the "
              "device sends more than one frame per command, and answers may be shifted; set a "
              "tail wait (vorn-cmd --tail-wait MS)");
}

}  // namespace
}  // namespace vorn::test
