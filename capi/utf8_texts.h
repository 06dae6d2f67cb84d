// SPDX-License-Identifier: MIT
// The C interface's texts are UTF-8, whatever the program's locale.
#pragma once

// For as long as it lives, the link's conversions between text and bytes on
// this thread are UTF-8 (on POSIX, where they follow the locale's encoding;
// on Windows names and messages are wide already). A port name given as
// UTF-8 then reaches the system as the very bytes given, and the link's
// messages come back as UTF-8, in a program that never set a locale too.
class CUtf8Texts {
public:
    CUtf8Texts();
    ~CUtf8Texts();
    CUtf8Texts(const CUtf8Texts&) = delete;
    CUtf8Texts& operator=(const CUtf8Texts&) = delete;

private:
    void* m_before = nullptr;
};
