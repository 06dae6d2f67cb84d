// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "vorn/text.h"

namespace {

using vorn::CString;

TEST(Text, FormatsIntegersTextsAndPercent) {
    const CString device = L"\\\\.\\COM3";
    EXPECT_EQ(CString::Formatted(L"++ Error %d: Couldn't open port %s\n%s", -1001, device,
                                 L"No such file")
                  .Str(),
              L"++ Error -1001: Couldn't open port \\\\.\\COM3\nNo such file");
    EXPECT_EQ(CString::Formatted(L"100%% of %d", 0u).Str(), L"100% of 0");
    // A text argument holding a percent sign is copied as it is.
    EXPECT_EQ(CString::Formatted(L"response=\"%s\"", L"50%d").Str(), L"response=\"50%d\"");
    // %d reads a signed 32-bit integer, whatever type holds it.
    EXPECT_EQ(CString::Formatted(L"%d", 0x80070005u).Str(), L"-2147024891");
    EXPECT_EQ(CString::Formatted(L"%d", 0xFFFFFFFFu).Str(), L"-1");
    EXPECT_EQ(CString::Formatted(L"%d", int16_t{-5}).Str(), L"-5");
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

}  // namespace
