// SPDX-License-Identifier: MIT
#include <windows.h>

#include "deadline.h"
#include "system.h"

namespace vorn {

bool DescribeError(uint32_t error, CString& text, uint32_t& failure) {
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
    // argument, hence the cast of a pointer's address. The buffer must go back through LocalFree.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                         error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        // FormatMessage's own error, not the one being described; text is left as it was.
        failure = ::GetLastError();
        return false;
    }
    text = CString(buffer);
    ::LocalFree(buffer);
    return true;
}

// The counter's frequency is fixed at boot: it is asked once, not at each
// reading as the C library's clock does.
uint64_t MonotonicMicroseconds() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER hertz{};
        ::QueryPerformanceFrequency(&hertz);
        return static_cast<uint64_t>(hertz.QuadPart > 0 ? hertz.QuadPart : 1);
    }();
    LARGE_INTEGER count{};
    ::QueryPerformanceCounter(&count);
    const uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void SleepMilliseconds(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

}  // namespace vorn
