// SPDX-License-Identifier: MIT
// Seeing the bytes: an observer of everything that crosses a link's port,
// and a writer that turns what it sees into lines of text, one exchange at
// a glance:
//
//   +0.000000 open /dev/ttyUSB0
//   +0.000021 purge
//   +0.000035 TX 02 56 52 03  .VR.
//   +0.100412 RX 02 56 4f 52 4e 03  .VORN.
//   +0.100130 50 polls found nothing
//
// The time is seconds since the link opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorn/export.h"
#include "vorn/text.h"

namespace vorn {

class VORN_API CLinkObserver {
public:
    virtual ~CLinkObserver() = default;
    virtual void Opened(const CString& device) = 0;
    virtual void Purged() = 0;
    // The bytes the port took, and those it brought.
    virtual void Written(const uint8_t* bytes, std::size_t count) = 0;
    virtual void Received(const uint8_t* bytes, std::size_t count) = 0;
    // A poll that found nothing waiting.
    virtual void NothingWaiting() = 0;
    // Bytes that came after an answer's ETX were dropped as its tail (they
    // were seen as Received() first where the link read them). `late`: they
    // came later than the link watches for a tail, so that answers may be
    // shifted unless a tail wait is set (CVORNSerio::SetTailWait).
    virtual void TailDropped(std::size_t count, bool late) {
        (void)count;
        (void)late;
    }
    // An answer that came after its ask had ended without it (a time-out
    // shorter than the device takes, a cancel) was dropped before the next
    // command, so that it is never taken for that command's: `count` bytes,
    // the last of them `afterMs` after the command went out.
    virtual void LateAnswerDropped(std::size_t count, uint32_t afterMs) {
        (void)count;
        (void)afterMs;
    }
    virtual void Closed() = 0;
};

// Writes a trace to a stream (standard error, or a file the caller opened
// and closes). Polls that find nothing are counted and written as one line
// when something else happens.
class VORN_API CTraceWriter final : public CLinkObserver {
public:
    explicit CTraceWriter(std::FILE* stream) : m_stream(stream) {}
    ~CTraceWriter() override { FlushPolls(); }
    CTraceWriter(const CTraceWriter&) = delete;
    CTraceWriter& operator=(const CTraceWriter&) = delete;

    void Opened(const CString& device) override;
    void Purged() override;
    void Written(const uint8_t* bytes, std::size_t count) override;
    void Received(const uint8_t* bytes, std::size_t count) override;
    void NothingWaiting() override;
    void TailDropped(std::size_t count, bool late) override;
    void LateAnswerDropped(std::size_t count, uint32_t afterMs) override;
    void Closed() override;
    // What failed, as the program tells its user: the trace ends with the
    // whole story, what the polls found first.
    void Failed(const CString& message);

private:
    using Clock = std::chrono::steady_clock;
    void Line(double seconds, const char* what, const uint8_t* bytes = nullptr,
              std::size_t count = 0);
    double Now() const;
    void FlushPolls();

    std::FILE* m_stream;
    Clock::time_point m_opened = Clock::now();
    long m_emptyPolls = 0;
    double m_firstEmptyPoll = 0;
};

}  // namespace vorn
