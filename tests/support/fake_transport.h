// SPDX-License-Identifier: MIT
// A scriptable transport: each step of opening does what the test says, sleeps are
// counted instead of slept, and every call is logged.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link_internals.h"
#include "transport.h"

namespace vorn::test {

constexpr uint32_t kIoPending = 997;

enum class Step {
    kOpen = OpenOutcome::kOpen,
    kTimeouts = OpenOutcome::kTimeouts,
    kReadSettings = OpenOutcome::kReadSettings,
    kWriteSettings = OpenOutcome::kWriteSettings,
    kClose,
};

struct ReadEvent {
    enum Kind {
        kData,            // waiting bytes, read at once
        kEmpty,           // nothing waiting
        kPendingData,     // waiting bytes, read completes after a wait (none: fails)
        kPendingTimeout,  // the read's wait runs out (the pending status stays)
        kPendingFails,    // the read completes with failure
        kRequestFails,    // the read is refused at once
        kQueryFails,      // the status query fails and so does the read
        kReadsNothing,    // bytes are said to wait but the read brings none
        kAfterStop,       // waiting bytes, signalled only once the whole wait has passed
        kCameUnseen,      // bytes that came while nobody looked: a purge finds and drops them
    };
    Kind kind;
    std::vector<uint8_t> bytes;
    uint32_t error = 0;
};

struct WriteOutcome {
    enum Kind { kAtOnce, kPendingDone, kPendingTimeout, kPendingFails, kRefused };
    Kind kind = kAtOnce;
    uint32_t error = 0;
    // For kPendingDone and kPendingFails: bytes the write reports; -1 for the whole frame.
    int64_t written = -1;
};

// A link on a transport of the test's own.
class CLinkOn : public CVORNSerio {
public:
    explicit CLinkOn(std::unique_ptr<CTransport> transport) {
        CLinkInternals::UseTransport(*this, std::move(transport));
    }
};

inline ReadEvent Data(const std::string& bytes) {
    return {ReadEvent::kData, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}
inline ReadEvent Empty() {
    return {ReadEvent::kEmpty, {}};
}

class CFakeTransport final : public CTransport {
public:
    // --- the script ---
    std::map<Step, uint32_t> failures;
    bool keepsHandleWhenCloseFails = true;
    std::deque<ReadEvent> reads;
    std::deque<WriteOutcome> writes;
    std::map<uint32_t, std::wstring> systemTexts{
        {2, L"The system cannot find the file specified.\r\n"},
        {5, L"Access is denied.\r\n"},
        {31, L"A device attached to the system is not functioning.\r\n"},
        {87, L"The parameter is incorrect.\r\n"},
        {121, L"The semaphore timeout period has expired.\r\n"},
        {258, L"The wait operation timed out.\r\n"},
        {997, L"Overlapped I/O operation is in progress.\r\n"},
        {1117, L"The request could not be performed because of an I/O device error.\r\n"},
    };
    uint32_t describeFailure = 317;            // what a failed description leaves behind
    std::function<void()> onWait;              // runs as each wait for input begins
    std::map<uint32_t, std::string> meanings;  // what the port knows of a number

    // --- what happened ---
    // Shared, so that a test can read it after the link has destroyed the port.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& calls = *log;
    std::shared_ptr<std::wstring> openedDevice = std::make_shared<std::wstring>();
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> sleeps;
    static constexpr uint32_t kQuietPerEmptyUs = 100000;
    uint64_t quietUs = 0;  // waited for input, in the fast receive mode
    // The port's clock: waits and sleeps move it on, and so does every call
    // by `callCostUs`.
    uint64_t nowUs = 1000000;
    uint64_t callCostUs = 0;
    uint32_t tailWindowUs = 2000;
    uint32_t purgedBytes = 0;  // what the purges dropped of what had come
    uint32_t baud = 0;
    uint32_t dataBits = 0;
    uint32_t queueBytes = 0;
    std::string path;
    bool handle = false;

    void AddReads(std::initializer_list<ReadEvent> events) {
        reads.insert(reads.end(), events.begin(), events.end());
    }
    uint32_t TotalSleep() const {
        uint32_t total = 0;
        for (uint32_t ms : sleeps) {
            total += ms;
        }
        return total;
    }
    // Whether the link's cancel is raised now, as the port's waits see it.
    bool CancelRaised() const { return Cancelled(); }
    bool Called(const std::string& name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }

    CString DevicePath(const CString& portName) const override {
        calls.push_back("path");
        return CString(L"\\\\.\\") + portName;
    }
    OpenOutcome Open(const CString& device, const LineSettings& line) override {
        calls.push_back("open");
        path = ToAnsiBytes(device);
        *openedDevice = device.Str();
        baud = line.baud;
        dataBits = line.dataBits;
        queueBytes = line.queueBytes;
        for (Step step :
             {Step::kOpen, Step::kTimeouts, Step::kReadSettings, Step::kWriteSettings}) {
            if (!Succeeds(step)) {
                return {static_cast<OpenOutcome::Step>(step), m_lastError};
            }
        }
        handle = true;
        return {};
    }
    bool IsOpen() const override { return handle; }
    bool Close(uint32_t& systemError) override {
        calls.push_back("close");
        const bool ok = Succeeds(Step::kClose);
        if (ok || !keepsHandleWhenCloseFails) {
            handle = false;
        }
        systemError = ok ? 0 : m_lastError;
        return ok;
    }
    void Abandon() override {
        calls.push_back("abandon");
        handle = false;
    }
    // Drops what has arrived: the event a wait for input has seen come, or
    // bytes that came unseen.
    uint32_t Purge() override {
        calls.push_back("purge");
        Cost();
        uint32_t dropped = 0;
        if (!reads.empty() && (m_frontArrived || reads.front().kind == ReadEvent::kCameUnseen)) {
            dropped = static_cast<uint32_t>(reads.front().bytes.size());
            reads.pop_front();
        }
        m_frontArrived = false;
        purgedBytes += dropped;
        return dropped;
    }
    uint32_t TailWindowMicroseconds() override { return tailWindowUs; }

    class CFakeClock final : public CClock {
    public:
        explicit CFakeClock(const uint64_t& now) : m_now(now) {}
        uint64_t NowUs() const override { return m_now; }

    private:
        const uint64_t& m_now;
    };
    const CClock& Clock() const override { return m_clock; }

    bool BytesWaiting(uint32_t& count) override {
        calls.push_back("waiting");
        Cost();
        count = 0;
        if (reads.empty()) {
            return true;
        }
        ReadEvent& next = reads.front();
        if (next.kind == ReadEvent::kEmpty) {
            reads.pop_front();
            m_frontArrived = false;
            return true;
        }
        if (next.kind == ReadEvent::kQueryFails) {
            m_lastError = next.error;
            return false;
        }
        count = static_cast<uint32_t>(std::max<size_t>(next.bytes.size(), 1));
        return true;
    }

    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        calls.push_back("write");
        frames.emplace_back(data, data + length);
        const WriteOutcome write = writes.empty() ? WriteOutcome{} : writes.front();
        if (!writes.empty()) {
            writes.pop_front();
        }
        if (write.kind == WriteOutcome::kAtOnce) {
            return {IoOutcome::kDone, length, 0};
        }
        if (write.kind == WriteOutcome::kRefused) {
            return {IoOutcome::kRefused, 0, write.error};
        }
        calls.push_back("wait write " + std::to_string(waitMs));
        const uint32_t written = write.written < 0 ? length : static_cast<uint32_t>(write.written);
        switch (write.kind) {
            case WriteOutcome::kPendingTimeout:
                // A wait that runs out leaves the pending status in place, as on Win32.
                return {IoOutcome::kTimedOut, 0, kIoPending};
            case WriteOutcome::kPendingFails:
                return {IoOutcome::kFailed, written, write.error};
            default:
                return {IoOutcome::kDoneAfterWait, written,
                        written == 0 ? write.error : kIoPending};
        }
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        calls.push_back("read " + std::to_string(length));
        Cost();
        if (reads.empty()) {
            return {IoOutcome::kDone, 0, 0};
        }
        const ReadEvent read = reads.front();
        reads.pop_front();
        m_frontArrived = false;
        const uint32_t count = std::min<uint32_t>(length, static_cast<uint32_t>(read.bytes.size()));
        if (read.bytes.size() > count) {
            // What does not fit the request waits for the next read.
            ReadEvent rest = read;
            rest.kind = ReadEvent::kData;
            rest.bytes.erase(rest.bytes.begin(), rest.bytes.begin() + count);
            reads.push_front(rest);
        }
        switch (read.kind) {
            case ReadEvent::kData:
            case ReadEvent::kAfterStop:
            case ReadEvent::kCameUnseen:
                std::copy_n(read.bytes.begin(), count, buffer);
                return {IoOutcome::kDone, count, 0};
            case ReadEvent::kReadsNothing:
                return {IoOutcome::kDone, 0, read.error};
            case ReadEvent::kRequestFails:
            case ReadEvent::kQueryFails:
                return {IoOutcome::kRefused, 0, read.error};
            default:
                break;
        }
        calls.push_back("wait read " + std::to_string(waitMs));
        switch (read.kind) {
            case ReadEvent::kPendingTimeout:
                return {IoOutcome::kTimedOut, 0, kIoPending};
            case ReadEvent::kPendingFails:
                return {IoOutcome::kFailed, 0, read.error};
            default:
                std::copy_n(read.bytes.begin(), count, buffer);
                return {IoOutcome::kDoneAfterWait, count, count == 0 ? read.error : kIoPending};
        }
    }

    // Each empty event at the front stands for 100 ms of quiet before what
    // follows it; with nothing to follow, the wait runs to its limit. The
    // quiet is counted, never slept.
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        calls.push_back("wait input");
        if (onWait) {
            onWait();
            // A wake with the flag down, as the real waits take it: a poke.
            if (m_cancel != nullptr && !Cancelled()) {
                m_cancel->Settle();
            }
            if (Cancelled()) {
                waitedMicroseconds = 0;
                return false;
            }
        }
        const auto next = std::find_if(reads.begin(), reads.end(), [](const ReadEvent& event) {
            return event.kind != ReadEvent::kEmpty;
        });
        const auto emptyAhead = static_cast<uint32_t>(next - reads.begin());
        if (emptyAhead == 0 && next != reads.end() && next->kind == ReadEvent::kAfterStop) {
            // The program was stopped for longer than the wait: the input
            // is there when it looks again, and all the time has passed.
            quietUs += limitMicroseconds;
            nowUs += limitMicroseconds;
            waitedMicroseconds = limitMicroseconds;
            return true;
        }
        uint32_t waited = limitMicroseconds;
        const bool input = next != reads.end() && emptyAhead * kQuietPerEmptyUs < limitMicroseconds;
        if (input) {
            waited = emptyAhead * kQuietPerEmptyUs;
        }
        const uint32_t passed =
            std::min(emptyAhead, (waited + kQuietPerEmptyUs - 1) / kQuietPerEmptyUs);
        reads.erase(reads.begin(), reads.begin() + passed);
        m_frontArrived = input;
        quietUs += waited;
        nowUs += waited;
        Cost();
        waitedMicroseconds = waited;
        return input;
    }

    void PreferLowLatency(bool on) override {
        calls.push_back(on ? "low latency on" : "low latency off");
    }
    void Sleep(uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        nowUs += uint64_t{milliseconds} * 1000;
    }
    bool MeaningOf(uint32_t error, std::string& meaning) const override {
        const auto found = meanings.find(error);
        if (found == meanings.end()) {
            return false;
        }
        meaning = found->second;
        return true;
    }
    bool DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) override {
        const auto found = systemTexts.find(error);
        if (found == systemTexts.end()) {
            failure = describeFailure;
            return false;
        }
        text = CString(found->second);
        return true;
    }

private:
    bool Succeeds(Step step) {
        const auto found = failures.find(step);
        if (found == failures.end()) {
            return true;
        }
        m_lastError = found->second;
        return false;
    }

    void Cost() { nowUs += callCostUs; }

    uint32_t m_lastError = 0;
    bool m_frontArrived = false;
    CFakeClock m_clock{nowUs};
};

}  // namespace vorn::test
