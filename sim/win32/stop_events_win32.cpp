// SPDX-License-Identifier: MIT
#include "win32/stop_events_win32.h"

namespace vorn::sim {
namespace {

// Manual-reset and never reset here, so once set it ends later waits too.
HANDLE g_stopEvent = nullptr;
volatile LONG g_stopped = 0;

// Runs on a thread of the system's own, hence the interlocked write. The flag is set before the
// event, so a wait that the event ends finds StopRequested() true.
BOOL WINAPI OnConsoleEvent(DWORD) {
    ::InterlockedExchange(&g_stopped, 1);
    ::SetEvent(g_stopEvent);
    // Handled: for Ctrl-C, the default handler, which would end the process, does not run.
    return TRUE;
}

}  // namespace

void WatchStopEvents() {
    // Later calls add no second handler.
    if (g_stopEvent == nullptr) {
        g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }
}

bool PauseUnlessStopped(long milliseconds) {
    return ::WaitForSingleObject(g_stopEvent, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0 &&
           g_stopped == 0;
}

std::string StopEventReason() {
    return g_stopped != 0 ? "a console control event" : "";
}

HANDLE StopEvent() {
    return g_stopEvent;
}

bool StopRequested() {
    return g_stopped != 0;
}

std::string Describe(DWORD error) {
    LPSTR buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // A number without a system text, say 99999, gives "error 99999".
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length)
                                                       : "error " + std::to_string(error);
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // System texts end in a line break: "Access is denied.\r\n" loses two characters.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace vorn::sim
