// SPDX-License-Identifier: MIT
// The system's words for an error number, for the hub's messages.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace vorn::hub {

// "Access is denied", or "error N" where the system has no words for it.
std::string SystemMessage(DWORD error);

}  // namespace vorn::hub
