// SPDX-License-Identifier: MIT
// vorn-hub on Windows, in a console: Ctrl-C, Ctrl-Break and closing the
// window stop it, every face closed, within a second.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "hub_options.h"
#include "hub_runner.h"
#include "hub_start.h"
#include "log.h"
#include "vorn/version.h"

namespace {

using namespace vorn::hub;

HANDLE g_stop = nullptr;     // set by the console's handler
HANDLE g_stopped = nullptr;  // set once every face is closed

// On the console's own thread. The system ends the process once this
// returns from a closed window, a logoff or a shutdown: it waits for the
// hub's stop first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            ::SetEvent(g_stop);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(g_stop);
            ::WaitForSingleObject(g_stopped, 4000);
            return TRUE;
        default:
            return FALSE;
    }
}

const char* EventName(DWORD woke) {
    return woke == WAIT_OBJECT_0 ? "a stop from the console" : "a failed wait";
}

}  // namespace

int main(int argc, char** argv) {
    const HubOptions commandLine =
        ParseHubCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const std::optional<int> status = AnswerWithoutServing(commandLine)) {
        return *status;
    }
    HubOptions options;
    const std::string why = ResolveOptions(commandLine, options);
    if (!why.empty()) {
        std::fprintf(stderr, "vorn-hub: %s\n", why.c_str());
        return 2;
    }
    g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr || g_stopped == nullptr ||
        !::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        std::fprintf(stderr, "vorn-hub: cannot watch for Ctrl-C (error %lu)\n", ::GetLastError());
        return 1;
    }
    LogLine(std::string("starting, version ") + VORN_VERSION);
    if (options.controllers.empty()) {
        LogLine("no controllers configured: edit " +
                (options.configRead.empty() ? std::string("the configuration") : options.configRead));
    }
    int exitCode = 0;
    {
        CHubRunner hub;
        if (hub.Apply(options)) {
            LogLine("ready");
            const DWORD woke = ::WaitForSingleObject(g_stop, INFINITE);
            LogLine(std::string("stopping on ") + EventName(woke));
        } else {
            exitCode = 1;
        }
        hub.Stop();
    }
    LogLine(exitCode == 0 ? "stopped" : "stopped: it could not start");
    FlushLog(std::chrono::milliseconds(300));
    ::SetEvent(g_stopped);
    return exitCode;
}
