// SPDX-License-Identifier: MIT
// The running hub: its one event loop, its listeners, and the controllers
// and faces of the configuration in force. A configuration read again
// takes the place of the one running only once all of it could be had;
// until then the old one serves on, and listeners it shares stay open.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "face.h"
#include "record.h"

namespace vorn::hub {

class CHubRunner {
public:
    CHubRunner();
    ~CHubRunner();
    CHubRunner(const CHubRunner&) = delete;
    CHubRunner& operator=(const CHubRunner&) = delete;

    // Serves `options`, in place of what serves now. False, told in the
    // log, when a face cannot listen or a thread cannot be had; what
    // served before serves on.
    bool Apply(const HubOptions& options);
    // Ends every face and controller, then the loop: within a second
    // whatever is open.
    void Stop();

private:
    struct Running;
    bool TryApply(const HubOptions& options);
    void Retire(std::unique_ptr<Running> old);
    // Runs `work` on the event loop and waits for it.
    template <typename Work>
    void OnLoop(Work work);

    boost::asio::io_context m_loop{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::unique_ptr<CListeners> m_listeners;
    // Kept across configurations read again, like the listeners.
    CRecord m_record;
    std::string m_recordFile;
    std::unique_ptr<Running> m_running;
};

}  // namespace vorn::hub
