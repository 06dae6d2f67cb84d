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
#include <system_error>
#include <thread>
#include <vector>

#include "http_face.h"
#include "hub_config.h"
#include "hub_options.h"
#include "mqtt_face.h"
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

// The controllers and their faces, running.
class CRunning {
public:
    // False, told, when a face cannot listen or a token cannot be had.
    bool Start(const HubOptions& options) {
        for (const ControllerEntry& entry : options.controllers) {
            m_controllers.push_back(std::make_unique<CController>(entry.settings));
            if (entry.listenPort.empty()) {
                LogLine(entry.settings.name + ": " + entry.settings.port);
                continue;
            }
            const std::string host = entry.listenHost.empty() ? "127.0.0.1" : entry.listenHost;
            auto face = CreateRawFace(*m_controllers.back());
            std::string error;
            if (!face->Listen(host, entry.listenPort, error)) {
                LogLine(entry.settings.name + ": " + error);
                return false;
            }
            if (!IsLoopback(host)) {
                LogLine("warning: " + entry.settings.name + "'s raw port " + face->Address() +
                        " can be reached from other computers, and has no authentication");
            }
            LogLine(entry.settings.name + ": " + entry.settings.port + ", raw frames on " +
                    face->Address());
            m_faces.push_back(std::move(face));
        }
        if (options.httpPort >= 0 && !StartHttp(options)) {
            return false;
        }
        if (!options.mqtt.host.empty()) {
            m_mqtt = CreateMqttFace(Controllers(), options.mqtt);
            std::string error;
            if (!m_mqtt->Start(error)) {
                LogLine(error);
                return false;
            }
            LogLine("MQTT: " + options.mqtt.hubName + " on the broker at " + options.mqtt.host +
                    ":" + std::to_string(options.mqtt.port) + ", topics under " +
                    options.mqtt.prefix + "/");
        }
        for (auto& controller : m_controllers) {
            controller->Start();
        }
        for (auto& face : m_faces) {
            face->Start();
        }
        if (m_http) {
            m_http->Start();
        }
        return true;
    }

    // The faces first, so that no new ask comes; then the owners, whose
    // answers go to faces that are still there. HTTP asks under way are
    // answered as the owners stop.
    void Stop() {
        for (auto& face : m_faces) {
            face->Stop();
        }
        if (m_mqtt) {
            m_mqtt->Stop();
        }
        const auto stopControllers = [this] {
            for (auto& controller : m_controllers) {
                controller->Stop();
            }
        };
        std::thread stopping;
        try {
            stopping = std::thread(stopControllers);
        } catch (const std::system_error&) {
            stopControllers();  // no thread to be had: one after the other, here
        }
        if (m_http) {
            m_http->Stop();
        }
        if (stopping.joinable()) {
            stopping.join();
        }
        m_http.reset();
        m_mqtt.reset();
        m_faces.clear();
        m_controllers.clear();
    }

private:
    static bool IsLoopback(const std::string& host) {
        return host == "127.0.0.1" || host == "::1" || host == "localhost";
    }

    bool StartHttp(const HubOptions& options) {
        std::string token;
        std::string error;
        if (!options.tokenFile.empty()) {
            token = ReadTokenFile(options.tokenFile, error);
            if (token.empty()) {
                LogLine(error);
                return false;
            }
        } else if (!IsLoopback(options.httpHost)) {
            LogLine("the HTTP face on " + options.httpHost +
                    " could be reached from other computers: give it --token-file FILE (a file "
                    "only its owner may read), or listen on 127.0.0.1");
            return false;
        }
        m_http = CreateHttpFace(Controllers());
        if (!m_http->Listen(options.httpHost, options.httpPort, token, error)) {
            LogLine("HTTP: " + error);
            return false;
        }
        LogLine("HTTP on " + m_http->Address() + (token.empty() ? "" : ", with a token"));
        return true;
    }

    std::vector<CController*> Controllers() const {
        std::vector<CController*> all;
        for (const auto& controller : m_controllers) {
            all.push_back(controller.get());
        }
        return all;
    }

    std::vector<std::unique_ptr<CController>> m_controllers;
    std::vector<std::unique_ptr<CRawFace>> m_faces;
    std::unique_ptr<CHttpFace> m_http;
    std::unique_ptr<CMqttFace> m_mqtt;
};

// This computer's name, "" where it has none.
std::string HostName() {
    char buffer[256] = {};
    return ::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "";
}

// The command line over the configuration file (--config, else the default
// where it exists). "" with `options` set, or what is wrong.
std::string Resolve(const HubOptions& commandLine, HubOptions& options) {
    std::string path = commandLine.configPath;
    if (path.empty() && ::access(kDefaultConfigPath, F_OK) == 0) {
        path = kDefaultConfigPath;
    }
    options = HubOptions();
    if (!path.empty()) {
        const std::string why = ReadHubConfig(path, options);
        if (!why.empty()) {
            return why;
        }
    }
    MergeCommandLine(options, commandLine);
    if (options.mqtt.hubName.empty()) {
        options.mqtt.hubName = HubNameOfHost(HostName());
    }
    return CheckControllers(options);
}

}  // namespace

// Starts what `options` name; false, said in the log, when it cannot. A
// thread that the system's limits refuse is told with what to do, never an
// abort.
bool StartOrSayWhy(CRunning& running, const HubOptions& options) {
    try {
        return running.Start(options);
    } catch (const std::system_error& error) {
        LogLine(std::string("cannot start: the system refused a thread (") + error.what() +
                "): raise the limits on processes and memory (ulimit -u, ulimit -v, the "
                "unit's TasksMax and MemoryMax), or serve fewer controllers");
        return false;
    }
}

int main(int argc, char** argv) {
    const HubOptions commandLine =
        ParseHubCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
        case HubOptions::kHelp:
            std::fputs(kHubUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kVersion:
            std::printf("vorn-hub %s\n", VORN_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case HubOptions::kBadUsage:
            std::fprintf(stderr, "vorn-hub: %s\nTry 'vorn-hub --help'.\n",
                         commandLine.error.c_str());
            return 2;
        case HubOptions::kRun:
            break;
    }
    HubOptions options;
    const std::string why = Resolve(commandLine, options);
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
    auto running = std::make_unique<CRunning>();
    if (!StartOrSayWhy(*running, options)) {
        running->Stop();
        return 1;
    }
    LogLine("ready");
    NotifyReady();
    for (;;) {
        int signal = 0;
        if (::sigwait(&waited, &signal) != 0) {
            continue;
        }
        if (signal != SIGHUP) {
            LogLine("stopping on signal " + std::to_string(signal));
            break;
        }
        HubOptions again;
        const std::string wrong = Resolve(commandLine, again);
        if (!wrong.empty()) {
            LogLine("SIGHUP: the configuration is kept as it was: " + wrong);
            continue;
        }
        LogLine("SIGHUP: the configuration read again; starting anew");
        running->Stop();
        running = std::make_unique<CRunning>();
        if (!StartOrSayWhy(*running, again)) {
            running->Stop();
            return 1;
        }
        LogLine("ready");
    }
    running->Stop();
    LogLine("stopped");
    return 0;
}
