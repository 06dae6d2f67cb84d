// SPDX-License-Identifier: MIT
// vorn-hub on POSIX: the stop signals waited for on the main thread, and
// systemd told when the hub is ready.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <vector>

#include "hub_options.h"
#include "hub_runner.h"
#include "hub_start.h"
#include "log.h"
#include "vorn/version.h"

namespace {

using namespace vorn::hub;

// sd_notify's datagram, to the socket systemd names; nothing without one.
void NotifyReady() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
        std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // the abstract namespace
    }
    const char kReady[] = "READY=1";
    ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path)));
    ::close(fd);
}

// Serves until a stop signal; a SIGHUP reads the configuration again.
void WaitForSignals(const sigset_t& waited, const HubOptions& commandLine, CHubRunner& hub) {
    for (;;) {
        int signal = 0;
        if (::sigwait(&waited, &signal) != 0) {
            continue;
        }
        if (signal != SIGHUP) {
            LogLine("stopping on signal " + std::to_string(signal));
            return;
        }
        HubOptions again;
        const std::string wrong = ResolveOptions(commandLine, again);
        if (!wrong.empty()) {
            LogLine("SIGHUP: the configuration is kept as it was: " + wrong);
            continue;
        }
        LogLine("SIGHUP: the configuration read again");
        if (again.controllers.empty()) {
            LogLine("no controllers configured: edit " + again.configRead);
        }
        if (hub.Apply(again)) {
            LogLine("ready");
        } else {
            LogLine("SIGHUP: the configuration is kept as it was");
        }
    }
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
    // The stop signals, and SIGHUP, go to the main thread alone, which waits for them.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&waited, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LogLine(std::string("starting, version ") + VORN_VERSION);
    if (options.controllers.empty()) {
        LogLine("no controllers configured: edit " + options.configRead);
    }
    int exitCode = 0;
    {
        CHubRunner hub;
        if (hub.Apply(options)) {
            LogLine("ready");
            NotifyReady();
            WaitForSignals(waited, commandLine, hub);
        } else {
            exitCode = 1;
        }
        hub.Stop();
    }
    LogLine(exitCode == 0 ? "stopped" : "stopped: it could not start");
    if (!FlushLog(std::chrono::milliseconds(300))) {
        std::_Exit(exitCode);  // standard error is not read: nothing more can be told
    }
    return exitCode;
}
