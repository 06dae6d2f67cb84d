// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "token_file.h"

namespace vorn::hub {

constexpr size_t kMostSecretFileBytes = 65536;

std::string ReadSecretFile(const std::string& path, const std::string& what, std::string& error) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the hub's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
        return "";
    }
    struct stat file {};
    std::string text;
    // Asked of the open descriptor, not the path, so the file checked is the very one read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        error = what + " " + path + " is no regular file";
    } else if ((file.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 does not.
        error =
            what + " " + path + " may be read by others than its owner: chmod 600 " + path;
    } else {
        char buffer[512];
        ssize_t n = 0;
        while (text.size() < kMostSecretFileBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        // The last read may overshoot: 65535 bytes plus 512 makes 66047, cut back to 65536.
        text.resize(std::min(text.size(), kMostSecretFileBytes));
        if (FirstLine(text).empty()) {
            error = what + " " + path + " holds nothing on its first line";
        }
    }
    ::close(fd);
    // `error` must come in empty, since it alone decides whether the text is returned.
    return error.empty() ? text : "";
}

}  // namespace vorn::hub
