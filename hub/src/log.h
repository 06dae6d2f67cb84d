// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vorn::hub {

// One line an event on standard error, "vorn-hub: ..."; safe from any thread.
void LogLine(const std::string& text);

}  // namespace vorn::hub
