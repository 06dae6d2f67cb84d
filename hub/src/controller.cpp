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

CController::CController(ControllerSettings settings)
    : m_settings(std::move(settings)), m_queue(m_settings.queueCapacity) {
    m_offlineMessage = "++ Error -1001: " + m_settings.name + " has not been opened yet";
}

CController::~CController() {
    Stop();
}

void CController::AddStateWatcher(StateWatcher watcher) {
    m_watchers.push_back(std::move(watcher));
}

void CController::SetOnline(bool online) {
    if (m_online.exchange(online) != online) {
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
        Finish(ask, Answer{kErrCancelled, "",
                           "++ Error -1016: vorn-hub is stopping; the command was not sent"});
        return;
    }
    if (!m_online.load() && m_tried.load()) {
        AnswerOffline(ask);
        return;
    }
    // A refused ask is left whole by the queue, to be answered here.
    if (!m_queue.Push(std::move(ask))) {
        Finish(ask, Answer{kErrQueueFull, "",
                           "++ Error -1017: vorn-hub: " + m_settings.name + "'s queue is full (" +
                               std::to_string(m_queue.Capacity()) + " asks wait): ask again later"});
    }
}

void CController::AnswerOffline(const Ask& ask) {
    std::string why;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        why = m_offlineMessage;
    }
    Finish(ask, Answer{kErrOpenPort, "", why});
}

std::map<int32_t, uint64_t> CController::Errors() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

CController::Timings CController::AskTimes() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
}

void CController::Finish(const Ask& ask, const Answer& answer) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ask.submitted).count();
    ++m_asks;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (answer.code != 0) {
            ++m_errors[answer.code];
        }
        size_t bucket = 0;
        while (bucket < std::size(Timings::kBounds) && seconds > Timings::kBounds[bucket]) {
            ++bucket;
        }
        ++m_times.buckets[bucket];
        m_times.sum += seconds;
        ++m_times.count;
    }
    if (!ask.gone->load()) {
        ask.reply(answer);
    }
}

void CController::AnswerWaitingAsNotSent(int32_t code, const std::string& why) {
    for (Ask& ask : m_queue.TakeAll()) {
        if (!ask.gone->load()) {
            Finish(ask, Answer{code, "", why});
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
    SetOnline(false);
    link.Close();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_offlineMessage = why;
    }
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
        const Answer answer = ask ? Send(link, ask->command) : LookAtIdleLine(link);
        if (ask && ask->timeoutMs != 0) {
            link.SetQuietBudget(m_settings.timeoutMs != 0 ? m_settings.timeoutMs
                                                          : CVORNSerio::kMaxQuietMs);
        }
        if (!ask) {
            if (LineGone(answer.code)) {
                GoOffline(link, answer.message, failures, nextOpen);
            }
            continue;
        }
        Finish(*ask, answer);
        if (LineGone(answer.code)) {
            GoOffline(link, answer.message, failures, nextOpen);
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
