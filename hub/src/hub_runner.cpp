// SPDX-License-Identifier: MIT
#include "hub_runner.h"

#include <future>
#include <system_error>

#include <boost/asio/post.hpp>

#include "log.h"

namespace vorn::hub {

// Swaps one running configuration for another on a single event loop thread. Apply builds a
// complete Running beside the old one and lets its faces listen; only then does it retire the old
// one and start the new controllers and faces. The listeners and the record outlive the swap. Work
// on faces and listeners goes through OnLoop, which blocks the caller until the loop has done it.
struct CHubRunner::Running {
    Running(const HubOptions& given, CRecord& record) : options(given) {
        std::vector<ControllerSettings> settings;
        for (const ControllerEntry& entry : options.controllers) {
            settings.push_back(entry.settings);
        }
        registry = std::make_unique<CRegistry>(settings, record);
    }
    // Members are destroyed in reverse order, so the faces go before the context, the registry and
    // the options they were built over.
    HubOptions options;
    std::unique_ptr<CRegistry> registry;
    std::unique_ptr<FaceContext> context;
    std::vector<std::unique_ptr<CFace>> faces;
};

// The work guard keeps run() from returning while the loop has nothing to do, such as before the
// first face listens.
CHubRunner::CHubRunner() : m_work(boost::asio::make_work_guard(m_loop)) {
    m_listeners = std::make_unique<CListeners>(m_loop);
}

// A std::thread destroyed while joinable ends the program, so the loop is joined here; after an
// earlier Stop this does nothing.
CHubRunner::~CHubRunner() {
    Stop();
}

template <typename Work>
void CHubRunner::OnLoop(Work work) {
    // The lambda may refer to the local task because get() waits for it; get() also rethrows what
    // the work threw. Calling this on the loop's own thread, or before the thread runs, would wait
    // for ever.
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    boost::asio::post(m_loop, [&task] { task(); });
    done.get();
}

bool CHubRunner::Apply(const HubOptions& options) {
    try {
        return TryApply(options);
    } catch (const std::system_error& error) {
        LogLine(std::string("cannot start: the system refused a thread (") + error.what() +
                "): raise the limits on processes and memory (ulimit -u, ulimit -v, the "
                "unit's TasksMax and MemoryMax), or serve fewer controllers");
        return false;
    }
}

bool CHubRunner::TryApply(const HubOptions& options) {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { m_loop.run(); });
    }
    // The record's file is opened only while nothing is running. A later configuration that names
    // another file gets a log line, and the rest of it still applies.
    if (!m_running && !options.recordFile.empty()) {
        std::string error;
        if (!m_record.WriteTo(options.recordFile, options.recordFileBytes, error)) {
            LogLine(error);
            return false;
        }
        m_recordFile = options.recordFile;
    } else if (options.recordFile != m_recordFile) {
        LogLine("the record's file is taken at the start only: " +
                (m_recordFile.empty() ? std::string("none") : m_recordFile) +
                " is kept until vorn-hub is started again");
    }
    auto next = std::make_unique<Running>(options, m_record);
    next->context = std::make_unique<FaceContext>(
        FaceContext{m_loop, *next->registry, *m_listeners, next->options});
    std::string error;
    bool listening = true;
    OnLoop([&] {
        m_listeners->BeginRound();
        next->faces = CreateFaces(*next->context);
        for (const auto& face : next->faces) {
            if (!face->Listen(error)) {
                listening = false;
                break;
            }
        }
        // The new faces go first, then the listeners opened in this round; those the old
        // configuration uses stay open.
        if (!listening) {
            next->faces.clear();
            m_listeners->AbandonRound();
        }
    });
    if (!listening) {
        LogLine(error);
        return false;
    }
    // The old controllers must let go of their ports before StartAll opens them again, and the old
    // faces must stop before EndRound closes the listeners that were not taken over.
    if (m_running) {
        Retire(std::move(m_running));
    }
    OnLoop([&] { m_listeners->EndRound(); });
    for (const ControllerEntry& entry : next->options.controllers) {
        if (entry.listenPort.empty()) {
            LogLine(entry.settings.name + ": " + entry.settings.port);
        }
    }
    // Controllers start before the faces, so that a client's first request finds them running.
    next->registry->StartAll();
    OnLoop([&] {
        for (const auto& face : next->faces) {
            face->Start();
            LogLine(face->Describe());
        }
    });
    m_running = std::move(next);
    return true;
}

// The owners first, so that every ask they hold is answered (that it was
// not sent) through faces that are still there; then the faces.
void CHubRunner::Retire(std::unique_ptr<Running> old) {
    old->registry->StopAll();
    OnLoop([&] {
        for (const auto& face : old->faces) {
            face->Stop();
        }
        old->faces.clear();
    });
}

void CHubRunner::Stop() {
    if (m_running) {
        Retire(std::move(m_running));
    }
    if (m_thread.joinable()) {
        // The acceptors are destroyed on the loop, which must still run for that; only then are
        // the guard dropped and the loop stopped. Stop is final: Apply needs the listeners
        // released here.
        OnLoop([&] { m_listeners.reset(); });
        m_work.reset();
        m_loop.stop();
        m_thread.join();
    }
}

}  // namespace vorn::hub
