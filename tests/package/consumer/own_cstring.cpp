// SPDX-License-Identifier: MIT
// A program of the MFC or ATL kind has a CString of its own in the global
// namespace, declared before the link's headers and used after them.
#include <string>

class CString {
public:
    CString(const wchar_t* text) : m_text(text) {}
    const wchar_t* GetString() const { return m_text.c_str(); }

private:
    std::wstring m_text;
};

#include <vorn/ports.h>
#include <vorn/serio.h>
#include <vorn/trace.h>

int main() {
    const CString port(L"COM0");
    CVORNSerio link;
    return link.Open(port.GetString()) == vorn::kErrOpenPort ? 0 : 1;
}
