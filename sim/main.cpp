// SPDX-License-Identifier: MIT
// vorn-sim: stands in for the VORN light controller at the far end of a line
// and answers every command frame with one answer frame.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "service.h"
#include "transport.h"
#include "vorn/version.h"

namespace {

// Writes a text to standard output: exit status 0, or 1 when it could not
// be written.
int Say(const std::string& text) {
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written) {
        std::fprintf(stderr, "vorn-sim: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorn::sim;
    PrepareProcess();
    const ParseResult parsed = Parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.outcome) {
        case ParseOutcome::kHelp:
            return Say(Usage());
        case ParseOutcome::kVersion:
            return Say(std::string("vorn-sim ") + VORN_VERSION + "\n");
        case ParseOutcome::kError:
            std::fprintf(stderr, "vorn-sim: %s\nTry 'vorn-sim --help'.\n", parsed.error.c_str());
            return 2;
        case ParseOutcome::kRun:
            break;
    }
    const Options& options = parsed.options;
    FILE* log = stderr;
    if (!options.logPath.empty()) {
        // Binary, so that the log reads the same on every platform.
        log = std::fopen(options.logPath.c_str(), "wb");
        if (log == nullptr) {
            std::fprintf(stderr, "vorn-sim: cannot write the log %s: %s\n", options.logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::unique_ptr<CTransport> line =
        options.listenPort.empty() ? CreateTransport() : CreateListener();
    if (options.rfc2217) {
        line = CreateTelnetServer(std::move(line));
    }
    std::string where;
    std::string error;
    if (!line->Start(options, where, error)) {
        std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("vorn-sim: listening on %s\n", where.c_str());
    std::fflush(stdout);
    if (log != stderr) {  // else it is the banner again, on the same terminal
        std::fprintf(log, "listening on %s\n", where.c_str());
        std::fflush(log);
    }
    CService(options, *line, log).Run();
    return 0;
}
