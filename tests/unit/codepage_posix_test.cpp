// SPDX-License-Identifier: MIT
// On POSIX the code page is the multibyte encoding of the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "fake_transport.h"
#include "link_calls.h"
#include "vorn/serio.h"
#include "vorn/text.h"

namespace vorn::test {
namespace {

// Runs with LC_CTYPE set to `locale`, then puts the old one back.
class CLocaleScope {
public:
    explicit CLocaleScope(const char* locale) : m_saved(std::setlocale(LC_CTYPE, nullptr)) {
        m_ok = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    ~CLocaleScope() { std::setlocale(LC_CTYPE, m_saved.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};

TEST(CodePage, Utf8LocaleDecodesAndReplacesWhatItCannot) {
    CLocaleScope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(vorn::FromAnsiBytes("caf\xc3\xa9", 5).Str(), L"caf\u00e9");
    // A stray byte and a sequence cut short each become U+FFFD; the rest stays.
    EXPECT_EQ(vorn::FromAnsiBytes("a\xff"
                                  "b\xc3",
                                  4)
                  .Str(),
              L"a\ufffd"
              L"b\ufffd");
    EXPECT_EQ(vorn::ToAnsiBytes(L"\u00e9"), "\xc3\xa9");
    // The old six-byte form of a number beyond Unicode is no character.
    EXPECT_EQ(vorn::FromAnsiBytes("\xfd\x82\x82\x82\x82\x82", 6).Str(), std::wstring(6, L'\ufffd'));
    EXPECT_EQ(vorn::ToAnsiBytes(std::wstring(1, static_cast<wchar_t>(0x110000))), "?");
    // The last code point of all goes both ways.
    EXPECT_EQ(vorn::FromAnsiBytes("\xf4\x8f\xbf\xbf", 4).Str(),
              std::wstring(1, static_cast<wchar_t>(0x10FFFF)));
    EXPECT_EQ(vorn::ToAnsiBytes(std::wstring(1, static_cast<wchar_t>(0x10FFFF))),
              "\xf4\x8f\xbf\xbf");
}

TEST(CodePage, PlainLocaleMapsEveryByteToTheCharacterOfItsNumber) {
    CLocaleScope scope("C");
    EXPECT_EQ(vorn::FromAnsiBytes("x\x80\xfey", 4).Str(), L"x\u0080\u00fey");
    EXPECT_EQ(vorn::FromAnsiBytes("Gr\xfc\xdf"
                                  "e",
                                  5)
                  .Str(),
              L"Gr\u00fc\u00df"
              L"e");
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    EXPECT_EQ(vorn::ToAnsiBytes(vorn::FromAnsiBytes(all.data(), all.size())), all);
    // Characters beyond one byte go out as '?'.
    EXPECT_EQ(vorn::ToAnsiBytes(L"a\u4e2d\u00e9"), "a?\xe9");
}

// The build's Latin-1 locale (tests/CMakeLists.txt makes it in $LOCPATH).
TEST(CodePage, Latin1LocaleKeepsEveryCharacterItHasAndMarksTheRest) {
    CLocaleScope scope("en_US.ISO-8859-1");
    if (!scope.ok()) {
        GTEST_SKIP() << "no Latin-1 locale (localedef makes one)";
    }
    EXPECT_EQ(vorn::FromAnsiBytes("Gr\xfc\xdf", 4).Str(), L"Gr\u00fc\u00df");
    EXPECT_EQ(vorn::ToAnsiBytes(L"Gr\u00fc\u00df"), "Gr\xfc\xdf");
    // A character the code page drops without a word, such as a tag
    // character, goes out as '?' like any other it cannot show.
    EXPECT_EQ(vorn::ToAnsiBytes(L"a\U000e000cb\u4e2d"), "a?b?");
}

class Utf8CommandTest : public ::testing::Test {
protected:
    Utf8CommandTest() : m_owned(std::make_unique<CFakeTransport>()), port(*m_owned) {}
    void SetUp() override {
        ASSERT_TRUE(m_scope.ok());
        ASSERT_EQ(link.Open(L"COM1"), 0);
    }

    CLocaleScope m_scope{"C.UTF-8"};
    std::unique_ptr<CFakeTransport> m_owned;
    CFakeTransport& port;
    CLinkOn link{std::move(m_owned)};
};

TEST_F(Utf8CommandTest, EveryByteOfTheCommandIsFramed) {
    EXPECT_EQ(link.SendCmd(L"caf\u00e9"), 0);
    EXPECT_EQ(link.SendCmd(L"x\u20acy"), 0);
    ASSERT_EQ(port.frames.size(), 2u);
    EXPECT_EQ(port.frames[0], (std::vector<uint8_t>{0x02, 'c', 'a', 'f', 0xC3, 0xA9, 0x03}));
    EXPECT_EQ(port.frames[1], (std::vector<uint8_t>{0x02, 'x', 0xE2, 0x82, 0xAC, 'y', 0x03}));
}

TEST_F(Utf8CommandTest, TheLimitCountsBytes) {
    // 126 two-byte characters and one more byte fill the frame exactly.
    EXPECT_EQ(link.SendCmd(std::wstring(126, L'\u00e9') + L"x"), 0);
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(port.frames[0].size(), 255u);
    EXPECT_EQ(port.frames[0][253], 'x');
    EXPECT_EQ(port.frames[0][254], 0x03);

    // 127 of them are 127 characters but 254 bytes: refused, nothing written.
    port.calls.clear();
    const CVORNRs232IoError error =
        vorn::test::Raised([&] { link.SendCmd(std::wstring(127, L'\u00e9')); });
    EXPECT_EQ(error.m_nCode, -1010);
    EXPECT_EQ(error.m_strMessage.Str(),
              L"++ Error -1010: Command of 254 bytes is too long for \\\\.\\COM1, at most "
              L"253 fit a frame");
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(port.frames.size(), 1u);
}

}  // namespace
}  // namespace vorn::test
