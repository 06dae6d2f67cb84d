// vorn-demo: opens the controller's port, shows its version and offers the light menu.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "demo.h"
#include "platform.h"
#include "vorn/serio.h"

int main() {
    using namespace vorn::app;
    std::unique_ptr<CConsole> console = CreatePlatformConsole();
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
    const int status = RunDemo(*console, link);
    if (FirstWriteError() != 0) {
        // A demo whose screen went nowhere has not worked, whatever it sent.
        console.reset();  // the terminal back as found first
        std::fprintf(stderr, "vorn-demo: write error: %s\n", std::strerror(FirstWriteError()));
        return 1;
    }
    return status;
}
