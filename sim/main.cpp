// vorn-sim: stands in for the VORN light controller at the far end of a line
// and answers every command frame with one answer frame.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"
#include "frame_reader.h"
#include "options.h"
#include "transport.h"
#include "vorn/version.h"

namespace vorn::sim {
namespace {

// A device's transmit buffer: what the line has not taken yet waits here,
// and an answer that finds it still full is lost, as on a real line.
class CService {
public:
    CService(const Options& options, CTransport& line, FILE* log)
        : m_rules(options), m_line(line), m_log(log) {}

    // Serves until asked to stop or until it hangs up.
    void Run() {
        while (!m_hungUp) {
            const CTransport::Event event = m_line.Wait(-1, !m_unsent.empty());
            if (event == CTransport::Event::kStop) {
                Log("stopping on %s", m_line.StopReason());
                return;
            }
            if (event == CTransport::Event::kWritable) {
                Flush();
            } else if (event == CTransport::Event::kReadable && !ReadFrames()) {
                return;
            }
        }
        Log("hanging up after %s commands", std::to_string(m_rules.Answered()));
    }

private:
    void Log(const char* format, const std::string& text = std::string()) {
        std::fprintf(m_log, format, text.c_str());
        std::fputc('\n', m_log);
        std::fflush(m_log);
    }

    bool ReadFrames() {
        char buffer[4096];
        const long n = m_line.Read(buffer, sizeof buffer);
        if (n < 0) {
            Log("read failed: %s", m_line.LastError());
            return false;
        }
        for (const FrameEvent& event : m_reader.Feed(buffer, static_cast<size_t>(n))) {
            switch (event.kind) {
                case FrameEvent::kFrame:
                    Log("received \"%s\"", Printable(event.text));
                    Answer(m_rules.Next(event.text));
                    break;
                case FrameEvent::kStray:
                    Log("ignored bytes outside a frame: \"%s\"", Printable(event.text));
                    break;
                case FrameEvent::kOverlong:
                    Log("dropped a frame longer than its buffer, starting \"%s\"",
                        Printable(event.text.substr(0, 32)));
                    break;
                case FrameEvent::kRestarted:
                    Log("dropped an unfinished frame \"%s\" at a new STX", Printable(event.text));
                    break;
            }
            if (m_hungUp || !m_line.StopReason().empty()) {
                break;
            }
        }
        return true;
    }

    void Answer(const AnswerPlan& plan) {
        if (!plan.send && !plan.hangUp) {
            Log("not answering (--silent)");
        }
        if (plan.send && Send(plan)) {
            Log("answered \"%s\"", Printable(plan.frame));
        }
        if (plan.hangUp) {
            Flush();
            m_line.HangUp();
            m_hungUp = true;
        }
    }

    // Sends the frame in its pieces; false when it was dropped or the line failed.
    bool Send(const AnswerPlan& plan) {
        if (!m_unsent.empty()) {
            Log("dropped the answer \"%s\": the line has not taken the last one yet",
                Printable(plan.frame));
            return false;
        }
        if (plan.delayMs > 0 && !m_line.Pause(plan.delayMs)) {
            return false;
        }
        size_t start = 0;
        std::vector<std::pair<size_t, long>> cuts = plan.cuts;
        cuts.emplace_back(plan.frame.size(), 0);
        for (const auto& [end, pause] : cuts) {
            if (!m_unsent.empty()) {
                // The line is full: the rest goes out as it takes it, unpaused.
                m_unsent += plan.frame.substr(start);
                return true;
            }
            const std::string piece = plan.frame.substr(start, end - start);
            const long taken = m_line.Write(piece.data(), piece.size());
            if (taken < 0) {
                Log("could not send the answer: %s", m_line.LastError());
                return false;
            }
            m_unsent = piece.substr(static_cast<size_t>(taken));
            if (end < plan.frame.size() && m_unsent.empty() && !m_line.Pause(pause)) {
                return false;
            }
            start = end;
        }
        return true;
    }

    void Flush() {
        if (m_unsent.empty()) {
            return;
        }
        const long taken = m_line.Write(m_unsent.data(), m_unsent.size());
        if (taken < 0) {
            Log("could not send the answer: %s", m_line.LastError());
            m_unsent.clear();
        } else {
            m_unsent.erase(0, static_cast<size_t>(taken));
        }
    }

    CAnswerRules m_rules;
    CTransport& m_line;
    FILE* m_log;
    CFrameReader m_reader;
    std::string m_unsent;
    bool m_hungUp = false;
};

}  // namespace
}  // namespace vorn::sim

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
