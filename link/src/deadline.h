// SPDX-License-Identifier: MIT
// Time bounds: a monotonic clock in microseconds, and a deadline on it.
// Every bound of the link is a deadline measured on a clock, never a count
// of loops or pauses, whatever the calls in between cost.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace vorn {

// The system's monotonic clock in microseconds, read as cheaply as the
// platform allows (each platform's system file).
uint64_t MonotonicMicroseconds();

class CClock {
public:
    virtual ~CClock() = default;
    // Microseconds since some fixed moment; never goes back.
    virtual uint64_t NowUs() const = 0;
};

// The system's monotonic clock.
class CSteadyClock final : public CClock {
public:
    uint64_t NowUs() const override { return MonotonicMicroseconds(); }
    static const CSteadyClock& Instance() {
        static const CSteadyClock clock;
        return clock;
    }
};

// The clock a deadline measures on when none is named: the system's,
// unless a test has put one of its own here.
inline const CClock*& DefaultClock() {
    static const CClock* clock = &CSteadyClock::Instance();
    return clock;
}

class CDeadline {
public:
    // `inUs` from now; a bound too large to add stands for "never".
    CDeadline(const CClock& clock, uint64_t inUs)
        : m_clock(&clock), m_atUs(SaturatingSum(clock.NowUs(), inUs)) {}
    // A deadline on the default clock.
    explicit CDeadline(uint64_t inUs) : CDeadline(*DefaultClock(), inUs) {}
    static CDeadline FromMilliseconds(uint64_t ms) {
        return CDeadline(ms > kNever / 1000 ? kNever : ms * 1000);
    }
    // At a moment of the clock's own.
    static CDeadline At(const CClock& clock, uint64_t atUs) {
        CDeadline deadline(clock, 0);
        deadline.m_atUs = atUs;
        return deadline;
    }

    uint64_t LeftUs() const {
        const uint64_t now = m_clock->NowUs();
        return now >= m_atUs ? 0 : m_atUs - now;
    }
    // What is left, cut to `most`: one slice of a wait that takes a
    // narrower type than the deadline.
    uint64_t LeftUs(uint64_t most) const { return std::min(LeftUs(), most); }
    bool Passed() const { return LeftUs() == 0; }
    uint64_t AtUs() const { return m_atUs; }
    // The later of the two, on this deadline's clock.
    CDeadline Extended(uint64_t atLeastUs) const {
        return At(*m_clock, std::max(m_atUs, atLeastUs));
    }

    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

private:
    static uint64_t SaturatingSum(uint64_t a, uint64_t b) {
        return b > kNever - a ? kNever : a + b;
    }

    const CClock* m_clock;
    uint64_t m_atUs;
};

}  // namespace vorn
