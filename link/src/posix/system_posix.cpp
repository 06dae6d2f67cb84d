// SPDX-License-Identifier: MIT
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "deadline.h"
#include "system.h"

namespace vorn {

bool DescribeError(uint32_t error, CString& text, uint32_t& failure) {
    // A larger number would turn negative in the cast. The description lookup refuses unknown
    // numbers, for which strerror_r would make up a text.
    if (error > static_cast<uint32_t>(INT32_MAX) ||
        ::strerrordesc_np(static_cast<int>(error)) == nullptr) {
        failure = EINVAL;
        return false;
    }
    // strerror_r gives the description in the language of the locale.
    char buffer[256];
    // The GNU strerror_r may return a string of its own and leave `buffer` unused, so only the
    // returned pointer counts.
    const char* description = ::strerror_r(static_cast<int>(error), buffer, sizeof buffer);
    text = FromAnsiBytes(description, std::strlen(description));
    return true;
}

uint64_t MonotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SleepMilliseconds(uint32_t milliseconds) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Carries at most one second: 0.7 s plus 500 ms gives 1200000000 ns, stored as one second and
    // 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // The wake-up time is absolute, so sleeping again after a signal adds no delay.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace vorn
