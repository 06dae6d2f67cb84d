// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vorn::hub {

// The secret in a token or password file: its first line; "" with `error`
// set when the file cannot be read, is empty, or others than its owner may
// read it. `what` names the file in messages ("the token file").
std::string ReadTokenFile(const std::string& path, const std::string& what, std::string& error);

}  // namespace vorn::hub
