// SPDX-License-Identifier: MIT
// How long GetResponse goes on polling for an answer: the controller's fixed
// schedule, or the fast mode's budget of quiet time. Both see the same polls;
// only the waiting between them differs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "transport.h"

namespace vorn {

class CReceiveSchedule {
public:
    virtual ~CReceiveSchedule() = default;
    // Before the first poll.
    virtual void Begin() = 0;
    // After a poll that brought bytes.
    virtual void Arrived() {}
    // After a poll that brought nothing: waits before the next one. False
    // when the answer's time has run out.
    virtual bool AfterEmptyPoll() = 0;
};

// A pause before the first poll and after each empty one, `polls` empty
// polls at most over the whole answer.
class CFixedSchedule final : public CReceiveSchedule {
public:
    CFixedSchedule(CTransport& port, uint32_t pauseMs, int polls)
        : m_port(port), m_pauseMs(pauseMs), m_pollsLeft(polls) {}

    void Begin() override { m_port.Sleep(m_pauseMs); }
    bool AfterEmptyPoll() override {
        --m_pollsLeft;
        m_port.Sleep(m_pauseMs);
        return m_pollsLeft > 0;
    }

private:
    CTransport& m_port;
    uint32_t m_pauseMs;
    int m_pollsLeft;
};

// Waits for the port to signal input and polls again at once; gives up when
// the time spent waiting with nothing arriving adds up to the budget.
class CQuietBudget final : public CReceiveSchedule {
public:
    CQuietBudget(CTransport& port, uint32_t budgetMs, uint32_t pauseMs)
        : m_port(port), m_quietLeftUs(uint64_t{budgetMs} * 1000), m_pauseMs(pauseMs) {}

    // The answer is not there the moment the command has gone: the first
    // poll waits for it rather than find nothing.
    void Begin() override { AfterEmptyPoll(); }
    void Arrived() override { m_wokeForInput = false; }
    bool AfterEmptyPoll() override {
        uint32_t quietUs = 0;
        if (m_wokeForInput) {
            // Woken for input that the read then did not find: pause as the
            // fixed schedule does, so that a port that keeps signalling
            // never makes the polls spin.
            const uint32_t pauseMs =
                static_cast<uint32_t>(std::min<uint64_t>(m_pauseMs, (m_quietLeftUs + 999) / 1000));
            m_port.Sleep(pauseMs);
            quietUs = pauseMs * 1000;
            m_wokeForInput = false;
        } else {
            // One wait takes at most what its 32 bits hold; a longer budget
            // is spent over several.
            m_wokeForInput = m_port.WaitForInput(
                static_cast<uint32_t>(std::min<uint64_t>(m_quietLeftUs, UINT32_MAX)), quietUs);
        }
        m_quietLeftUs -= std::min<uint64_t>(quietUs, m_quietLeftUs);
        // Input reported is read before the budget may end: a program that
        // was stopped while its answer came in finds it waiting.
        return m_quietLeftUs > 0 || m_wokeForInput;
    }

private:
    CTransport& m_port;
    uint64_t m_quietLeftUs;
    uint32_t m_pauseMs;
    bool m_wokeForInput = false;
};

}  // namespace vorn
