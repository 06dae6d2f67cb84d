// SPDX-License-Identifier: MIT
// What every port of a platform asks of its system alike.
#pragma once

#include <cstdint>

#include "vorn/text.h"

namespace vorn {

// The system's description of an error number, in the language of the
// locale. False when it has none, with the reason in `failure`.
bool DescribeError(uint32_t error, CString& text, uint32_t& failure);

void SleepMilliseconds(uint32_t milliseconds);

}  // namespace vorn
