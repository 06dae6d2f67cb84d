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

int main(int argc, char** argv) {
    using namespace vorn::sim;
    const ParseResult parsed = Parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.outcome) {
        case ParseOutcome::kHelp:
            std::fputs(Usage().c_str(), stdout);
            return 0;
        case ParseOutcome::kVersion:
            std::printf("vorn-sim %s\n", VORN_VERSION);
            return 0;
        case ParseOutcome::kError:
            std::fprintf(stderr, "vorn-sim: %s\n\n%s", parsed.error.c_str(), Usage().c_str());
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
    const std::unique_ptr<CTransport> line = CreateTransport();
    std::string where;
    std::string error;
    if (!line->Start(options, where, error)) {
        std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("vorn-sim: listening on %s\n", where.c_str());
    std::fflush(stdout);
    std::fprintf(log, "listening on %s\n", where.c_str());
    std::fflush(log);
    CService(options, *line, log).Run();
    return 0;
}
