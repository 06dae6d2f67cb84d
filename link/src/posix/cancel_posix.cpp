// SPDX-License-Identifier: MIT
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "cancel.h"
#include "deadline.h"

namespace vorn {

// An eventfd: one descriptor that a write makes readable, and a write is
// safe in a signal handler.
CCancel::CCancel() : m_handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CCancel::~CCancel() {
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
    }
}

void CCancel::Wake() noexcept {
    const int saved = errno;  // a signal handler leaves errno as it found it
    if (m_handle >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(m_handle), &one, sizeof one);
    }
    errno = saved;
}

void CCancel::Drain() const noexcept {
    if (m_handle >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(m_handle), &count, sizeof count);
    }
}

void SleepUnlessCancelled(uint32_t milliseconds, const CCancel* cancel) {
    const CDeadline deadline = CDeadline::FromMilliseconds(milliseconds);
    for (uint64_t leftUs = deadline.LeftUs(); leftUs > 0; leftUs = deadline.LeftUs()) {
        if (cancel != nullptr && cancel->Raised()) {
            return;
        }
        pollfd entry{cancel != nullptr ? static_cast<int>(cancel->WaitHandle()) : -1, POLLIN, 0};
        const timespec timeout{static_cast<time_t>(leftUs / 1000000),
                               static_cast<long>(leftUs % 1000000) * 1000};
        if (::ppoll(&entry, 1, &timeout, nullptr) > 0 && cancel != nullptr) {
            cancel->Settle();
        }
    }
}

}  // namespace vorn
