// SPDX-License-Identifier: MIT
#include "request_memory.h"

namespace vorn::hub {

void CRequestMemory::ForgetOld(Clock::time_point now) {
    while (!m_order.empty() &&
           (m_order.front().first + m_window <= now || m_order.size() > m_most)) {
        const auto found = m_entries.find(m_order.front().second);
        // A key taken again after it was forgotten has a later entry of its own.
        if (found != m_entries.end() && found->second.came == m_order.front().first) {
            m_entries.erase(found);
        }
        m_order.pop_front();
    }
}

CRequestMemory::Seen CRequestMemory::Take(const std::string& key, Clock::time_point now,
                                          Answer& answer) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ForgetOld(now);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        if (!found->second.answer) {
            return Seen::kUnderWay;
        }
        answer = *found->second.answer;
        return Seen::kAnswered;
    }
    m_entries[key] = Entry{now, std::nullopt};
    m_order.emplace_back(now, key);
    ForgetOld(now);
    return Seen::kNew;
}

void CRequestMemory::Answered(const std::string& key, const Answer& answer) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        found->second.answer = answer;
    }
}

void CRequestMemory::Forget(const std::string& key) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(key);
}

size_t CRequestMemory::Size() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

}  // namespace vorn::hub
