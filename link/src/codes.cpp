// SPDX-License-Identifier: MIT
#include "vorn/codes.h"

#include "vorn/error.h"

namespace vorn {

// Turns a link code into its text by expanding the code list into switch cases; kOk gives "" and
// an unlisted number gives nullptr.
const char* ErrorCodeText(int32_t code) {
    switch (code) {
        case kOk:
            return "";
#define VORN_TEXT_OF_CODE(number, cName, cxxName, text) \
    case number:                                        \
        return text;
            VORN_LINK_CODES(VORN_TEXT_OF_CODE)
#undef VORN_TEXT_OF_CODE
        default:
            return nullptr;
    }
}

}  // namespace vorn
