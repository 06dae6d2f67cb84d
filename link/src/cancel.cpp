// SPDX-License-Identifier: MIT
// The cancel's flags, the same on every platform; the handle's wake and its
// taking back are the platform's (posix/, win32/).
#include "cancel.h"

namespace vorn {

void CCancel::Raise() noexcept {
    m_raised.store(true, std::memory_order_release);
    m_woken.store(true, std::memory_order_release);
    Wake();
}

void CCancel::Poke() noexcept {
    m_poked.store(true, std::memory_order_release);
    m_woken.store(true, std::memory_order_release);
    Wake();
}

void CCancel::Clear() noexcept {
    m_raised.store(false, std::memory_order_release);
    m_poked.store(false, std::memory_order_release);
    if (m_woken.exchange(false, std::memory_order_acq_rel)) {
        Drain();
    }
}

void CCancel::Settle() const noexcept {
    if (!Raised()) {
        m_woken.store(false, std::memory_order_release);
        Drain();
    }
    // After the drain: a poke that comes meanwhile wakes the next wait.
    if (m_poked.exchange(false, std::memory_order_acq_rel) && m_pokeHandler != nullptr) {
        m_pokeHandler(m_pokeContext);
    }
}

}  // namespace vorn
