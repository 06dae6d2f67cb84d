// SPDX-License-Identifier: MIT
// The serial ports of a Windows machine, from the registry's device map.
#include <windows.h>

#include <string>
#include <vector>

#include "vorn/ports.h"
#include "vorn/text.h"

namespace vorn {
namespace {

// Lists the machine's serial ports by name, device path and driver. The registry's device map is
// read first, and the system's DOS device names are consulted only when that gave no port. Names
// come from the system as wide text and pass through Narrow into the byte strings of PortInfo.
std::string Narrow(const std::wstring& text) {
    return ToAnsiBytes(CString(text));
}

}  // namespace

std::vector<PortInfo> ListPorts() {
    std::vector<PortInfo> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            wchar_t device[256];
            DWORD deviceLength = 256;
            wchar_t name[256];
            // One character is held back for the terminator written below, since registry strings
            // may be stored without one.
            DWORD nameBytes = sizeof name - sizeof(wchar_t);
            DWORD type = 0;
            if (::RegEnumValueW(key, index, device, &deviceLength, nullptr, &type,
                                reinterpret_cast<BYTE*>(name), &nameBytes) != ERROR_SUCCESS) {
                // Running out of values ends the loop here, as does any other failure.
                break;
            }
            if (type != REG_SZ) {
                continue;
            }
            name[nameBytes / sizeof(wchar_t)] = L'\0';
            PortInfo port;
            port.name = Narrow(name);
            // Gives \\.\COM10 for COM10; Windows needs this prefix to open ports above COM9.
            port.device = "\\\\.\\" + port.name;
            port.driver = Narrow(device);
            port.node = port.device;
            ports.push_back(port);
        }
        ::RegCloseKey(key);
    }
    if (!ports.empty()) {
        return ports;
    }
    // Where the map is empty: the COM devices the system defines.
    std::vector<wchar_t> names(65536);
    // A failed call returns 0, so the loop is not entered and the list stays empty.
    const DWORD length = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    for (DWORD at = 0; at < length && names[at] != L'\0';) {
        const std::wstring name(&names[at]);
        // Steps over the name and its terminator: in "COM1", "COM3" the second starts at 5. An
        // empty name ends the list.
        at += static_cast<DWORD>(name.size()) + 1;
        if (name.rfind(L"COM", 0) != 0) {
            continue;
        }
        // Zeroed, so a failed query leaves an empty link target.
        wchar_t target[512] = {};
        ::QueryDosDeviceW(name.c_str(), target, 511);
        PortInfo port;
        port.name = Narrow(name);
        port.device = "\\\\.\\" + port.name;
        port.kind = PortInfo::kLink;
        port.driver = "dos device";
        port.node = port.device;
        port.linkTarget = Narrow(target);
        ports.push_back(port);
    }
    return ports;
}

bool IsHeldElsewhere(unsigned long systemError) {
    // Windows reports access denied when a port is already open in another program.
    return systemError == ERROR_ACCESS_DENIED;
}

bool IsSystemConsole(const PortInfo&) {
    return false;
}

}  // namespace vorn
