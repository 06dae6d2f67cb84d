// SPDX-License-Identifier: MIT
// vorn-demo: opens the controller's port, shows its version and offers the light menu.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "demo.h"
#include "platform.h"
#include "program_options.h"
#include "stream_bytes.h"
#include "vorn/serio.h"
#include "vorn/trace.h"
#include "vorn/version.h"

namespace {

using vorn::CString;

const char kUsage[] =
    "usage: vorn-demo [--trace[=FILE]] [PORT]\n"
    "\n"
    "Opens the VORN light controller's port at 115200 baud / 8 data bits, shows\n"
    "its version (VR) and offers the light menu: 0 off, 1 on, q quit. Without a\n"
    "PORT it asks for the COM port number; PORT is a number n for COMn, a port\n"
    "name, a device path (/dev/ttyUSB0 on POSIX, \\\\.\\COM12 on Windows), or a\n"
    "serial device server's socket://HOST:PORT or rfc2217://HOST:PORT.\n"
    "\n";

// Writes a text of ours to standard output: 0, or 1 when it could not be written.
int Say(const std::string& text) {
    if (vorn::app::WriteText(stdout, CString(vorn::FromAnsiBytes(text.data(), text.size())))) {
        return 0;
    }
    vorn::app::ReportWriteError("vorn-demo");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorn::app;
    // The standard streams are made good before the console looks at them.
    const StartupResult started = StartPlatform();
    std::unique_ptr<CConsole> console = CreatePlatformConsole();
    switch (started) {
        case StartupResult::kNoModuleHandle:
            console->Write(L"Critical error: error at GetModuleHandle.\n");
            return 1;
        case StartupResult::kNoCommandLine:
            console->Write(L"Critical Error while initialising MFC\n");
            return 1;
        case StartupResult::kOk:
            break;
    }
    const DemoInvocation invocation =
        ParseDemoCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (invocation.action) {
        case DemoInvocation::kHelp:
            return Say(kUsage + OptionHelp(DemoOptions()));
        case DemoInvocation::kVersion:
            return Say("vorn-demo " VORN_VERSION "\n");
        case DemoInvocation::kBadUsage:
            std::fprintf(stderr, "vorn-demo: %s\nTry 'vorn-demo --help'.\n",
                         invocation.error.c_str());
            return 2;
        case DemoInvocation::kRun:
            break;
    }
    // The trace outlives the link, which reports its closing to it. It
    // never goes to the screen, where it would run through the menu.
    if (invocation.trace && invocation.tracePath.empty() && IsTerminal(stderr)) {
        std::fputs(
            "vorn-demo: --trace without =FILE writes to standard error, which is the "
            "terminal here; give --trace=FILE, or send standard error elsewhere\n",
            stderr);
        return 2;
    }
    const bool toFile = invocation.trace && !invocation.tracePath.empty();
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceFile(
        toFile ? std::fopen(invocation.tracePath.c_str(), "wb") : nullptr, &std::fclose);
    if (toFile && traceFile == nullptr) {
        std::fprintf(stderr, "vorn-demo: cannot write the trace %s: %s\n",
                     invocation.tracePath.c_str(), std::strerror(errno));
        return 1;
    }
    std::unique_ptr<vorn::CTraceWriter> trace;
    if (invocation.trace) {
        trace = std::make_unique<vorn::CTraceWriter>(toFile ? traceFile.get() : stderr);
    }
    CVORNSerio link;
    link.SetObserver(trace.get());
    const int status =
        RunDemo(*console, link, invocation.hasPort ? &invocation.port : nullptr, trace.get());
    if (FirstWriteError() != 0) {
        // A demo whose screen went nowhere has not worked, whatever it sent.
        console.reset();  // the terminal back as found first
        ReportWriteError("vorn-demo");
        return 1;
    }
    return status;
}
