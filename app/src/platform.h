// What the platform needs before the program can run.
#pragma once

namespace vorn::demo {

enum class StartupResult { kOk, kNoModuleHandle, kLibraryNotInitialised };

StartupResult StartPlatform();

}  // namespace vorn::demo
