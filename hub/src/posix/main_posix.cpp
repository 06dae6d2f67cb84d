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
#include <string>
#include <thread>
#include <vector>

#include "http_face.h"
#include "hub_options.h"
#include "raw_face.h"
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

}  // namespace

int main(int argc, char** argv) {
    const HubOptions options = ParseHubCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (options.action) {
        case HubOptions::kHelp:
            std::fputs(kHubUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kVersion:
            std::printf("vorn-hub %s\n", VORN_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kBadUsage:
            std::fprintf(stderr, "vorn-hub: %s\nTry 'vorn-hub --help'.\n", options.error.c_str());
            return 2;
        case HubOptions::kRun:
            break;
    }
    // The stop signals go to the main thread alone, which waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stop, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LogLine(std::string("starting, version ") + VORN_VERSION);
    std::vector<std::unique_ptr<CController>> controllers;
    std::vector<std::unique_ptr<CRawFace>> faces;
    for (const ControllerSpec& spec : options.controllers) {
        controllers.push_back(std::make_unique<CController>(spec.settings));
        if (spec.listenPort.empty()) {
            continue;
        }
        const std::string host = spec.listenHost.empty() ? "127.0.0.1" : spec.listenHost;
        auto face = CreateRawFace(*controllers.back());
        std::string error;
        if (!face->Listen(host, spec.listenPort, error)) {
            LogLine(spec.settings.name + ": " + error);
            return 1;
        }
        if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
            LogLine("warning: " + spec.settings.name + "'s raw port " + face->Address() +
                    " can be reached from other computers, and has no authentication");
        }
        LogLine(spec.settings.name + ": " + spec.settings.port + ", raw frames on " +
                face->Address());
        faces.push_back(std::move(face));
    }
    std::unique_ptr<CHttpFace> http;
    if (options.httpPort >= 0) {
        const bool loopback = options.httpHost == "127.0.0.1" || options.httpHost == "::1" ||
                              options.httpHost == "localhost";
        std::string token;
        std::string error;
        if (!options.tokenFile.empty()) {
            token = ReadTokenFile(options.tokenFile, error);
            if (token.empty()) {
                LogLine(error);
                return 1;
            }
        } else if (!loopback) {
            LogLine("the HTTP face on " + options.httpHost +
                    " could be reached from other computers: give it --token-file FILE (a file "
                    "only its owner may read), or listen on 127.0.0.1");
            return 1;
        }
        std::vector<CController*> all;
        for (auto& controller : controllers) {
            all.push_back(controller.get());
        }
        http = CreateHttpFace(all);
        if (!http->Listen(options.httpHost, options.httpPort, token, error)) {
            LogLine("HTTP: " + error);
            return 1;
        }
        LogLine("HTTP on " + http->Address() + (token.empty() ? "" : ", with a token"));
    }
    for (auto& controller : controllers) {
        controller->Start();
    }
    if (http) {
        http->Start();
    }
    for (auto& face : faces) {
        face->Start();
    }
    LogLine("ready");
    NotifyReady();

    int signal = 0;
    while (::sigwait(&stop, &signal) != 0) {
    }
    LogLine("stopping on signal " + std::to_string(signal));
    // The faces first, so that no new ask comes; then the owners, whose
    // answers go to faces that are still there.
    for (auto& face : faces) {
        face->Stop();
    }
    // HTTP asks under way are answered as the owners stop.
    std::thread stopping([&controllers] {
        for (auto& controller : controllers) {
            controller->Stop();
        }
    });
    if (http) {
        http->Stop();
    }
    stopping.join();
    LogLine("stopped");
    return 0;
}
