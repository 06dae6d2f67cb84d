// SPDX-License-Identifier: MIT
// Builds against the installed package and reports a port that is not there.
#include <cstdio>

#include <vorn/serio.h>

int main() {
    CVORNSerio link;
    const int32_t code = link.Open(L"COM0");
    std::printf("%s\n", vorn::ToAnsiBytes(link.LastErrorText()).c_str());
    return code == vorn::kErrOpenPort ? 0 : 1;
}
