// SPDX-License-Identifier: MIT
// How the emulator's TCP listener treats clients, on every platform: one
// client at a time, as a serial line has one program at its end; another
// that comes meanwhile is let in and closed at once, so that it is told
// rather than left waiting, unless the one that has the line has sent
// nothing for a while (it then gives the line up to the newcomer); and a
// listener that could not admit a client for want of descriptors or memory
// is left alone a while rather than asked again at once, which would spin.
#pragma once

#include <cstdint>

namespace vorn::sim {

class CAdmission {
public:
    static constexpr int kBacklog = 4;
    static constexpr long long kRestMs = 100;

    // Whether the listener is to be looked at, at `nowMs` on a monotonic clock.
    bool Admitting(long long nowMs) const { return nowMs >= m_againAtMs; }
    // How long it rests yet: 0 when it admits now.
    long long RestLeftMs(long long nowMs) const {
        return Admitting(nowMs) ? 0 : m_againAtMs - nowMs;
    }
    // An accept that failed; one for want of descriptors, buffers or memory
    // makes the listener rest.
    void AcceptFailed(long long nowMs, bool forWantOfResources) {
        if (forWantOfResources) {
            m_againAtMs = nowMs + kRestMs;
        }
    }
    // How long a client may send nothing before a newcomer takes its line;
    // 0 for never.
    void SetIdleLimit(long long ms) { m_idleLimitMs = ms; }
    // The client that has the line sent something at `nowMs`.
    void Heard(long long nowMs) { m_heardAtMs = nowMs; }
    // A client has come at `nowMs`: true when it takes the line (and is
    // counted; one that held it, idle, is to be let go first), false when
    // the line is taken and it is to be closed at once.
    bool TakesTheLine(bool lineTaken, long long nowMs) {
        if (lineTaken && !Idle(nowMs)) {
            return false;
        }
        ++m_clients;
        m_heardAtMs = nowMs;
        return true;
    }
    bool Idle(long long nowMs) const {
        return m_idleLimitMs > 0 && nowMs - m_heardAtMs >= m_idleLimitMs;
    }
    // How many clients have had the line.
    unsigned long Clients() const { return m_clients; }

private:
    long long m_againAtMs = 0;
    unsigned long m_clients = 0;
    long long m_idleLimitMs = 0;
    long long m_heardAtMs = 0;
};

// Whether an IPv4 address (in host byte order) or an IPv6 one (its 16
// bytes) is a loopback address, which other computers cannot reach.
bool IsLoopbackV4(uint32_t address);
bool IsLoopbackV6(const uint8_t* address);

}  // namespace vorn::sim
