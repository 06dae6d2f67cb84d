// Whether a standard stream is a terminal (a console on Windows) rather
// than a pipe or a file.
#pragma once

#include <cstdio>

namespace vorn::demo {

bool IsTerminal(std::FILE* stream);

}  // namespace vorn::demo
