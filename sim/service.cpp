// SPDX-License-Identifier: MIT
#include "service.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace vorn::sim {

// Serves the line from one loop until a stop signal, a hang-up or a failed read. Waiting has no
// time limit, and room to write is asked for only while m_unsent holds something, since a line
// with room would otherwise wake the loop again and again.
void CService::Run() {
    m_client = m_line.Client();
    while (!m_hungUp) {
        const CTransport::Event event = m_line.Wait(-1, !m_unsent.empty());
        // Comes before the event is handled, so that bytes left over for the last client are never
        // flushed to the next one.
        NoticeNewClient();
        if (event == CTransport::Event::kStop) {
            SummariseDroppedLines();
            LogLast("stopping on %s", m_line.StopReason());
            return;
        }
        if (event == CTransport::Event::kWritable) {
            Flush();
        } else if (event == CTransport::Event::kReadable && !ReadFrames()) {
            return;
        }
    }
    SummariseDroppedLines();
    LogLast("hanging up after %s commands", std::to_string(m_rules.Answered()));
}

void CService::NoticeNewClient() {
    if (m_line.Client() == m_client) {
        return;
    }
    m_client = m_line.Client();
    std::string().swap(m_unsent);
    // A fresh reader, or half a frame from the old client would be joined to the new one's first
    // bytes.
    m_reader = CFrameReader();
    SummariseDroppedLines();
}

void CService::SummariseDroppedLines() {
    // Moved out before the loop because Log adds entries to m_linesAlike itself, which must not
    // happen to the map being walked.
    auto lines = std::move(m_linesAlike);
    m_linesAlike.clear();
    for (const auto& [format, counts] : lines) {
        if (counts.second > 0) {
            const std::string like(format, std::string(format).find('%'));
            Log("(%s dropped)",
                std::to_string(counts.second) + " more lines like \"" + like + "...\"");
        }
    }
}

// The log never holds up the line or a stop signal: a line that the log
// would make the emulator wait for is dropped and counted, as answers are.
void CService::Log(const char* format, const std::string& text) {
    auto& [logged, dropped] = m_linesAlike[format];
    if (logged >= kMostLinesAlike) {
        ++dropped;
        return;
    }
    ++logged;
    if (m_logFull) {
        return;
    }
    // The line's size as written: its format less the "%s", the text and the line end.
    const long size = static_cast<long>(std::strlen(format) + text.size()) - 1;
    // A line that exactly fills the limit still goes out: with 90 of 100 bytes used, 10 more pass
    // and 11 close the log for good.
    if (m_loggedBytes + size > m_logLimitBytes) {
        m_logFull = true;
        Write("%s", "(the log has taken " + std::to_string(m_loggedBytes) + " bytes of its " +
                        std::to_string(m_logLimitBytes) +
                        " (--log-limit): later lines are dropped)");
        return;
    }
    m_loggedBytes += Write(format, text);
}

// Skips both the count of like lines and the byte limit, so the reason for ending is written even
// when the log is full.
void CService::LogLast(const char* format, const std::string& text) {
    Write(format, text);
}

// Returns the bytes written, which Log charges to its limit; a dropped line returns 0 and costs
// nothing. The drops are reported ahead of the next line that gets through.
long CService::Write(const char* format, const std::string& text) {
    if (WouldWait(m_log)) {
        ++m_droppedLogLines;
        return 0;
    }
    long written = 0;
    if (m_droppedLogLines > 0) {
        written += std::fprintf(m_log, "(%ld log lines dropped: the log did not take them)\n",
                                m_droppedLogLines);
        m_droppedLogLines = 0;
    }
    written += std::max(0, std::fprintf(m_log, format, text.c_str()));
    written += std::fputc('\n', m_log) == EOF ? 0 : 1;
    // WouldWait polls the descriptor and knows nothing of bytes still in the stream's buffer, so
    // they are pushed out after each line.
    std::fflush(m_log);
    return written;
}

bool CService::ReadFrames() {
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
        // Answering may have hung up or been cut short by a stop signal; the frames left from this
        // read then go unanswered, and Run ends the loop.
        if (m_hungUp || !m_line.StopReason().empty()) {
            break;
        }
    }
    return true;
}

void CService::Answer(const AnswerPlan& plan) {
    if (!plan.send && !plan.hangUp) {
        Log("not answering (--silent)");
    }
    // True also when part of the answer still waits in m_unsent, so "answered" can be logged
    // before the last byte is out.
    if (plan.send && Send(plan)) {
        Log("answered \"%s\"", Printable(plan.frame));
    }
    if (plan.hangUp) {
        Flush();
        m_line.HangUp();
        m_hungUp = true;
    }
}

bool CService::Send(const AnswerPlan& plan) {
    // At most one answer waits at a time, which bounds m_unsent however fast commands arrive.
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
    // The end of the frame closes the list, so the loop also sends the last piece. Ten bytes with
    // a cut at 4 go out as bytes 0 to 3, the pause, then 4 to 9.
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
        // Keeps what the line refused. If it takes 3 of the 4 bytes above, byte 3 stays here and
        // the next round appends 4 to 9, leaving no gap.
        m_unsent = piece.substr(static_cast<size_t>(taken));
        if (end < plan.frame.size() && m_unsent.empty() && !m_line.Pause(pause)) {
            return false;
        }
        start = end;
    }
    return true;
}

void CService::Flush() {
    if (m_unsent.empty()) {
        return;
    }
    const long taken = m_line.Write(m_unsent.data(), m_unsent.size());
    if (taken < 0) {
        Log("could not send the answer: %s", m_line.LastError());
        // Without this Run would go on asking for room to write an answer that cannot be sent.
        m_unsent.clear();
    } else {
        m_unsent.erase(0, static_cast<size_t>(taken));
    }
}

}  // namespace vorn::sim
