// SPDX-License-Identifier: MIT
// What a network port keeps of what it took: read in pieces, appended to
// between them, it hands over every byte once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "named_case.h"
#include "net/kept_bytes.h"

namespace vorn {
namespace {

struct Reading : test::NamedCase {
    size_t appendBytes;  // each time more comes
    uint32_t readBytes;  // each read asks for
};

const Reading kReadings[] = {
    {{"SmallReadsOfLargeTakes"}, 4096, 512},
    {{"ByteByByte"}, 1460, 1},
    {{"ReadsLargerThanWhatIsKept"}, 100, 700},
    {{"ReadsOfMostOfWhatIsKept"}, 1000, 700},
    {{"EqualPieces"}, 512, 512},
};

class KeptBytesTest : public ::testing::TestWithParam<Reading> {};

TEST_P(KeptBytesTest, EveryByteOnceAndInOrder) {
    const Reading& reading = GetParam();
    std::string sent;
    for (int i = 0; i < 70000; ++i) {
        sent += static_cast<char>(i * 7 + i / 256);
    }
    CKeptBytes kept;
    std::string read;
    size_t appended = 0;
    std::vector<uint8_t> buffer(reading.readBytes);
    // More comes when what is kept runs low, so that it is appended behind
    // bytes already read.
    for (int turn = 0; read.size() < sent.size() && turn < 1000000; ++turn) {
        if (appended < sent.size() && kept.Size() < 2 * size_t{reading.readBytes}) {
            const size_t count = std::min(reading.appendBytes, sent.size() - appended);
            kept.Append(reinterpret_cast<const uint8_t*>(sent.data()) + appended, count);
            appended += count;
        }
        ASSERT_EQ(kept.Size(), appended - read.size());
        const uint32_t count = kept.HandOver(buffer.data(), reading.readBytes);
        read.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    EXPECT_TRUE(read == sent) << "the bytes read differ from those kept";
    EXPECT_TRUE(kept.Empty());
    EXPECT_EQ(kept.HandOver(buffer.data(), reading.readBytes), 0u);
    kept.Append(reinterpret_cast<const uint8_t*>("AB"), 2);
    kept.Clear();
    EXPECT_EQ(kept.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(KeptBytes, KeptBytesTest, ::testing::ValuesIn(kReadings), test::CaseName);

}  // namespace
}  // namespace vorn
