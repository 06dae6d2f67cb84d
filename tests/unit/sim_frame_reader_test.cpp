// SPDX-License-Identifier: MIT
// The emulator's frame reader: what each stream of bytes comes to, event by event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_reader.h"
#include "named_case.h"

namespace vorn::sim {
namespace {

// An event as text: "frame:VR", "stray:\r\n", "overlong:xxx", "restarted:V".
std::string Shown(const FrameEvent& event) {
    static const char* const kKinds[] = {"frame", "stray", "overlong", "restarted"};
    return std::string(kKinds[event.kind]) + ":" + event.text;
}

struct ReaderCase : vorn::test::NamedCase {
    std::vector<std::string> pieces;  // fed one after another
    std::vector<std::string> events;  // all of them, the flush at hang-up last
};

const ReaderCase kReaders[] = {
    {{"OneFrame"}, {"\x02VR\x03"}, {"frame:VR"}},
    {{"SplitAnywhere"}, {"\x02", "V", "R\x03\x02L", "C\x03"}, {"frame:VR", "frame:LC"}},
    {{"StxInsideAFrameRestarts"}, {"\x02VR\x02LC\x03"}, {"restarted:VR", "frame:LC"}},
    // Stray bytes are told as each read brings them, each byte once.
    {{"StrayBytesAsEachReadBringsThem"},
     {"\r", "\n\x02VR\x03"},
     {"stray:\r", "stray:\n", "frame:VR"}},
    {{"StrayAfterTheLastFrame"}, {"\x02VR\x03xy"}, {"frame:VR", "stray:xy"}},
    {{"OverlongThenStx"},
     {"\x02" + std::string(10, 'x') + "\x02OK\x03"},
     {"overlong:xxxxxxxx", "frame:OK"}},
    {{"UnfinishedFrameAtHangUp"}, {"\x02VR"}, {"stray:\x02VR"}},
    {{"EmptyFrame"}, {"\x02\x03"}, {"frame:"}},
    {{"OtherControlsStartNoFrame"},
     {std::string("\0\x01VR\x03", 5)},
     {std::string("stray:\0\x01VR\x03", 11)}},
};

class FrameReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderTest, CutsTheStreamIntoEvents) {
    CFrameReader reader(8);
    std::vector<std::string> events;
    for (const std::string& piece : GetParam().pieces) {
        for (const FrameEvent& event : reader.Feed(piece.data(), piece.size())) {
            events.push_back(Shown(event));
        }
    }
    for (const FrameEvent& event : reader.Flush()) {
        events.push_back(Shown(event));
    }
    EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Sim, FrameReaderTest, ::testing::ValuesIn(kReaders), vorn::test::CaseName);

}  // namespace
}  // namespace vorn::sim
