// SPDX-License-Identifier: MIT
#include "key_decoder.h"
#include "named_case.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace vorn::app {
namespace {

struct KeyCase : vorn::test::NamedCase {
    std::string bytes;
    std::vector<size_t> keys;  // the lengths the bytes split into
};
const KeyCase kKeys[] = {
    {{"MenuKeys"}, "01q", {1, 1, 1}},
    {{"F1"}, "\x1bOP", {3}},
    {{"F5"}, "\x1b[15~", {5}},
    {{"F9"}, "\x1b[20~", {5}},
    {{"F10"}, "\x1b[21~", {5}},
    {{"F12WithShift"}, "\x1b[24;2~", {7}},
    {{"Home"}, "\x1b[1~", {4}},
    {{"ArrowsThenQ"}, "\x1b[A\x1b[Bq", {3, 3, 1}},
    {{"CtrlRight"}, "\x1b[1;5C", {6}},
    {{"ShiftUp"}, "\x1b[1;2A", {6}},
    {{"LinuxConsoleF1"}, "\x1b[[A", {4}},
    {{"CsiWithALetterOnly"}, "\x1b[ax", {3, 1}},
    {{"AltZero"},
     "\x1b"
     "0",
     {2}},
    {{"AltQ"}, "\x1bq", {2}},
    {{"AltUp"}, "\x1b\x1b[A", {4}},
    {{"LoneEsc"}, "\x1b", {1}},
    {{"TwoByteCharacter"}, "\xc3\xa9", {2}},
    {{"ThreeByteCharacterThen1"},
     "\xe2\x82\xac"
     "1",
     {3, 1}},
    {{"AltWithACharacter"}, "\x1b\xc3\xa9", {3}},
    {{"InvalidByte"},
     "\xff"
     "0",
     {1, 1}},
    {{"SequenceBrokenOffByAControl"}, "\x1b[1\x03q", {3, 1, 1}},
    {{"SequenceCutShort"}, "\x1b[1;5", {5}},
    {{"CharacterCutShort"}, "\xc3", {1}},
    {{"Ss3ThenQ"}, "\x1bOPq", {3, 1}},
    {{"AltZeroThenOne"},
     "\x1b"
     "01",
     {2, 1}},
    {{"CtrlSpaceIsAKey"}, std::string("\0q", 2), {1, 1}},
    {{"SequenceBrokenOffByUnitSeparator"}, "\x1b[2\x1f", {3, 1}},
    {{"SequenceBrokenOffByDelete"}, "\x1b[2\x7f", {3, 1}},
    {{"SequenceBrokenOffByAHighByte"}, "\x1b[2\xc3\xa9", {3, 2}},
    // Alt comes once: a run of Esc bytes is Alt+Esc after Alt+Esc.
    {{"RunOfEscapes"}, "\x1b\x1b\x1b\x1b\x1b", {2, 2, 1}},
    {{"AltF1"}, "\x1b\x1bOP", {4}},
    // An escape sequence longer than any key ends as a key of its own.
    {{"OverlongSequence"},
     "\x1b[" + std::string(40, '0') + "~",
     {32, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
};

class KeyDecoderTest : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        m_saved = std::setlocale(LC_CTYPE, nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_CTYPE, m_saved.c_str()); }
    std::string m_saved;
};

TEST_P(KeyDecoderTest, SplitsIntoWholeKeys) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(GetParam().bytes.data());
    const size_t length = GetParam().bytes.size();
    std::vector<size_t> keys;
    for (size_t at = 0; at < length;) {
        // Nothing more will come: the bytes at hand are all there is.
        const size_t n = KeyLength(bytes + at, length - at, true);
        ASSERT_GT(n, 0u);
        keys.push_back(n);
        at += n;
    }
    EXPECT_EQ(keys, GetParam().keys);
    // While more may come, an unfinished key is not cut: every proper
    // prefix of the first key asks for more, or ends at the same place.
    for (size_t prefix = 1; prefix < GetParam().keys[0]; ++prefix) {
        const size_t n = KeyLength(bytes, prefix, false);
        EXPECT_TRUE(n == 0 || n == prefix) << "prefix " << prefix << " gave " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Demo, KeyDecoderTest, ::testing::ValuesIn(kKeys), vorn::test::CaseName);

TEST(KeyDecoder, RestOfAnOverlongSequenceIsItsParametersAndFinalByte) {
    const std::string sequence = "\x1b[" + std::string(40, '1') + "~q";
    const auto* bytes = reinterpret_cast<const unsigned char*>(sequence.data());
    const size_t key = KeyLength(bytes, sequence.size(), false);
    ASSERT_EQ(key, kLongestKey);
    EXPECT_TRUE(IsOverlong(bytes, key));
    bool ended = false;
    EXPECT_EQ(OverlongRest(bytes + key, 5, ended), 5u);
    EXPECT_FALSE(ended);
    EXPECT_EQ(OverlongRest(bytes + key, sequence.size() - key, ended), sequence.size() - key - 1);
    EXPECT_TRUE(ended);
    // A whole key is no overlong one.
    EXPECT_FALSE(IsOverlong(reinterpret_cast<const unsigned char*>("\x1b[A"), 3));
    // Whether it is overlong is told by the key's own last byte, whatever follows.
    const std::string cut = "\x1b[" + std::string(30, '1') + "x~";
    EXPECT_TRUE(IsOverlong(reinterpret_cast<const unsigned char*>(cut.data()), kLongestKey));
}

TEST(KeyDecoder, PlainLocaleTakesEveryByteAsAKey) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    const unsigned char bytes[] = {0xc3, 0xa9};
    EXPECT_EQ(KeyLength(bytes, 2, false), 1u);
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(KeyDecoder, WaitsForMoreOnlyWhileAKeyCanGoOn) {
    const auto k = [](const char* s) {
        return KeyLength(reinterpret_cast<const unsigned char*>(s),
                         std::char_traits<char>::length(s), false);
    };
    EXPECT_EQ(k("\x1b"), 0u);
    EXPECT_EQ(k("\x1b["), 0u);
    EXPECT_EQ(k("\x1b[1;"), 0u);
    EXPECT_EQ(k("\x1bO"), 0u);
    EXPECT_EQ(k("\x1b[A"), 3u);
    EXPECT_EQ(k("q"), 1u);
}

}  // namespace
}  // namespace vorn::app
