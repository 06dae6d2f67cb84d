// SPDX-License-Identifier: MIT
// Text from outside the program (a device's answer, a link error that quotes
// it) shown on a terminal without letting any of it act on the terminal.
#pragma once

#include "vorn/text.h"

namespace vorn::app {

// Control characters other than line feed and tab (C0, ESC, DEL and the C1
// controls U+0080 to U+009F) are written as \xNN, two lower-case hex digits;
// a run of backslashes that stands before an x or a control character is
// doubled, so the form reads back unambiguously. Everything else is left as
// it is.
CString Visible(const CString& text);

// Text from outside as a stream must get it: on a terminal visibly, so that
// none of it acts on the terminal; anywhere else byte for byte as it came.
inline CString Displayable(const CString& outsideText, bool toTerminal) {
    return toTerminal ? Visible(outsideText) : outsideText;
}

// Whether `c` would act on a terminal rather than show.
bool IsControl(wchar_t c);

}  // namespace vorn::app
