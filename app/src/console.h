// SPDX-License-Identifier: MIT
// The console the demo talks through: colours, cursor, clearing, one key.
#pragma once

#include <cstdint>
#include <memory>

#include "vorn/text.h"

namespace vorn::app {

constexpr uint16_t kAttrGrey = 0x07;
constexpr uint16_t kAttrBrightGreen = 0x0A;
constexpr uint16_t kAttrBrightWhite = 0x0F;
constexpr int kEndOfInput = -1;
// A key that is no single character: a function or cursor key, a key with
// Alt, a character of more than one byte. Never a menu key.
constexpr int kOtherKey = -2;
// No key: the screen wants drawing again (the program was resumed after
// Ctrl-Z, or the terminal changed its size).
constexpr int kRedrawKey = -3;

class CConsole {
public:
    virtual ~CConsole() = default;

    // Prints the text and makes sure it has reached the screen.
    virtual void Write(const CString& text) = 0;
    // Colour attribute: blue 1, green 2, red 4, intensity 8; the same four
    // bits above them for the background.
    virtual void SetAttribute(uint16_t attribute) = 0;
    virtual void SetCursor(int column, int row) = 0;
    // Blanks the whole screen in grey on black and homes the cursor; the
    // colour for text written afterwards stays what it was.
    virtual void ClearScreen() = 0;
    // One character of standard input as typed lines deliver it, or kEndOfInput.
    virtual int ReadLineChar() = 0;
    // One key press, without echo and without waiting for Enter: the
    // character of a plain key, kOtherKey, kRedrawKey or kEndOfInput.
    virtual int ReadKey() = 0;
    // Text from outside (an answer, a link error) as this console must show
    // it: on a terminal with every control character made visible, so that
    // none of it acts on the terminal; elsewhere byte for byte as it is.
    virtual CString Displayable(const CString& outsideText) = 0;
};

std::unique_ptr<CConsole> CreatePlatformConsole();

}  // namespace vorn::app
