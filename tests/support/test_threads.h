// SPDX-License-Identifier: MIT
// The threads a test starts, joined however the test ends. A thread that
// the system refuses (its limits on memory or processes, as the mutation
// tool sets them) is told, never a std::terminate: the test then skips,
// saying why.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

class CTestThreads {
public:
    CTestThreads() = default;
    ~CTestThreads() { Join(); }
    CTestThreads(const CTestThreads&) = delete;
    CTestThreads& operator=(const CTestThreads&) = delete;

    // Starts `body` on a thread of its own; false when the system refused one.
    template <typename Body>
    bool Start(Body&& body) {
        try {
            m_threads.emplace_back(std::forward<Body>(body));
            return true;
        } catch (const std::system_error& error) {
            m_refused = error.what();
            return false;
        }
    }
    void Join() {
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        m_threads.clear();
    }
    // Why the system refused a thread; "" when it never did.
    const std::string& Refused() const { return m_refused; }

private:
    std::vector<std::thread> m_threads;
    std::string m_refused;
};

// Skips the test when `threads` could not all be had.
#define VORN_SKIP_IF_THREADS_REFUSED(threads)                              \
    if (!(threads).Refused().empty())                                      \
    GTEST_SKIP() << "the system refused a thread (" << (threads).Refused() \
                 << "): its limits on memory or processes are too tight for this test"
}  // namespace vorn::test
