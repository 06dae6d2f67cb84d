// On POSIX the code page is the multibyte encoding of the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "fake_serial_port.h"
#include "vorn/serio.h"
#include "vorn/text.h"

namespace vorn::test {
namespace {

// Runs with LC_CTYPE set to `locale`, then puts the old one back.
class LocaleScope {
public:
    explicit LocaleScope(const char* locale) : m_saved(std::setlocale(LC_CTYPE, nullptr)) {
        m_ok = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, m_saved.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};

TEST(CodePage, Utf8LocaleDecodesAndReplacesWhatItCannot) {
    LocaleScope scope("C.UTF-8");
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
}

TEST(CodePage, PlainLocaleKeepsEveryByte) {
    LocaleScope scope("C");
    const CString text = vorn::FromAnsiBytes("x\x80\xfey", 4);
    ASSERT_EQ(text.GetLength(), 4);
    EXPECT_EQ(text.Str()[0], L'x');
    EXPECT_EQ(text.Str()[3], L'y');
    // Characters without a byte form go out as '?'.
    EXPECT_EQ(vorn::ToAnsiBytes(L"a\u4e2d"), "a?");
}

TEST(CodePage, CommandIsCutToAsManyBytesAsItHasCharacters) {
    LocaleScope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok());
    auto owned = std::make_unique<CFakeSerialPort>();
    CFakeSerialPort& port = *owned;
    CVORNSerio link(std::move(owned));
    ASSERT_EQ(link.Open(L"COM1"), 0);
    // U+00E9 is two bytes in UTF-8; the frame keeps one byte per character.
    EXPECT_EQ(link.SendCmd(L"\u00e9A"), 0);
    EXPECT_EQ(port.frames.at(0), (std::vector<uint8_t>{0x02, 0xC3, 0xA9, 0x03}));
}

}  // namespace
}  // namespace vorn::test
