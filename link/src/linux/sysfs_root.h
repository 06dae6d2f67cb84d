// SPDX-License-Identifier: MIT
// Where the system's device tree is: /sys, or VORN_SYSFS_ROOT where set
// (for tests, which build a tree of their own), without a trailing slash.
#pragma once

#include <string>

namespace vorn {

std::string SysfsRoot();

}  // namespace vorn
