// SPDX-License-Identifier: MIT
// The record of who did what: every ask and action that reached a
// controller, whichever face it came by, the last so many kept for the
// API and the live pages, and each written to a file of bounded size where
// one is named. Entries are told to the record's watchers in the order
// they were numbered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_entry.h"

namespace vorn::hub {

// "2027-01-03T22:25:34.120Z"
std::string IsoTime(std::chrono::system_clock::time_point at);
nlohmann::json RecordJson(const RecordEntry& entry);

class CRecord {
public:
    explicit CRecord(size_t kept = 1000);
    ~CRecord();
    CRecord(const CRecord&) = delete;
    CRecord& operator=(const CRecord&) = delete;

    // From now on each entry is also written to `path`, one JSON line each;
    // past `most` bytes the file is moved to PATH.1 (replacing that) and
    // begun anew. False with the reason when it cannot be opened. The
    // writing is a thread's own: a slow disk never holds a controller,
    // and what it falls too far behind on is told as lost.
    bool WriteTo(const std::string& path, uint64_t most, std::string& error);

    // Numbers `entry`, keeps it, and tells the watchers; from any thread.
    void Add(RecordEntry entry);

    // The last `limit` entries, oldest first; of one controller where
    // `controller` is not "".
    std::vector<RecordEntry> Last(const std::string& controller, size_t limit) const;
    size_t Kept() const { return m_kept; }

    // Told of each entry on the thread that added it, never two at once;
    // a watcher must not block, nor add to the record.
    using Watcher = std::function<void(const RecordEntry&)>;
    int Watch(Watcher watcher);
    void Unwatch(int id);

private:
    void Write();
    void WriteLine(const std::string& line);

    const size_t m_kept;
    mutable std::mutex m_mutex;
    std::deque<RecordEntry> m_entries;
    uint64_t m_last = 0;
    std::mutex m_telling;  // held while an entry is told, so that they are told in order
    std::map<int, Watcher> m_watchers;
    int m_lastWatcher = 0;
    // The file's writer: what is not written yet is the entries past m_written.
    std::condition_variable m_more;
    std::thread m_writer;
    bool m_stopping = false;
    uint64_t m_written = 0;
    std::string m_path;
    uint64_t m_most = 0;
    std::FILE* m_file = nullptr;
    uint64_t m_fileBytes = 0;
    bool m_writeFailed = false;
};

}  // namespace vorn::hub
