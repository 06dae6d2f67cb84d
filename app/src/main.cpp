// vorn-demo: opens the controller's port, shows its version and offers the light menu.
#include "console.h"
#include "demo.h"
#include "platform.h"
#include "vorn/serio.h"

int main() {
    using namespace vorn::app;
    const std::unique_ptr<CConsole> console = CreatePlatformConsole();
    switch (StartPlatform()) {
        case StartupResult::kNoModuleHandle:
            console->Write(L"Critical error: error at GetModuleHandle.\n");
            return 1;
        case StartupResult::kNoCommandLine:
            console->Write(L"Critical Error while initialising MFC\n");
            return 1;
        case StartupResult::kOk:
            break;
    }
    CVORNSerio link;
    return RunDemo(*console, link);
}
