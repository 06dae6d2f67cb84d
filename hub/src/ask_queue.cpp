// SPDX-License-Identifier: MIT
#include "ask_queue.h"

#include <utility>

namespace vorn::hub {

// Counts only the unbroken run of zero codes at the start: codes 0, 0, 5, 0 give 2.
size_t Outcome::Done() const {
    size_t done = 0;
    while (done < answers.size() && answers[done].code == 0) {
        ++done;
    }
    return done;
}

// Rounded up, so a capacity of 5 allows one asker 3, and a capacity of 1 still allows 1.
size_t CAskQueue::Share() const {
    return (m_capacity + 1) / 2;
}

// A refusal comes before the move, so the caller still holds its ask intact.
bool CAskQueue::Push(Ask&& ask) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_count >= m_capacity) {
            return false;
        }
        // Looked up with find, since operator[] would leave an empty entry behind on a refusal.
        const auto held = m_waiting.find(ask.asker);
        if (held != m_waiting.end() && held->second.size() >= Share()) {
            return false;
        }
        std::deque<Ask>& own = m_waiting[ask.asker];
        // An asker stands in m_turns once, and only while it has asks waiting; TakeNext relies on
        // that when it takes front().
        if (own.empty()) {
            m_turns.push_back(ask.asker);
        }
        own.push_back(std::move(ask));
        ++m_count;
    }
    m_ready.notify_one();
    return true;
}

// The caller must hold m_mutex. Asks whose asker is gone are dropped here, and each uses up a
// turn.
std::optional<Ask> CAskQueue::TakeNext() {
    while (!m_turns.empty()) {
        const AskerId asker = m_turns.front();
        m_turns.pop_front();
        std::deque<Ask>& own = m_waiting[asker];
        Ask next = std::move(own.front());
        own.pop_front();
        --m_count;
        if (own.empty()) {
            m_waiting.erase(asker);
        } else {
            m_turns.push_back(asker);  // its next ask after everyone else's
        }
        if (!next.gone->load()) {
            return next;
        }
    }
    return std::nullopt;
}

std::optional<Ask> CAskQueue::Pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // One deadline for the whole call, so early wakeups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (std::optional<Ask> next = TakeNext()) {
            return next;
        }
        if (m_closed || m_ready.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A last look, as an ask may have come in just as the wait ran out. After Close(),
            // waiting asks are still handed out.
            return TakeNext();
        }
    }
}

void CAskQueue::Close() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

// Goes asker by asker rather than in turns, and includes asks whose asker is gone.
std::deque<Ask> CAskQueue::TakeAll() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Ask> all;
    for (const AskerId asker : m_turns) {
        for (Ask& ask : m_waiting[asker]) {
            all.push_back(std::move(ask));
        }
    }
    m_waiting.clear();
    m_turns.clear();
    m_count = 0;
    return all;
}

size_t CAskQueue::Depth() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

}  // namespace vorn::hub
