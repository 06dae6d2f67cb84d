// SPDX-License-Identifier: MIT
// A link error that nobody catches ends the program with its message.
#include <vorn/serio.h>

int main() {
    CVORNSerio link;
    link.SendCmd(L"VR");  // not open: throws
}
