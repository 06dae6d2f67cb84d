// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace vorn {

// The names in the folder `dir`, sorted, without "." and ".."; none where
// it cannot be read.
std::vector<std::string> FolderEntries(const std::string& dir);

}  // namespace vorn
