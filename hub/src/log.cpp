// SPDX-License-Identifier: MIT
#include "log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::hub {
namespace {

// Queues log lines under one mutex and has a detached thread write them in batches, so a caller
// waits for the lock but not for a slow reader. Add starts the thread at the first line; where
// none can be had, it writes directly while holding the lock. The functions at the end reach one
// shared writer through Writer, and Flush waits on the same condition variable that Add and Write
// signal.
class CLogWriter {
public:
    void Add(const std::string& text) {
        // A text of 3000 bytes becomes 10 for the prefix, 2048 kept, 3 dots and the newline: 2062
        // bytes.
        std::string line = "vorn-hub: " + text.substr(0, kLongestLogLine);
        if (text.size() > kLongestLogLine) {
            line += "...";
        }
        line += '\n';
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the attempt, so a thread that failed to start is not tried again.
        if (!m_started) {
            m_started = true;
            try {
                std::thread([this] { Write(); }).detach();
                m_threaded = true;
            } catch (const std::system_error&) {
                // No thread to be had: written here, as it comes.
            }
        }
        if (!m_threaded) {
            std::fputs(line.c_str(), m_out);
            std::fflush(m_out);
            return;
        }
        if (m_waiting.size() >= kMostLogLinesWaiting) {
            ++m_dropped;
            return;
        }
        m_waiting.push_back(std::move(line));
        m_changed.notify_all();
    }

    void WriteTo(std::FILE* out) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_out = out;
    }

    bool Flush(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_waiting is emptied before its text reaches the file, so m_writing must be looked at
        // too, else a batch still in fwrite would count as written.
        return m_changed.wait_for(lock, wait, [this] {
            return !m_threaded || (m_waiting.empty() && m_dropped == 0 && !m_writing);
        });
    }

private:
    void Write() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_waiting.empty() || m_dropped != 0; });
            std::string text;
            if (m_dropped != 0) {
                text = "vorn-hub: " + std::to_string(m_dropped) +
                       " lines of the log were dropped: standard error was not read\n";
                m_dropped = 0;
            }
            while (!m_waiting.empty()) {
                text += m_waiting.front();
                m_waiting.pop_front();
            }
            m_writing = true;
            std::FILE* const out = m_out;
            // Unlocked for the write, since fwrite may block and Add needs the mutex.
            lock.unlock();
            std::fwrite(text.data(), 1, text.size(), out);
            std::fflush(out);
            lock.lock();
            m_writing = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::FILE* m_out = stderr;
    std::condition_variable m_changed;
    std::deque<std::string> m_waiting;
    size_t m_dropped = 0;
    bool m_writing = false;
    bool m_started = false;
    bool m_threaded = false;
};

CLogWriter& Writer() {
    // Never destroyed: its thread may be writing as the program ends.
    static CLogWriter* writer = new CLogWriter;
    return *writer;
}

}  // namespace

void LogLine(const std::string& text) {
    Writer().Add(text);
}

void LogTo(std::FILE* file) {
    Writer().WriteTo(file);
}

bool FlushLog(std::chrono::milliseconds wait) {
    return Writer().Flush(wait);
}

}  // namespace vorn::hub
