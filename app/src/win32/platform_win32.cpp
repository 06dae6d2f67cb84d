// Start-up on Win32: the application object learns its module and command line.
#include <windows.h>

#include "platform.h"

namespace vorn::demo {
namespace {

// The application object: it learns at start-up which module and command
// line the program runs with.
class CDemoApp {
public:
    StartupResult Start() {
        m_module = ::GetModuleHandleW(nullptr);
        if (m_module == nullptr) {
            return StartupResult::kNoModuleHandle;
        }
        m_commandLine = ::GetCommandLineW();
        if (m_commandLine == nullptr) {
            return StartupResult::kLibraryNotInitialised;
        }
        return StartupResult::kOk;
    }

private:
    HMODULE m_module = nullptr;
    LPCWSTR m_commandLine = nullptr;
};

CDemoApp theApp;

}  // namespace

StartupResult StartPlatform() {
    return theApp.Start();
}

}  // namespace vorn::demo
