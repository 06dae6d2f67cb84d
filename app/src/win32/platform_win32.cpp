// Start-up on Win32: the application object learns its module and command line.
#include <windows.h>

#include "platform.h"

namespace vorn::demo {
namespace {

// The application object: what start-up found out about the program.
struct CDemoApp {
    HMODULE module = nullptr;
    LPCWSTR commandLine = nullptr;
};

CDemoApp theApp;

}  // namespace

StartupResult StartPlatform() {
    theApp.module = ::GetModuleHandleW(nullptr);
    if (theApp.module == nullptr) {
        return StartupResult::kNoModuleHandle;
    }
    theApp.commandLine = ::GetCommandLineW();
    if (theApp.commandLine == nullptr) {
        return StartupResult::kLibraryNotInitialised;
    }
    return StartupResult::kOk;
}

}  // namespace vorn::demo
