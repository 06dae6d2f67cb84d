// SPDX-License-Identifier: MIT
#include <windows.h>

#include "cancel.h"
#include "deadline.h"

namespace vorn {

// A manual-reset event, which a wait takes into its set of handles.
CCancel::CCancel() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A failed creation is stored as -1, which the methods below check before using the handle.
    m_handle = event != nullptr ? reinterpret_cast<std::intptr_t>(event) : -1;
}

CCancel::~CCancel() {
    if (m_handle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

void CCancel::Wake() noexcept {
    if (m_handle != -1) {
        ::SetEvent(reinterpret_cast<HANDLE>(m_handle));
    }
}

// The event stays set until this reset, and until then a wait on it returns at once.
void CCancel::Drain() const noexcept {
    if (m_handle != -1) {
        ::ResetEvent(reinterpret_cast<HANDLE>(m_handle));
    }
}

void SleepUnlessCancelled(uint32_t milliseconds, const CCancel* cancel) {
    // With no event to wait on, the pause runs its full length.
    if (cancel == nullptr || cancel->WaitHandle() == -1) {
        ::Sleep(milliseconds);
        return;
    }
    const CDeadline deadline = CDeadline::FromMilliseconds(milliseconds);
    for (uint64_t leftUs = deadline.LeftUs(); leftUs > 0 && !cancel->Raised();
         leftUs = deadline.LeftUs()) {
        // Rounds up, so 1500 us waits 2 ms and a last 300 us waits 1 ms instead of spinning on 0.
        // The cap stays below INFINITE, which would never time out.
        const DWORD sliceMs =
            static_cast<DWORD>(std::min<uint64_t>((leftUs + 999) / 1000, INFINITE - 1));
        if (::WaitForSingleObject(reinterpret_cast<HANDLE>(cancel->WaitHandle()), sliceMs) ==
            WAIT_OBJECT_0) {
            // A wake alone does not end the pause: the loop asks Raised() again and otherwise
            // waits out the time left.
            cancel->Settle();
        }
    }
}

}  // namespace vorn
