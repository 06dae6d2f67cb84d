// SPDX-License-Identifier: MIT
// The serial ports of a Linux machine, from sysfs and /dev.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/folder_entries.h"
#include "linux/sysfs_root.h"
#include "port_path.h"
#include "vorn/ports.h"

namespace vorn {
namespace {

// Builds the list of serial ports from the tty class in sysfs, the by-id links and the COM links
// of the port directory. ListPorts resolves device nodes with RealPath, so a by-id link and a tty
// meet where both lead to the same node; IsSystemConsole uses the same comparison to recognise a
// console behind a link. Both roots are read from the environment at each call, an empty value
// counting as unset.
std::string Root(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string root = (value != nullptr && *value != '\0') ? value : fallback;
    // Callers append parts that begin with a slash, so "/sys//" is cut to "/sys"; a lone "/"
    // stays.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string DevRoot() {
    return Root("VORN_DEV_ROOT", "/dev");
}

// The first line of a small sysfs file, "" where there is none.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Gives "" for a path that does not resolve, so callers must rule out "" before comparing: two
// missing paths would otherwise match.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Text without hex digits, such as the "" of a missing file, gives 0.
uint16_t HexNumber(const std::string& text) {
    return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// The USB device above a tty's device: the nearest folder with an idVendor.
void AddUsb(const std::string& deviceDir, PortInfo& port) {
    std::string dir = RealPath(deviceDir);
    // The search starts at the resolved folder itself and looks at four folders at most: from
    // .../1-2/1-2:1.0/ttyUSB0 the third look, at 1-2, finds idVendor. Without a find the port
    // keeps its defaults.
    for (int up = 0; up < 4 && !dir.empty() && dir != "/"; ++up) {
        if (Exists(dir + "/idVendor")) {
            port.kind = PortInfo::kUsb;
            port.vendorId = HexNumber(FirstLine(dir + "/idVendor"));
            port.productId = HexNumber(FirstLine(dir + "/idProduct"));
            port.serial = FirstLine(dir + "/serial");
            const std::string maker = FirstLine(dir + "/manufacturer");
            const std::string product = FirstLine(dir + "/product");
            port.product = maker.empty() ? product : maker + " " + product;
            return;
        }
        dir = dir.substr(0, dir.find_last_of('/'));
    }
}

}  // namespace

std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(folder);
    }
    // readdir promises no order; sorting keeps the port list the same from call to call.
    std::sort(names.begin(), names.end());
    return names;
}

std::string SysfsRoot() {
    return Root("VORN_SYSFS_ROOT", "/sys");
}

std::vector<PortInfo> ListPorts() {
    const std::string sys = SysfsRoot();
    const std::string dev = DevRoot();
    // Stable names first: /dev/serial/by-id/... for the device it leads to.
    std::vector<std::pair<std::string, std::string>> byId;
    for (const std::string& link : FolderEntries(dev + "/serial/by-id")) {
        byId.emplace_back(RealPath(dev + "/serial/by-id/" + link), dev + "/serial/by-id/" + link);
    }
    std::vector<PortInfo> ports;
    for (const std::string& tty : FolderEntries(sys + "/class/tty")) {
        const std::string base = sys + "/class/tty/" + tty;
        if (!Exists(base + "/device")) {
            continue;  // a virtual terminal, no device behind it
        }
        // An 8250 port the kernel made without a UART behind it (type 0).
        const std::string type = FirstLine(base + "/type");
        // A tty without a type file reads as "" and stays in the list.
        if (!type.empty() && type == "0") {
            continue;
        }
        PortInfo port;
        port.device = dev + "/" + tty;
        port.name = port.device;
        port.driver = BaseName(RealPath(base + "/device/driver"));
        AddUsb(base + "/device", port);
        const std::string node = RealPath(port.device);
        port.node = node;
        for (const auto& [target, link] : byId) {
            // A dangling by-id link was stored with an empty target, which must not match an
            // unresolved node. With several links to one node, the last in sorted order gives the
            // name.
            if (!node.empty() && target == node) {
                port.name = link;
            }
        }
        ports.push_back(port);
    }
    // The COMn links of the port directory, where the emulator and users put theirs.
    const std::string portDir = PortPath("");
    for (const std::string& entry : FolderEntries(portDir.substr(0, portDir.size() - 1))) {
        const std::string path = portDir + entry;
        char target[PATH_MAX];
        // readlink adds no terminator, so the length n delimits the target below. It fails on
        // anything but a link, which keeps a plain file named COM1 out.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (entry.rfind("COM", 0) != 0 || n <= 0) {
            continue;
        }
        PortInfo port;
        port.name = entry;
        port.device = path;
        port.kind = PortInfo::kLink;
        port.linkTarget.assign(target, static_cast<size_t>(n));
        // Empty for a dangling link, which is listed all the same.
        port.node = RealPath(path);
        ports.push_back(port);
    }
    return ports;
}

// The Linux port reports EBUSY when another holder has the lock on the terminal.
bool IsHeldElsewhere(unsigned long systemError) {
    return systemError == EBUSY;
}

bool IsSystemConsole(const PortInfo& port) {
    std::istringstream active(FirstLine(SysfsRoot() + "/class/tty/console/active"));
    const std::string node = RealPath(port.device);
    std::string tty;
    // The file may name several consoles, as in "tty0 ttyS0"; an unreadable one gives no names,
    // hence false.
    while (active >> tty) {
        const std::string console = DevRoot() + "/" + tty;
        // Equal names match even where the node does not resolve; the resolved paths catch a COM3
        // that links to the console.
        if (port.device == console || (!node.empty() && node == RealPath(console))) {
            return true;
        }
    }
    return false;
}

}  // namespace vorn
