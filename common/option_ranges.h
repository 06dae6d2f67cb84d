// SPDX-License-Identifier: MIT
// The ranges the programs' options share, so that an option that means the
// same takes the same values in every program.
#pragma once

namespace vorn {

// The shortest quiet budget --timeout takes: shorter ones are mistakes.
constexpr long kShortestTimeoutMs = 10;
// The longest quiet budget --timeout takes: an hour.
constexpr long kLongestTimeoutMs = 3600000;

}  // namespace vorn
