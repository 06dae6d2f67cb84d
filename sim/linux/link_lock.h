// SPDX-License-Identifier: MIT
// The emulator's link to its pseudo-terminal, and who owns it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vorn::sim {

// Where a symbolic link leads, "" for none.
inline std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Which emulator owns a link, kept where no terminal number can be reused:
// a running emulator holds a lock on a file of its own for the link's path,
// and the file names the terminal it linked. A killed emulator's lock is
// free and its file still names the terminal its link points at.
class CLinkLock {
public:
    ~CLinkLock() {
        if (m_fd >= 0) {
            if (m_owned) {
                ::unlink(m_path.c_str());  // while it is still ours
            }
            ::close(m_fd);
        }
        if (!m_dir.empty()) {
            ::rmdir(m_dir.c_str());  // the last emulator out takes the folder along
        }
    }

    // False when a running emulator holds the link.
    bool Take(const std::string& linkPath) {
        const std::string dir = LockDirectory();
        if (dir.empty()) {
            return true;  // no private place: the terminal alone decides
        }
        m_dir = dir;
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : Absolute(linkPath)) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/link-%016llx.lock",
                      static_cast<unsigned long long>(hash));
        m_path = dir + name;
        // The file locked must still be the one at its path: an emulator
        // that ended may have removed it in between.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0 && errno == ENOENT && LockDirectory() == dir) {
                continue;  // the last emulator before took the folder along: made again
            }
            if (m_fd < 0) {
                return true;
            }
            if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                return false;
            }
            if (IsAtItsPath(m_fd, m_path)) {
                break;
            }
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0) {
            return true;
        }
        m_owned = true;
        char recorded[4096];
        const ssize_t n = ::pread(m_fd, recorded, sizeof recorded, 0);
        m_recorded = n > 0 ? std::string(recorded, static_cast<size_t>(n)) : std::string();
        return true;
    }

    // Whether the link at `path` was left by an emulator that is gone.
    bool LeftByADeadEmulator(const std::string& path) const {
        const std::string target = LinkTarget(path);
        return m_owned && !target.empty() && target == m_recorded;
    }

    void Record(const std::string& terminal) {
        if (m_fd >= 0 && m_owned && ::ftruncate(m_fd, 0) == 0) {
            const ssize_t written = ::pwrite(m_fd, terminal.data(), terminal.size(), 0);
            (void)written;  // without it, a stale link is only replaced once its terminal is gone
        }
    }

private:
    static bool IsAtItsPath(int fd, const std::string& path) {
        struct stat open {};
        struct stat named {};
        return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
               open.st_ino == named.st_ino && open.st_dev == named.st_dev;
    }

    static std::string Absolute(const std::string& path) {
        if (!path.empty() && path[0] == '/') {
            return path;
        }
        char cwd[4096];
        return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
    }

    // A folder of this user's own, or "" where there is none to be had.
    static std::string LockDirectory() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string dir = (runtime != nullptr && *runtime == '/')
                              ? std::string(runtime) + "/vorn-sim"
                              : "/tmp/vorn-sim-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
            return std::string();
        }
        return dir;
    }

    int m_fd = -1;
    std::string m_dir;
    std::string m_path;
    bool m_owned = false;
    std::string m_recorded;
};

// A link that may be replaced: one a killed emulator left behind, or one
// into /dev/pts at a terminal that is gone. Decided before this emulator
// takes a terminal, which might be given the very number the link names.
inline bool IsStaleLink(const std::string& path, const CLinkLock& lock) {
    const std::string target = LinkTarget(path);
    struct stat info {};
    return target.rfind("/dev/pts/", 0) == 0 &&
           (lock.LeftByADeadEmulator(path) || ::stat(target.c_str(), &info) != 0);
}

}  // namespace vorn::sim
