// SPDX-License-Identifier: MIT
// A device on a line with a clock of its own: every frame written to it is
// answered by the bytes its rule gives, each piece arriving a set time after
// the frame. Waits move the clock on to the next arrival or to their limit;
// nothing is slept. Several ports may stand on one line, one after another,
// as programs that open the same device in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_transport.h"
#include "transport.h"

namespace vorn::test {

// A piece of an answer and when it arrives, after its command was written.
struct Arrival {
    uint64_t afterUs;
    std::string bytes;
};

class CTimedLine {
public:
    // What the device sends for a command's text.
    std::function<std::vector<Arrival>(const std::string& command)> rule;
    uint64_t nowUs = 1000000;
    std::vector<std::string> commands;                     // as the device got them
    std::vector<std::pair<uint64_t, std::string>> writes;  // when each command went out

    class CLineClock final : public CClock {
    public:
        explicit CLineClock(const uint64_t& now) : m_now(now) {}
        uint64_t NowUs() const override { return m_now; }

    private:
        const uint64_t& m_now;
    };
    const CClock& Clock() const { return m_clock; }

    void Written(const uint8_t* data, uint32_t length) {
        // STX, the command, ETX.
        const std::string command(reinterpret_cast<const char*>(data) + 1, length - 2);
        commands.push_back(command);
        writes.emplace_back(nowUs, command);
        if (rule) {
            for (const Arrival& piece : rule(command)) {
                m_coming.emplace(nowUs + piece.afterUs, piece.bytes);
            }
        }
    }
    // What has arrived by now, taken off the line.
    std::string& Arrived() {
        while (!m_coming.empty() && m_coming.begin()->first <= nowUs) {
            m_arrived += m_coming.begin()->second;
            m_coming.erase(m_coming.begin());
        }
        return m_arrived;
    }
    // When the next piece arrives; UINT64_MAX for none.
    uint64_t NextArrivalUs() const {
        return m_coming.empty() ? UINT64_MAX : m_coming.begin()->first;
    }

private:
    std::multimap<uint64_t, std::string> m_coming;
    std::string m_arrived;
    CLineClock m_clock{nowUs};
};

class CTimedDevicePort final : public CTransport {
public:
    explicit CTimedDevicePort(std::shared_ptr<CTimedLine> line) : m_line(std::move(line)) {}

    uint64_t callCostUs = 20;      // what each call on the port takes
    std::function<void()> onWait;  // runs as each wait for input begins

    CString DevicePath(const CString& portName) const override {
        return CString(L"\\\\.\\") + portName;
    }
    OpenOutcome Open(const CString&, const LineSettings&) override {
        m_open = true;
        return {};
    }
    bool IsOpen() const override { return m_open; }
    bool Close(uint32_t& systemError) override {
        systemError = 0;
        m_open = false;
        return true;
    }
    uint32_t Purge() override {
        Cost();
        std::string& arrived = m_line->Arrived();
        const auto dropped = static_cast<uint32_t>(arrived.size());
        arrived.clear();
        return dropped;
    }
    bool BytesWaiting(uint32_t& count) override {
        Cost();
        count = static_cast<uint32_t>(m_line->Arrived().size());
        return true;
    }
    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t) override {
        Cost();
        m_line->Written(data, length);
        return {IoOutcome::kDone, length, 0};
    }
    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t) override {
        Cost();
        std::string& arrived = m_line->Arrived();
        const auto count = static_cast<uint32_t>(std::min<size_t>(length, arrived.size()));
        arrived.copy(reinterpret_cast<char*>(buffer), count);
        arrived.erase(0, count);
        return {IoOutcome::kDone, count, 0};
    }
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        waitedMicroseconds = 0;
        if (onWait) {
            onWait();
        }
        if (Cancelled()) {
            return false;
        }
        if (!m_line->Arrived().empty()) {
            return true;
        }
        const uint64_t next = m_line->NextArrivalUs();
        const uint64_t start = m_line->nowUs;
        const bool input = next <= start + limitMicroseconds;
        m_line->nowUs = input ? next : start + limitMicroseconds;
        waitedMicroseconds = static_cast<uint32_t>(m_line->nowUs - start);
        return input;
    }
    uint32_t TailWindowMicroseconds() override { return 2000; }
    void Sleep(uint32_t milliseconds) override {
        if (!Cancelled()) {
            m_line->nowUs += uint64_t{milliseconds} * 1000;
        }
    }
    const CClock& Clock() const override { return m_line->Clock(); }

private:
    void Cost() { m_line->nowUs += callCostUs; }

    std::shared_ptr<CTimedLine> m_line;
    bool m_open = false;
};

}  // namespace vorn::test
