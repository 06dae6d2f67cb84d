// SPDX-License-Identifier: MIT
// The controllers' states and counts in Prometheus's text format.
#pragma once

#include <string>

#include "registry.h"

namespace vorn::hub {

std::string MetricsText(const CRegistry& controllers);

}  // namespace vorn::hub
