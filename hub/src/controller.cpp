// SPDX-License-Identifier: MIT
#include "controller.h"

#include <algorithm>
#include <utility>

#include "log.h"
#include "vorn/error.h"
#include "vorn/serio.h"

namespace vorn::hub {
namespace {

// A link message of several lines as one line of the log.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, ": ");
    }
    return text;
}

// How long the owner waits for an ask before it looks at its port again.
constexpr std::chrono::milliseconds kIdleLook{200};

std::string Narrow(const CString& text) {
    return ToAnsiBytes(text);
}

// Failures that tell of a line gone rather than of one ask: the port is
// closed and opened again.
bool LineGone(int32_t code) {
    return code == kErrNotOpen || code == kErrReadFailed || code == kErrReadRequestFailed ||
           code == kErrWriteFailed || code == kErrWriteTimeout || code == kErrReadTimeout;
}

}  // namespace

const char* LightName(Light light) {
    switch (light) {
        case Light::kOn:
            return "on";
        case Light::kOff:
            return "off";
        case Light::kUnknown:
            break;
    }
    return "unknown";
}

Light LightSetBy(const std::string& command) {
    if (command == "LC A 1") {
        return Light::kOn;
    }
    if (command == "LC A 0") {
        return Light::kOff;
    }
    return Light::kUnknown;
}

CController::CController(ControllerSettings settings)
    : m_settings(std::move(settings)), m_queue(m_settings.queueCapacity) {
    m_offlineMessage = "++ Error -1001: " + m_settings.name + " has not been opened yet";
    m_view.since = std::chrono::system_clock::now();
}

CController::~CController() {
    Stop();
}

void CController::AddStateWatcher(StateWatcher watcher) {
    m_watchers.push_back(std::move(watcher));
}

void CController::AddDoneWatcher(DoneWatcher watcher) {
    m_doneWatchers.push_back(std::move(watcher));
}

ControllerView CController::View() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ControllerView view = m_view;
    view.online = m_online.load();
    view.reason = view.online || !m_tried.load() ? "" : m_offlineMessage;
    return view;
}

void CController::SetOnline(bool online) {
    if (m_online.exchange(online) != online) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_view.since = std::chrono::system_clock::now();
            if (!online) {
                m_view.light = Light::kUnknown;
                m_view.lightBy.clear();
            }
        }
        for (const StateWatcher& watcher : m_watchers) {
            watcher(*this, online);
        }
    }
}

void CController::Start() {
    m_owner = std::thread([this] { Run(); });
}

void CController::Stop() {
    if (m_stopping.exchange(true)) {
        return;
    }
    m_queue.Close();
    // A cancel ends the call under way; one that comes between two calls is
    // taken back by the next, so it is said again until the owner has gone.
    while (m_owner.joinable() && !m_finished.load()) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_link != nullptr) {
                m_link->Cancel();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_owner.joinable()) {
        m_owner.join();
    }
    AnswerWaitingAsNotSent(kErrCancelled,
                           "++ Error -1016: vorn-hub is stopping; the command was not sent");
}

std::chrono::milliseconds CController::BackOff(int failures) {
    constexpr std::chrono::milliseconds kFirst{1000};
    constexpr std::chrono::milliseconds kMost{30000};
    std::chrono::milliseconds wait = kFirst;
    for (int i = 1; i < failures && wait < kMost; ++i) {
        wait *= 2;
    }
    return std::min(wait, kMost);
}

void CController::Submit(Ask ask) {
    ask.submitted = std::chrono::steady_clock::now();
    if (m_stopping.load()) {
        FinishUnsent(ask, Answer{kErrCancelled, "",
                                 "++ Error -1016: vorn-hub is stopping; the command was not sent"});
        return;
    }
    if (!m_online.load() && m_tried.load()) {
        AnswerOffline(ask);
        return;
    }
    // A refused ask is left whole by the queue, to be answered here.
    if (!m_queue.Push(std::move(ask))) {
        const size_t waiting = m_queue.Depth();
        FinishUnsent(ask, Answer{kErrQueueFull, "",
                                 "++ Error -1017: vorn-hub: " + m_settings.name +
                                     (waiting >= m_queue.Capacity()
                                          ? "'s queue is full (" + std::to_string(waiting) +
                                                " asks wait)"
                                          : "'s queue holds this asker's share already (" +
                                                std::to_string(m_queue.Share()) + " asks)") +
                                     ": ask again later"});
    }
}

void CController::AnswerOffline(const Ask& ask) {
    std::string why;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        why = m_offlineMessage;
    }
    FinishUnsent(ask, Answer{kErrOpenPort, "", why});
}

std::map<int32_t, uint64_t> CController::Errors() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

CController::Timings CController::AskTimes() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
}

void CController::FinishUnsent(const Ask& ask, Answer why) {
    // A burst refused for a full queue would push everything else out of
    // the record: such refusals are counted, not recorded.
    const bool record = why.code != kErrQueueFull;
    Outcome outcome;
    outcome.answers.push_back(std::move(why));
    Finish(ask, outcome, record);
}

void CController::Finish(const Ask& ask, const Outcome& outcome, bool record) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ask.submitted).count();
    const Answer& last = outcome.Last();
    RecordEntry entry;
    entry.at = std::chrono::system_clock::now();
    entry.controller = m_settings.name;
    entry.face = ask.face;
    entry.by = ask.by;
    entry.action = ask.action;
    entry.commands = ask.commands;
    entry.code = last.code;
    entry.done = outcome.Done();
    for (size_t i = 0; i < entry.done; ++i) {
        entry.answers.push_back(outcome.answers[i].bytes);
    }
    entry.message = last.code != 0 ? last.message : "";
    ++m_asks;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (last.code != 0) {
            ++m_errors[last.code];
        }
        size_t bucket = 0;
        while (bucket < std::size(Timings::kBounds) && seconds > Timings::kBounds[bucket]) {
            ++bucket;
        }
        ++m_times.buckets[bucket];
        m_times.sum += seconds;
        ++m_times.count;
        for (size_t i = 0; i < entry.done; ++i) {
            const Light set = LightSetBy(ask.commands[i]);
            if (set != Light::kUnknown) {
                m_view.light = set;
                m_view.lightBy = ask.by;
                m_view.lightAt = entry.at;
            }
        }
        if (!ask.action.empty() && record) {
            m_view.lastAction =
                ControllerView::LastAction{ask.action, ask.by, entry.at, last.code, entry.done};
        }
    }
    for (const DoneWatcher& watcher : m_doneWatchers) {
        if (record) {
            watcher(entry);
        }
    }
    if (!ask.gone->load()) {
        ask.reply(outcome);
    }
}

void CController::AnswerWaitingAsNotSent(int32_t code, const std::string& why) {
    for (Ask& ask : m_queue.TakeAll()) {
        if (!ask.gone->load()) {
            FinishUnsent(ask, Answer{code, "", why});
        }
    }
}

Answer CController::Send(CVORNSerio& link, const std::string& command) {
    try {
        CString answer;
        link.SendCmdBytes(command);
        link.GetResponse(answer);
        return Answer{0, link.LastAnswerBytes(), ""};
    } catch (const CVORNRs232IoError& error) {
        return Answer{error.m_nCode, "", Narrow(error.m_strMessage)};
    }
}

// The commands of one ask, one after another with nothing between them,
// up to the first that fails. An asker that goes meanwhile does not stop
// them: half an action would leave the device between two states.
Outcome CController::SendAll(CVORNSerio& link, const Ask& ask) {
    Outcome outcome;
    for (const std::string& command : ask.commands) {
        outcome.answers.push_back(Send(link, command));
        if (outcome.answers.back().code != 0) {
            break;
        }
    }
    return outcome;
}

// Between asks the line is read now and then: a connection the server has
// closed, or an adapter unplugged, shows as a read that fails, so that the
// controller is offline before anyone asks. What a device sends unasked is
// dropped.
Answer CController::LookAtIdleLine(CVORNSerio& link) {
    try {
        std::string scratch(CVORNSerio::kMaxChunk, '\0');
        link.ReadData(reinterpret_cast<uint8_t*>(scratch.data()));
        return Answer{};
    } catch (const CVORNRs232IoError& error) {
        return Answer{error.m_nCode, "", Narrow(error.m_strMessage)};
    }
}

// Each try while the back-off grows, then one in so many, so that a port
// gone for days tells of it without filling the log.
void CController::TellOpenFailed(const std::string& why, int failures,
                                 std::chrono::milliseconds wait) {
    constexpr int kToldEvery = 20;
    const bool growing = failures == 1 || BackOff(failures - 1) < wait;
    if (!growing && failures % kToldEvery != 0) {
        return;
    }
    LogLine(m_settings.name + ": cannot open " + m_settings.port + " (try " +
            std::to_string(failures) + "): " + OneLine(why) +
            "; trying again in " + std::to_string(wait.count() / 1000) + " s");
}

void CController::GoOffline(CVORNSerio& link, const std::string& why, int& failures,
                            std::chrono::steady_clock::time_point& nextOpen) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_offlineMessage = why;  // before the watchers hear it is offline
    }
    SetOnline(false);
    link.Close();
    LogLine(m_settings.name + ": offline: " + OneLine(why));
    AnswerWaitingAsNotSent(kErrOpenPort, why);
    const std::chrono::milliseconds wait = BackOff(++failures);
    LogLine(m_settings.name + ": trying its port again in " + std::to_string(wait.count() / 1000) +
            " s");
    nextOpen = std::chrono::steady_clock::now() + wait;
}

void CController::Run() {
    CVORNSerio link;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_link = &link;
    }
    link.SetReceiveMode(m_settings.fixed ? CVORNSerio::kReceiveFixedSchedule
                                         : CVORNSerio::kReceiveAsSoonAsComplete);
    if (m_settings.timeoutMs != 0) {
        link.SetQuietBudget(m_settings.timeoutMs);
    }
    link.SetTailWait(m_settings.tailWaitMs);
    int failures = 0;
    auto nextOpen = std::chrono::steady_clock::now();
    while (!m_stopping.load()) {
        if (!link.IsOpen()) {
            if (std::chrono::steady_clock::now() < nextOpen) {
                // Offline, asks fail at once; one that came as the port
                // went is answered so here. The wait is a pause Stop can end.
                std::optional<Ask> late = m_queue.Pop(std::min<std::chrono::milliseconds>(
                    kIdleLook, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   nextOpen - std::chrono::steady_clock::now())));
                if (late) {
                    AnswerOffline(*late);
                }
                continue;
            }
            const CString port = FromAnsiBytes(m_settings.port.data(), m_settings.port.size());
            if (link.Open(port) != 0) {
                const std::string why = Narrow(link.LastErrorText());
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    m_offlineMessage = why;
                }
                m_tried = true;
                AnswerWaitingAsNotSent(kErrOpenPort, why);  // those that came before the try
                const std::chrono::milliseconds wait = BackOff(++failures);
                TellOpenFailed(why, failures, wait);
                nextOpen = std::chrono::steady_clock::now() + wait;
                continue;
            }
            failures = 0;
            SetOnline(true);
            m_tried = true;
            LogLine(m_settings.name + ": online");
        }
        std::optional<Ask> ask = m_queue.Pop(kIdleLook);
        if (ask && ask->timeoutMs != 0) {
            link.SetQuietBudget(ask->timeoutMs);
        }
        if (!ask) {
            const Answer idle = LookAtIdleLine(link);
            if (LineGone(idle.code)) {
                GoOffline(link, idle.message, failures, nextOpen);
            }
            continue;
        }
        const Outcome outcome = SendAll(link, *ask);
        if (ask->timeoutMs != 0) {
            link.SetQuietBudget(m_settings.timeoutMs != 0 ? m_settings.timeoutMs
                                                          : CVORNSerio::kMaxQuietMs);
        }
        Finish(*ask, outcome);
        if (LineGone(outcome.Last().code)) {
            GoOffline(link, outcome.Last().message, failures, nextOpen);
        }
    }
    SetOnline(false);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_link = nullptr;
    }
    m_finished = true;
}

}  // namespace vorn::hub
