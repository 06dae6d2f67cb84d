// SPDX-License-Identifier: MIT
// What ends a link's wait from outside: another thread, or on POSIX a
// signal handler, raises it, and every wait of the link's ports wakes on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn {

class CCancel {
public:
    CCancel();
    ~CCancel();
    CCancel(const CCancel&) = delete;
    CCancel& operator=(const CCancel&) = delete;

    // Safe from any thread, and on POSIX from a signal handler: it only
    // stores a flag and writes to a descriptor.
    void Raise() noexcept;
    // Before a call of the link's own begins: a cancel that came while
    // nothing was under way ends nothing later.
    void Clear() noexcept;
    bool Raised() const noexcept { return m_raised.load(std::memory_order_acquire); }

    // Safe from any thread, and on POSIX from a signal handler: wakes the
    // wait under way (or the next one of the call) without ending it. The
    // waiting thread runs the poke handler, then waits on to its deadline.
    void Poke() noexcept;
    using PokeHandler = void (*)(void* context);
    // Set before the link's calls begin, never during one.
    void SetPokeHandler(PokeHandler handler, void* context) noexcept {
        m_pokeHandler = handler;
        m_pokeContext = context;
    }

    // What a wait watches beside its own handle: a descriptor that turns
    // readable (POSIX) or an event that is set (Win32); -1 where none could
    // be made, and then only the flag tells.
    std::intptr_t WaitHandle() const noexcept { return m_handle; }
    // For a wait that woke for the handle while the flag was down (a poke,
    // or a Clear that met a Raise half-way): takes the wake back, so that
    // the next wait does not wake for it again, and runs the poke handler
    // for a poke.
    void Settle() const noexcept;

private:
    // Makes the handle wake its waits: safe in a signal handler (platform).
    void Wake() noexcept;
    // Takes the handle's wake back (platform); only where a Raise gave one,
    // so that a call of the link's costs no system call for it.
    void Drain() const noexcept;

    std::atomic<bool> m_raised{false};
    mutable std::atomic<bool> m_woken{false};  // the handle may be set
    mutable std::atomic<bool> m_poked{false};
    PokeHandler m_pokeHandler = nullptr;
    void* m_pokeContext = nullptr;
    std::intptr_t m_handle = -1;
};

// Pauses for `milliseconds`, or until `cancel` (which may be null) is raised.
void SleepUnlessCancelled(uint32_t milliseconds, const CCancel* cancel);

}  // namespace vorn
