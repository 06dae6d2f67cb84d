// SPDX-License-Identifier: MIT
#include "utf8_texts.h"

// Windows opens ports by their wide names, which the interface decodes from
// UTF-8 itself, and its messages are wide: nothing to change.
CUtf8Texts::CUtf8Texts() = default;
CUtf8Texts::~CUtf8Texts() = default;
