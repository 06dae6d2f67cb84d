// SPDX-License-Identifier: MIT
// The emulator's service loop: reads command frames from its line, logs
// them and sends the answers its rules plan, as a device's transmit buffer
// would: what the line has not taken yet waits, and an answer that finds it
// still full is lost, as on a real line.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "answer.h"
#include "frame_reader.h"
#include "options.h"
#include "transport.h"

namespace vorn::sim {

class CService {
public:
    // Lines of one kind the log takes for one client; the rest are counted.
    static constexpr long kMostLinesAlike = 10000;

    // The log takes options.logLimitBytes in all; past that, a line that
    // says so, and then only the one that says why the emulator stops.
    CService(const Options& options, CTransport& line, FILE* log)
        : m_rules(options), m_line(line), m_log(log), m_logLimitBytes(options.logLimitBytes) {}

    // Serves until asked to stop or until it hangs up.
    void Run();

private:
    void Log(const char* format, const std::string& text = std::string());
    // A line that is written even when the log is full: how the run ended.
    void LogLast(const char* format, const std::string& text);
    // Writes one line unless the log would make the emulator wait; the
    // bytes written.
    long Write(const char* format, const std::string& text);
    // A new client of the line starts afresh: nothing of the last one's
    // reaches it, and the log tells what it dropped of the last one's.
    void NoticeNewClient();
    void SummariseDroppedLines();
    bool ReadFrames();
    void Answer(const AnswerPlan& plan);
    // Sends the frame in its pieces; false when it was dropped or the line failed.
    bool Send(const AnswerPlan& plan);
    void Flush();

    CAnswerRules m_rules;
    CTransport& m_line;
    FILE* m_log;
    CFrameReader m_reader;
    std::string m_unsent;
    long m_droppedLogLines = 0;
    long m_logLimitBytes;
    long m_loggedBytes = 0;
    bool m_logFull = false;
    // Lines of each kind logged for this client, and beyond the bound dropped.
    std::map<const char*, std::pair<long, long>> m_linesAlike;
    unsigned long m_client = 0;
    bool m_hungUp = false;
};

}  // namespace vorn::sim
