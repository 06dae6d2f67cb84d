// SPDX-License-Identifier: MIT
// On Win32 the code page is the ANSI code page of the current thread.
#include <gtest/gtest.h>
#include <windows.h>

#include "fake_transport.h"
#include "link_calls.h"
#include "vorn/serio.h"
#include "vorn/text.h"

namespace vorn::test {
namespace {

// Runs with the thread's locale set to `lcid`, then puts the old one back.
class CThreadLocaleScope {
public:
    explicit CThreadLocaleScope(LCID lcid) : m_saved(::GetThreadLocale()) {
        m_ok = ::SetThreadLocale(lcid) != FALSE;
    }
    ~CThreadLocaleScope() { ::SetThreadLocale(m_saved); }
    bool ok() const { return m_ok; }

private:
    LCID m_saved;
    bool m_ok = false;
};

TEST(CodePage, WesternCodePageBothWays) {
    CThreadLocaleScope scope(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(vorn::FromAnsiBytes("caf\xe9", 4).Str(), L"caf\u00e9");
    EXPECT_EQ(vorn::ToAnsiBytes(L"caf\u00e9"), "caf\xe9");
    // Characters without a byte form go out as the code page's default character.
    EXPECT_EQ(vorn::ToAnsiBytes(L"a\u4e2d"), "a?");
}

TEST(CodePage, EveryByteOfADoubleByteCommandIsFramed) {
    CThreadLocaleScope scope(
        MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN), SORT_DEFAULT));
    ASSERT_TRUE(scope.ok());
    auto owned = std::make_unique<CFakeTransport>();
    CFakeTransport& port = *owned;
    vorn::test::CLinkOn link(std::move(owned));
    ASSERT_EQ(link.Open(L"COM1"), 0);
    // U+3042 is two bytes in code page 932.
    EXPECT_EQ(link.SendCmd(L"\u3042A"), 0);
    EXPECT_EQ(port.frames.at(0), (std::vector<uint8_t>{0x02, 0x82, 0xA0, 'A', 0x03}));
    // 127 characters of two bytes each do not fit the frame's 253 bytes.
    const CVORNRs232IoError error =
        vorn::test::Raised([&] { link.SendCmd(std::wstring(127, L'\u3042')); });
    EXPECT_EQ(error.m_nCode, -1010);
    EXPECT_EQ(error.m_strMessage.Str(),
              L"++ Error -1010: Command of 254 bytes is too long for \\\\.\\COM1, at most "
              L"253 fit a frame");
    EXPECT_EQ(port.frames.size(), 1u);
}

}  // namespace
}  // namespace vorn::test
