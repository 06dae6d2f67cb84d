#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "vorn/text.h"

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

TEST(Text, FormatsIntegersTextsAndPercent) {
    const CString device = L"\\\\.\\COM3";
    EXPECT_EQ(CString::Formatted(L"++ Error %d: Couldn't open port %s\n%s", -1001, device,
                                 L"No such file")
                  .Str(),
              L"++ Error -1001: Couldn't open port \\\\.\\COM3\nNo such file");
    EXPECT_EQ(CString::Formatted(L"100%% of %d", 0u).Str(), L"100% of 0");
    // A text argument holding a percent sign is copied as it is.
    EXPECT_EQ(CString::Formatted(L"response=\"%s\"", L"50%d").Str(), L"response=\"50%d\"");
    // Conversions without an argument stay visible.
    EXPECT_EQ(CString::Formatted(L"%d and %s").Str(), L"%d and %s");
}

TEST(Text, HasValueSemantics) {
    CString a = L"abc";
    CString b = a;
    b += L"def";
    EXPECT_EQ(a.Str(), L"abc");
    EXPECT_EQ(b.GetLength(), 6);
    b.AppendFormat(L"%d", 7);
    EXPECT_EQ(b.Str(), L"abcdef7");
    b.Empty();
    EXPECT_TRUE(b.IsEmpty());
}

TEST(CodePage, AsciiPassesBothWays) {
    EXPECT_EQ(vorn::ToAnsiBytes(L"IY A 200"), "IY A 200");
    EXPECT_EQ(vorn::FromAnsiBytes("VORN", 4).Str(), L"VORN");
}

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

}  // namespace
