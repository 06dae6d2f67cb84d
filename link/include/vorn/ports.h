// SPDX-License-Identifier: MIT
// The serial ports of this machine, as the system knows them: for a user
// who has to find which one the controller is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/export.h"
#include "vorn/text.h"

namespace vorn {

struct PortInfo {
    enum Kind {
        kSerial,   // a serial line the system drives itself
        kUsb,      // a USB adapter or device
        kLink,     // a name that leads to another device (linkTarget)
        kNetwork,  // a serial device server's address
    };
    Kind kind = kSerial;
    std::string name;        // what Open takes: a stable path where there is one
    std::string device;      // the device path it stands for
    std::string driver;      // the driver's name (ftdi_sio, cdc_acm, serial ...), "" for none
    uint16_t vendorId = 0;   // USB only
    uint16_t productId = 0;  // USB only
    std::string serial;      // the USB serial number, "" for none
    std::string product;     // what the device says it is, "" for none
    std::string linkTarget;  // where a link leads
    std::string node;        // the device file it comes to, to tell one port listed twice
};

// On Linux from sysfs and /dev/serial/by-id (the roots are VORN_SYSFS_ROOT
// and VORN_DEV_ROOT where set, for tests): USB and other devices with a
// driver behind them, leaving out 8250 ports that have no UART; then the
// COMn links of the port directory with their targets. On Windows from
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, or the COM devices the system
// defines where that is empty.
VORN_API std::vector<PortInfo> ListPorts();

// Whether the port is the system's console (on Linux, in
// /sys/class/tty/console/active), which no program should send bytes to.
VORN_API bool IsSystemConsole(const PortInfo& port);

// Whether a failed Open's system number (SystemError()) says that another
// program holds the port: EBUSY on POSIX, ERROR_ACCESS_DENIED on Windows.
VORN_API bool IsHeldElsewhere(unsigned long systemError);

// The ports a number may name: COM0 to COM2147483647.
constexpr long long kHighestPort = 2147483647;

// A port as a user names it: a whole number n names COMn; anything else is
// a port name or a device path, which the link takes as it is
// (/dev/ttyUSB0, \\.\COM12). Returns "" with `name` set, or what is wrong:
// a number out of range, or nothing.
VORN_API std::string PortFromArgument(const std::string& argument, CString& name);

struct ProbeResult {
    PortInfo port;
    enum Outcome { kAnswered, kSilent, kHeld, kConsole, kNotOpened, kSame } outcome = kSilent;
    std::string text;  // the answer, or why the port was not asked
};

// Sends VR to the ports, `mostAtOnce` at a time (one link a port, each on a
// thread of a pool), and waits up to `timeoutMs` of quiet for each answer.
// Never opens the system console; a port another program holds is refused
// at opening, before a byte is sent; a port listed twice is asked once.
VORN_API std::vector<ProbeResult> ProbePorts(const std::vector<PortInfo>& ports, long timeoutMs,
                                             std::size_t mostAtOnce);

}  // namespace vorn
