// SPDX-License-Identifier: MIT
// What became of requests lately, by their key (an MQTT request's response
// topic and correlation data), so that one sent again is answered from the
// first one's outcome instead of being run twice: switching a light twice
// is not harmless.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ask_queue.h"

namespace vorn::hub {

class CRequestMemory {
public:
    using Clock = std::chrono::steady_clock;
    // Keeps each request for `window` after it came, in at most `mostBytes`
    // of keys and answers: beyond, the oldest is forgotten first.
    CRequestMemory(Clock::duration window, size_t mostBytes)
        : m_window(window), m_mostBytes(mostBytes) {}

    // What one entry costs beside its key (twice: the map's and the
    // order's) and its answers' bytes.
    static constexpr size_t kEntryOverhead = 160;

    enum class Seen { kNew, kUnderWay, kAnswered };
    // Whether `key` came before within the window; kAnswered puts the first
    // one's outcome in `outcome`. A new key is remembered as under way.
    Seen Take(const std::string& key, Clock::time_point now, Outcome& outcome);
    // The outcome of the request `key`, for those that come again.
    void Answered(const std::string& key, const Outcome& outcome);
    // Forgets `key`, whose request was not run after all.
    void Forget(const std::string& key);
    size_t Size() const;
    size_t Bytes() const;

private:
    struct Entry {
        Clock::time_point came;
        std::optional<Outcome> outcome;
        size_t bytes = 0;
    };
    void ForgetOld(Clock::time_point now);
    void Erase(std::unordered_map<std::string, Entry>::iterator entry);

    const Clock::duration m_window;
    const size_t m_mostBytes;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    std::deque<std::pair<Clock::time_point, std::string>> m_order;  // oldest first
    size_t m_bytes = 0;  // of the entries, and of the order's keys
};

}  // namespace vorn::hub
