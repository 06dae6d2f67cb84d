// SPDX-License-Identifier: MIT
#include "request_memory.h"

namespace vorn::hub {
namespace {

// Remembers requests by key, in a map for finding them and a queue of arrivals for forgetting the
// oldest. Take enters a new key as under way, Answered adds its outcome, and Forget removes a
// request that was not run. m_bytes covers both containers, so each removal must give back exactly
// what was added. The public methods take m_mutex; Erase and ForgetOld expect it held.
size_t BytesOf(const Outcome& outcome) {
    size_t bytes = 0;
    for (const Answer& answer : outcome.answers) {
        bytes += answer.bytes.size() + answer.message.size() + sizeof(Answer);
    }
    return bytes;
}

}  // namespace

// Gives back the map's share alone; the queue's copy of the key stays counted until ForgetOld pops
// it.
void CRequestMemory::Erase(std::unordered_map<std::string, Entry>::iterator entry) {
    m_bytes -= entry->second.bytes;
    m_entries.erase(entry);
}

void CRequestMemory::ForgetOld(Clock::time_point now) {
    while (!m_order.empty() && (m_order.front().first + m_window <= now || m_bytes > m_mostBytes)) {
        // A key taken at 1, forgotten and taken again at 5 has two places in the queue. The one
        // from 1 does not match `came`, so popping it leaves the newer entry alone.
        const auto found = m_entries.find(m_order.front().second);
        // A key taken again after it was forgotten has a later entry of its own.
        if (found != m_entries.end() && found->second.came == m_order.front().first) {
            Erase(found);
        }
        m_bytes -= m_order.front().second.size();
        m_order.pop_front();
    }
}

CRequestMemory::Seen CRequestMemory::Take(const std::string& key, Clock::time_point now,
                                          Outcome& outcome) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ForgetOld(now);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        if (!found->second.outcome) {
            return Seen::kUnderWay;
        }
        outcome = *found->second.outcome;
        return Seen::kAnswered;
    }
    // A key of 20 bytes costs 20 + 160 = 180 in its entry and 20 more in the queue, 200 in all.
    const size_t bytes = key.size() + kEntryOverhead;
    m_entries[key] = Entry{now, std::nullopt, bytes};
    m_order.emplace_back(now, key);
    m_bytes += bytes + key.size();
    // Again, now for the bytes just added. A request too big for the whole budget is itself
    // forgotten here, yet still returned as new.
    ForgetOld(now);
    return Seen::kNew;
}

void CRequestMemory::Answered(const std::string& key, const Outcome& outcome) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(key);
    // The first outcome stands, and one for a key forgotten meanwhile is dropped.
    if (found != m_entries.end() && !found->second.outcome) {
        const size_t bytes = BytesOf(outcome);
        found->second.outcome = outcome;
        found->second.bytes += bytes;
        m_bytes += bytes;
        // With the earliest time as now, no entry is past a positive window: this trims by bytes
        // alone.
        ForgetOld(Clock::time_point::min());
    }
}

void CRequestMemory::Forget(const std::string& key) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        Erase(found);
    }
}

size_t CRequestMemory::Size() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

size_t CRequestMemory::Bytes() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

}  // namespace vorn::hub
