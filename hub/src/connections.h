// SPDX-License-Identifier: MIT
// The connections of one face, at most so many: when a new one comes to a
// full face, the one idle the longest makes room for it; where none is
// idle, the new one is turned away. On the event loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

namespace vorn::hub {

class CConnection {
public:
    virtual ~CConnection() = default;
    // Whether it is in the middle of something (a request, an ask).
    virtual bool Busy() const = 0;
    // Ends it at once; it then no longer counts.
    void Close() {
        if (!m_closed) {
            m_closed = true;
            OnClose();
        }
    }
    bool Closed() const { return m_closed; }
    void Touch() { m_lastActive = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::time_point LastActive() const { return m_lastActive; }

protected:
    virtual void OnClose() = 0;

private:
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_lastActive = std::chrono::steady_clock::now();
};

class CConnections {
public:
    explicit CConnections(size_t most) : m_most(most) {}

    // Makes room for one more; false when every place is busy.
    bool MakeRoom() {
        Prune();
        if (m_live.size() < m_most) {
            return true;
        }
        std::shared_ptr<CConnection> oldest;
        for (const std::weak_ptr<CConnection>& one : m_live) {
            std::shared_ptr<CConnection> live = one.lock();
            if (live && !live->Busy() && (!oldest || live->LastActive() < oldest->LastActive())) {
                oldest = live;
            }
        }
        if (!oldest) {
            return false;
        }
        oldest->Close();
        Prune();
        return m_live.size() < m_most;
    }
    void Add(const std::shared_ptr<CConnection>& connection) { m_live.push_back(connection); }
    void CloseAll() {
        std::list<std::weak_ptr<CConnection>> all;
        all.swap(m_live);
        for (const std::weak_ptr<CConnection>& one : all) {
            if (std::shared_ptr<CConnection> live = one.lock()) {
                live->Close();
            }
        }
    }
    size_t Count() {
        Prune();
        return m_live.size();
    }
    size_t Most() const { return m_most; }

private:
    void Prune() {
        m_live.remove_if([](const std::weak_ptr<CConnection>& one) {
            const std::shared_ptr<CConnection> live = one.lock();
            return !live || live->Closed();
        });
    }

    const size_t m_most;
    std::list<std::weak_ptr<CConnection>> m_live;
};

}  // namespace vorn::hub
