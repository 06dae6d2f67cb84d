// SPDX-License-Identifier: MIT
// One controller and its one owner: a thread that holds the link, sends
// the asks of every face one at a time, in turn, and reopens the port with
// back-off when it is gone. A face never touches the port; the owner never
// knows which face asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ask_queue.h"
#include "record_entry.h"

class CVORNSerio;

namespace vorn::hub {

struct ControllerSettings {
    std::string name;
    std::string port;        // what the link opens
    bool fixed = false;      // the controller's fixed schedule, else the fast mode
    uint32_t timeoutMs = 0;  // of the fast mode; 0 for the link's own
    uint32_t tailWaitMs = 0;
    size_t queueCapacity = 64;
};

// The light as the hub last set it: by an answered "LC A 1" or "LC A 0",
// whichever face sent it. Unknown until then, and again once the
// controller was offline (it may have been switched off meanwhile).
enum class Light { kUnknown, kOff, kOn };
const char* LightName(Light light);
// What `command` sets the light to; kUnknown for a command that leaves it.
Light LightSetBy(const std::string& command);

// What the pages show of a controller.
struct ControllerView {
    bool online = false;
    std::chrono::system_clock::time_point since{};  // of its state
    std::string reason;                             // why it is offline
    Light light = Light::kUnknown;
    std::string lightBy;
    std::chrono::system_clock::time_point lightAt{};
    struct LastAction {
        std::string name;
        std::string by;
        std::chrono::system_clock::time_point at{};
        int32_t code = 0;
        size_t done = 0;
    };
    std::optional<LastAction> lastAction;
};

class CController {
public:
    explicit CController(ControllerSettings settings);
    ~CController();
    CController(const CController&) = delete;
    CController& operator=(const CController&) = delete;

    // Told on the owner's thread each time the controller goes online or
    // offline; it must not block. Watchers are added before Start.
    using StateWatcher = std::function<void(const CController& controller, bool online)>;
    void AddStateWatcher(StateWatcher watcher);
    // Told on the owner's thread (or the asker's, for an ask refused at
    // once) of every ask once it is answered; it must not block.
    using DoneWatcher = std::function<void(const RecordEntry& entry)>;
    void AddDoneWatcher(DoneWatcher watcher);

    void Start();
    // Ends the owner: the ask under way is cancelled, those waiting are
    // answered that they were not sent.
    void Stop();

    // Queues an ask; every ask is answered once, with an answer for each
    // command sent. A full queue answers at
    // once with -1017; a controller that is offline answers at once, with
    // the failure that keeps it so (-1001); asks that come before its port
    // was first tried wait for that. The answer may come before Submit
    // returns, on the caller's thread.
    void Submit(Ask ask);

    const ControllerSettings& Settings() const { return m_settings; }
    bool Online() const { return m_online.load(); }
    // Offline after its port was tried: asks fail at once.
    bool Offline() const { return m_tried.load() && !m_online.load(); }
    bool Stopping() const { return m_stopping.load(); }
    size_t Depth() const { return m_queue.Depth(); }
    uint64_t Asks() const { return m_asks.load(); }
    std::map<int32_t, uint64_t> Errors() const;
    ControllerView View() const;
    // How long asks took, from Submit to their answer, whichever face asked.
    struct Timings {
        static constexpr double kBounds[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
        uint64_t buckets[std::size(kBounds) + 1] = {};  // each bound's own, not cumulative
        double sum = 0;
        uint64_t count = 0;
    };
    Timings AskTimes() const;

    // How long the owner waits before it tries the port again: a second at
    // first, twice as long after each failure, 30 s at most.
    static std::chrono::milliseconds BackOff(int failures);

private:
    void Run();
    Answer Send(CVORNSerio& link, const std::string& command);
    Outcome SendAll(CVORNSerio& link, const Ask& ask);
    Answer LookAtIdleLine(CVORNSerio& link);
    void GoOffline(CVORNSerio& link, const std::string& why, int& failures,
                   std::chrono::steady_clock::time_point& nextOpen);
    void TellOpenFailed(const std::string& why, int failures, std::chrono::milliseconds wait);
    void SetOnline(bool online);
    // Counts and times what became of an ask, and tells its asker where it has not gone.
    void Finish(const Ask& ask, const Outcome& outcome, bool record = true);
    void FinishUnsent(const Ask& ask, Answer why);
    // Answers that the controller is offline, with what keeps it so.
    void AnswerOffline(const Ask& ask);
    void AnswerWaitingAsNotSent(int32_t code, const std::string& why);

    const ControllerSettings m_settings;
    CAskQueue m_queue;
    std::thread m_owner;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_online{false};
    std::atomic<bool> m_tried{false};  // the port has been tried once: asks before wait for it
    std::atomic<uint64_t> m_asks{0};
    mutable std::mutex m_mutex;
    std::map<int32_t, uint64_t> m_errors;
    Timings m_times;
    std::string m_offlineMessage;
    std::vector<StateWatcher> m_watchers;
    std::vector<DoneWatcher> m_doneWatchers;
    ControllerView m_view;  // under m_mutex
    CVORNSerio* m_link = nullptr;  // the owner's, for Stop's cancel
};

}  // namespace vorn::hub
