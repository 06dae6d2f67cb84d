// SPDX-License-Identifier: MIT
// A controller's asks waiting their turn: each asker's in its own order, the
// askers in turn, so that none is starved however fast another asks, and at
// most so many in all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::hub {

using AskerId = uint64_t;

// What became of an ask: the link's code (0 for an answer), the answer's
// bytes, or the link's message.
struct Answer {
    int32_t code = 0;
    std::string bytes;
    std::string message;
};

// What became of an ask of one command or more: an answer for each that
// was sent, in order, up to the first that failed; where none was sent,
// the one failure that kept them.
struct Outcome {
    std::vector<Answer> answers;
    // The commands answered: all of them where it succeeded.
    size_t Done() const;
    const Answer& Last() const { return answers.back(); }
};

// The most commands one ask may run as one unit.
constexpr size_t kMostCommandsInOneAsk = 16;

struct Ask {
    AskerId asker = 0;
    // Sent as one unit: nothing of another asker's comes between them, and
    // the first that fails ends it.
    std::vector<std::string> commands;
    std::string action;  // the action's name; "" for commands asked as they are
    std::string face;    // "raw", "http", "mqtt"
    std::string by;      // who asked: a token's name, else the face's peer
    // How long the fast mode waits for this ask's answer; 0 for the controller's own.
    uint32_t timeoutMs = 0;
    // Called once, on the controller's own thread, with what became of it.
    std::function<void(const Outcome&)> reply;
    // Set by Submit, for the ask's time.
    std::chrono::steady_clock::time_point submitted{};
    // Set by the asker's side when it has gone: its asks not yet sent are
    // dropped, and an answer to one under way goes nowhere.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

class CAskQueue {
public:
    explicit CAskQueue(size_t capacity) : m_capacity(capacity) {}

    // False when the queue is full or closed, or when the asker holds its
    // share already (half the places, so that one burst never keeps the
    // others out): the ask is not taken, and the caller still has it whole.
    bool Push(Ask&& ask);
    // The next ask in turn, waiting up to `wait` for one; nothing when the
    // time ran out or the queue is closed and empty. Asks whose askers have
    // gone are dropped on the way, unanswered.
    std::optional<Ask> Pop(std::chrono::milliseconds wait);
    // Takes no more; Pop gives what is left, then nothing.
    void Close();
    // Every ask still waiting, taken out (to be answered that they were not sent).
    std::deque<Ask> TakeAll();
    size_t Depth() const;
    size_t Capacity() const { return m_capacity; }
    // The most places one asker may hold.
    size_t Share() const;

private:
    std::optional<Ask> TakeNext();

    const size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::map<AskerId, std::deque<Ask>> m_waiting;
    std::deque<AskerId> m_turns;  // askers with asks waiting, the next first
    size_t m_count = 0;
    bool m_closed = false;
};

}  // namespace vorn::hub
