// SPDX-License-Identifier: MIT
#include "vorn/trace.h"

#include <string>

namespace vorn {

void CTraceWriter::Opened(const CString& device) {
    // Later stamps count from this moment, so each new open starts the trace's time again at zero.
    m_opened = Clock::now();
    const std::string path = ToAnsiBytes(device);
    Line(0, ("open " + path).c_str());
}

void CTraceWriter::Purged() {
    FlushPolls();
    Line(Now(), "purge");
}

void CTraceWriter::Written(const uint8_t* bytes, std::size_t count) {
    FlushPolls();
    Line(Now(), "TX", bytes, count);
}

void CTraceWriter::Received(const uint8_t* bytes, std::size_t count) {
    FlushPolls();
    Line(Now(), "RX", bytes, count);
}

void CTraceWriter::NothingWaiting() {
    // A run of empty polls is only counted here, and the time of its first one kept; the next
    // event of another kind prints the run as one line.
    if (m_emptyPolls++ == 0) {
        m_firstEmptyPoll = Now();
    }
}

void CTraceWriter::TailDropped(std::size_t count, bool late) {
    FlushPolls();
    std::string text = "tail of " + std::to_string(count) + (count == 1 ? " byte" : " bytes") +
                       " after the answer dropped";
    if (late) {
        text +=
            ", later than the link watches for: the device sends more than one frame per "
            "command, and answers may be shifted; set a tail wait (vorn-cmd --tail-wait MS)";
    }
    Line(Now(), text.c_str());
}

void CTraceWriter::LateAnswerDropped(std::size_t count, uint32_t afterMs) {
    FlushPolls();
    const std::string text = "late answer of " + std::to_string(count) +
                             (count == 1 ? " byte" : " bytes") + " dropped, the last " +
                             std::to_string(afterMs) +
                             " ms after its command: the link had stopped waiting for it";
    Line(Now(), text.c_str());
}

void CTraceWriter::Closed() {
    FlushPolls();
    Line(Now(), "close");
}

void CTraceWriter::Failed(const CString& message) {
    FlushPolls();
    std::string text = "failed: " + ToAnsiBytes(message);
    // The search resumes 3 characters on, past the newline and two spaces just put in: a newline
    // at 9 is looked past from 12. Resuming at the same place would find it again without end.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) {
        text.replace(at, 1, "\n  ");  // the message's further lines, indented
    }
    Line(Now(), text.c_str());
}

double CTraceWriter::Now() const {
    return std::chrono::duration<double>(Clock::now() - m_opened).count();
}

// Called before an event writes its own line, so that the polls that came first are also printed
// first. With no polls counted it prints nothing.
void CTraceWriter::FlushPolls() {
    if (m_emptyPolls == 0) {
        return;
    }
    const std::string text = std::to_string(m_emptyPolls) +
                             (m_emptyPolls == 1 ? " poll found nothing" : " polls found nothing");
    m_emptyPolls = 0;
    // Stamped with the time the run began, not the time it is printed.
    Line(m_firstEmptyPoll, text.c_str());
}

// "+S.SSSSSS WHAT", then the bytes in hex and as text, unprintable ones as dots.
void CTraceWriter::Line(double seconds, const char* what, const uint8_t* bytes, std::size_t count) {
    std::string line;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.6f ", seconds);
    line += stamp;
    line += what;
    // Without bytes the line is text alone, and the count is not looked at.
    if (bytes != nullptr) {
        std::string shown;
        for (std::size_t i = 0; i < count; ++i) {
            // Holds a space, two hex digits and the ending 0, exactly 4.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
            line += hex;
            // The bytes 02 41 03 show as " 02 41 03  .A.".
            shown += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
        }
        line += "  " + shown;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m_stream);
    // Flushed line by line, so that the trace written so far survives if the program then hangs or
    // dies.
    std::fflush(m_stream);
}

}  // namespace vorn
