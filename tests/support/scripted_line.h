// SPDX-License-Identifier: MIT
// The emulator's line as a script: bytes arrive, room to write appears,
// clients come and go, a stop is asked for; what is written is kept.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "transport.h"

namespace vorn::sim::test {

// One thing that happens on the line, in order: bytes arrive, the line
// takes `room` more bytes of output, or the emulator is asked to stop.
struct LineStep {
    enum Kind { kBytes, kRoom, kStop, kNewClient, kReadFails } kind;
    std::string bytes;
    size_t room = 0;
};

inline LineStep Bytes(const std::string& bytes) {
    return {LineStep::kBytes, bytes};
}
inline LineStep Stop() {
    return {LineStep::kStop, ""};
}
inline LineStep Room(size_t room) {
    return {LineStep::kRoom, "", room};
}
// The line fails at the next read.
inline LineStep ReadFails() {
    return {LineStep::kReadFails, ""};
}
// The client leaves and another takes the line.
inline LineStep NewClient() {
    return {LineStep::kNewClient, ""};
}

class CScriptedLine final : public CTransport {
public:
    std::deque<LineStep> script;
    size_t room = 1 << 20;  // what the line takes before it is full
    std::string sent;
    std::vector<long> pauses;
    bool hungUp = false;
    bool inputHeld = false;
    size_t stopInPause = 0;  // the pause (counted from 1) a stop is asked in; 0: none
    unsigned long client = 0;
    unsigned long Client() const override { return client; }

    bool Start(const Options&, std::string&, std::string&) override { return true; }

    Event Wait(long, bool wantWrite) override {
        if (m_stoppedInPause) {
            return Event::kStop;
        }
        while (!script.empty()) {
            const LineStep step = script.front();
            if (step.kind == LineStep::kStop) {
                m_stop = "the test's request";
                return Event::kStop;
            }
            if (step.kind == LineStep::kBytes || step.kind == LineStep::kReadFails) {
                return Event::kReadable;
            }
            script.pop_front();
            if (step.kind == LineStep::kNewClient) {
                ++client;
                continue;
            }
            room += step.room;
            if (wantWrite) {
                return Event::kWritable;
            }
        }
        m_stop = "the end of the script";
        return Event::kStop;
    }
    void HoldInput(bool held) override { inputHeld = held; }
    long Read(char* buffer, size_t size) override {
        if (script.front().kind == LineStep::kReadFails) {
            script.pop_front();
            return -1;
        }
        const std::string bytes = script.front().bytes.substr(0, size);
        script.pop_front();
        bytes.copy(buffer, bytes.size());
        return static_cast<long>(bytes.size());
    }
    long Write(const char* data, size_t size) override {
        const size_t taken = std::min(size, room);
        sent.append(data, taken);
        room -= taken;
        return static_cast<long>(taken);
    }
    bool Pause(long milliseconds) override {
        pauses.push_back(milliseconds);
        if (pauses.size() == stopInPause) {
            m_stop = "the test's request";
            m_stoppedInPause = true;
            return false;
        }
        return true;
    }
    void HangUp() override { hungUp = true; }
    std::string StopReason() const override { return m_stop; }
    std::string LastError() const override { return "broken"; }

private:
    std::string m_stop;
    bool m_stoppedInPause = false;
};

}  // namespace vorn::sim::test
