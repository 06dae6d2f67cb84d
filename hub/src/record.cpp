// SPDX-License-Identifier: MIT
#include "record.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "http_rules.h"
#include "log.h"

namespace vorn::hub {

// Keeps the newest entries in a bounded deque, tells watchers of them, and appends them to a file
// as JSON lines. Add numbers and stores an entry under m_mutex, then wakes the writer's thread and
// calls the watchers; Write turns the entries past m_written into text under that mutex and lets
// go of it for the disk work. Add takes m_telling before m_mutex and holds it through the watcher
// calls, which keeps the telling in number order. The file part is idle until WriteTo starts the
// thread, which is for one successful call per record.
std::string IsoTime(std::chrono::system_clock::time_point at) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Rounds down before 1970 too, so that the milliseconds left over are never negative: -1 ms
    // gives (-1 - 999) / 1000 = -1 second and 999 ms left, 23:59:59.999 of the day before.
    const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const CivilTime civil = CivilOf(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                  civil.minute, civil.second, static_cast<int>(ms - seconds * 1000));
    return text;
}

nlohmann::json RecordJson(const RecordEntry& entry) {
    nlohmann::json body = {{"number", entry.number},
                           {"at", IsoTime(entry.at)},
                           {"controller", entry.controller},
                           {"face", entry.face},
                           {"by", entry.by},
                           {"commands", entry.commands},
                           {"code", entry.code},
                           {"done", entry.done},
                           {"answers", entry.answers}};
    // An empty action is written as null, so the key is there either way; an empty message leaves
    // its key out altogether.
    body["action"] = entry.action.empty() ? nlohmann::json() : nlohmann::json(entry.action);
    if (!entry.message.empty()) {
        body["message"] = entry.message;
    }
    return body;
}

CRecord::CRecord(size_t kept) : m_kept(kept) {}

CRecord::~CRecord() {
    {
        // Set under the mutex, or the writer could test its condition, miss the notice and then
        // sleep for good.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_more.notify_all();
    // Nothing to join where WriteTo was not called or could not start the thread. The join lets
    // the writer finish its backlog, and the file is closed only after it, as the writer uses
    // m_file without a lock.
    if (m_writer.joinable()) {
        m_writer.join();
    }
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool CRecord::WriteTo(const std::string& path, uint64_t most, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        error = "cannot write the record to " + path + ": " + std::strerror(errno) +
                " (the folder must exist, and be writable by the hub's user)";
        return false;
    }
    // What the file holds from earlier runs counts towards `most`, and ftell tells that size only
    // from the end.
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_file = file;
        m_path = path;
        m_most = most;
        m_fileBytes = size > 0 ? static_cast<uint64_t>(size) : 0;
        // Entries added before this call stay out of the file: the writer begins with the next
        // number.
        m_written = m_last;
    }
    try {
        m_writer = std::thread([this] { Write(); });
    } catch (const std::system_error& failed) {
        error = std::string("cannot start the record's writer: ") + failed.what();
        return false;
    }
    return true;
}

void CRecord::Add(RecordEntry entry) {
    // Taken before the number is given: otherwise one thread could take 7 and another 8, and 8 be
    // told first.
    const std::lock_guard<std::mutex> telling(m_telling);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        entry.number = ++m_last;
        m_entries.push_back(entry);
        // May drop an entry the writer has not reached yet; Write finds the gap by the numbers.
        if (m_entries.size() > m_kept) {
            m_entries.pop_front();
        }
    }
    m_more.notify_all();
    // m_mutex is free here, so a watcher may call Last. Add, Watch or Unwatch from a watcher would
    // wait for m_telling, which this thread already holds.
    for (const auto& [id, watcher] : m_watchers) {
        watcher(entry);
    }
}

// Walks from the newest back until `limit` entries match, then turns them round; a limit of 0
// gives none.
std::vector<RecordEntry> CRecord::Last(const std::string& controller, size_t limit) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordEntry> last;
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend() && last.size() < limit;
         ++entry) {
        if (controller.empty() || entry->controller == controller) {
            last.push_back(*entry);
        }
    }
    return std::vector<RecordEntry>(last.rbegin(), last.rend());
}

int CRecord::Watch(Watcher watcher) {
    const std::lock_guard<std::mutex> telling(m_telling);
    m_watchers[++m_lastWatcher] = std::move(watcher);
    return m_lastWatcher;
}

// Waits for a telling under way, so once this returns the watcher is not called again. An unknown
// id changes nothing.
void CRecord::Unwatch(int id) {
    const std::lock_guard<std::mutex> telling(m_telling);
    m_watchers.erase(id);
}

void CRecord::Write() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_more.wait(lock, [this] { return m_stopping || m_written < m_last; });
        // Stopping alone does not end the loop: entries still unwritten are written first.
        if (m_written >= m_last) {
            return;  // stopping, with everything written
        }
        std::vector<std::string> lines;
        // With 4 written, 10 the last and 8 the oldest kept, 8 - 4 - 1 = 3 entries (5 to 7) are
        // told as lost, and writing goes on from 8. Where nothing is kept, m_last + 1 makes all
        // the unwritten ones lost.
        const uint64_t oldestKept = m_entries.empty() ? m_last + 1 : m_entries.front().number;
        if (m_written + 1 < oldestKept) {
            lines.push_back(nlohmann::json{{"lost", oldestKept - m_written - 1},
                                           {"why", "the file was written too slowly"}}
                                .dump() +
                            "\n");
            m_written = oldestKept - 1;
        }
        for (const RecordEntry& entry : m_entries) {
            if (entry.number > m_written) {
                // By default dump throws on text that is not UTF-8, and an exception leaving this
                // thread would end the process; bad bytes are replaced instead.
                lines.push_back(RecordJson(entry).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace) +
                                "\n");
            }
        }
        // Moved on before the lines reach the disk: a line that fails is not tried again.
        m_written = m_last;
        lock.unlock();
        for (const std::string& line : lines) {
            WriteLine(line);
        }
        lock.lock();
    }
}

// On the writer's thread only: the file and its size are its own once begun.
void CRecord::WriteLine(const std::string& line) {
    // The size test comes before the write: at 90 bytes of 100, a line of 20 begins a new file,
    // one of 10 still fits. An empty file takes a line of any length, so one longer than m_most
    // does not move files about for nothing.
    if (m_fileBytes > 0 && m_fileBytes + line.size() > m_most) {
        std::fclose(m_file);
        const std::string older = m_path + ".1";
        // Removed first because rename does not replace an existing file on every platform.
        std::remove(older.c_str());
        std::rename(m_path.c_str(), older.c_str());
        m_file = std::fopen(m_path.c_str(), "ab");
        m_fileBytes = 0;
        if (m_file == nullptr) {
            LogLine("the record: cannot begin " + m_path + " anew: " + std::strerror(errno) +
                    "; it is kept in memory only");
            return;
        }
    }
    if (m_file == nullptr) {
        return;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), m_file) == line.size() &&
                         std::fflush(m_file) == 0;
    // Logs the change from working to failing and back, not each failed line, or a full disk would
    // flood the log.
    if (!written && !m_writeFailed) {
        LogLine("the record: cannot write to " + m_path + ": " + std::strerror(errno) +
                " (is the disk full?); what is not written is lost from the file");
    } else if (written && m_writeFailed) {
        LogLine("the record: writing to " + m_path + " again");
    }
    m_writeFailed = !written;
    if (written) {
        m_fileBytes += line.size();
    }
}

}  // namespace vorn::hub
