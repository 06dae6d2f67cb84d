// SPDX-License-Identifier: MIT
// The Linux port list on a sysfs and /dev tree of the test's own making:
// USB adapters under their stable names, 8250 ports without a UART left
// out, virtual terminals left out, the COMn links of the port directory,
// and the console told apart. Never looks at this machine's own ports.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/line_window.h"
#include "vorn/ports.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

void WriteLine(const fs::path& path, const std::string& line) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << line << "\n";
}

class LinuxPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-ports.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        sys = root / "sys";
        dev = root / "dev";
        ports = root / "ports";
        fs::create_directories(sys / "class/tty");
        fs::create_directories(dev / "serial/by-id");
        fs::create_directories(ports);
        ::setenv("VORN_SYSFS_ROOT", sys.c_str(), 1);
        ::setenv("VORN_DEV_ROOT", (dev.string() + "/").c_str(), 1);
        ::setenv("VORN_PORT_DIR", ports.c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv("VORN_SYSFS_ROOT");
        ::unsetenv("VORN_DEV_ROOT");
        ::unsetenv("VORN_PORT_DIR");
        fs::remove_all(root);
    }

    // A tty with its device and driver, and its node in /dev; `usb` puts a
    // USB device with these numbers two folders above the tty's device.
    void Tty(const std::string& name, const std::string& driver, bool usb = false,
             const std::string& vendor = "", const std::string& product = "") {
        fs::path device = sys / "devices" / name;
        if (usb) {
            const fs::path usbDevice = sys / "devices/usb1" / (name + "-1");
            device = usbDevice / (name + "-1:1.0") / name;
            WriteLine(usbDevice / "idVendor", vendor);
            WriteLine(usbDevice / "idProduct", product);
            WriteLine(usbDevice / "serial", "S-" + name);
            WriteLine(usbDevice / "manufacturer", "Maker");
            WriteLine(usbDevice / "product", "Adapter");
        }
        fs::create_directories(device);
        fs::create_directories(sys / "bus/drivers" / driver);
        fs::create_directory_symlink(sys / "bus/drivers" / driver, device / "driver");
        fs::create_directories(sys / "class/tty" / name);
        fs::create_directory_symlink(device, sys / "class/tty" / name / "device");
        WriteLine(dev / name, "");
    }

    const PortInfo* Find(const std::vector<PortInfo>& list, const std::string& device) {
        for (const PortInfo& port : list) {
            if (port.device == device) {
                return &port;
            }
        }
        return nullptr;
    }

    fs::path root, sys, dev, ports;
};

TEST_F(LinuxPortsTest, ListsEachKindWithWhatTheSystemKnowsOfIt) {
    Tty("ttyUSB0", "ftdi_sio", true, "0403", "6001");
    Tty("ttyACM0", "cdc_acm", true, "2341", "0043");
    Tty("ttyS0", "serial8250");
    WriteLine(sys / "class/tty/ttyS0/type", "0");  // no UART behind it
    Tty("ttyS1", "serial8250");
    WriteLine(sys / "class/tty/ttyS1/type", "4");
    fs::create_directories(sys / "class/tty/tty0");  // a virtual terminal: no device
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-Maker_Adapter-if00");
    fs::create_symlink(dev / "ttyACM0", ports / "COM4");
    WriteLine(ports / "COM5", "");                       // a file, no link
    fs::create_symlink(dev / "ttyS1", ports / "notes");  // not a COMn name
    fs::create_symlink("x", ports / "COM9");             // a target of one byte is a target

    const std::vector<PortInfo> list = ListPorts();
    std::vector<std::string> devices;
    for (const PortInfo& port : list) {
        devices.push_back(port.device);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{dev / "ttyACM0", dev / "ttyS1", dev / "ttyUSB0",
                                                 ports / "COM4", ports / "COM9"}));

    const PortInfo* usb = Find(list, dev / "ttyUSB0");
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->kind, PortInfo::kUsb);
    EXPECT_EQ(usb->name, (dev / "serial/by-id/usb-Maker_Adapter-if00").string());
    EXPECT_EQ(usb->driver, "ftdi_sio");
    EXPECT_EQ(usb->vendorId, 0x0403);
    EXPECT_EQ(usb->productId, 0x6001);
    EXPECT_EQ(usb->serial, "S-ttyUSB0");
    EXPECT_EQ(usb->product, "Maker Adapter");

    const PortInfo* acm = Find(list, dev / "ttyACM0");
    ASSERT_NE(acm, nullptr);
    EXPECT_EQ(acm->name, acm->device);  // no stable name
    EXPECT_EQ(acm->vendorId, 0x2341);

    const PortInfo* plain = Find(list, dev / "ttyS1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->kind, PortInfo::kSerial);
    EXPECT_EQ(plain->driver, "serial8250");
    EXPECT_EQ(plain->vendorId, 0);
    EXPECT_EQ(plain->product, "");

    const PortInfo* link = Find(list, ports / "COM4");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->kind, PortInfo::kLink);
    EXPECT_EQ(link->name, "COM4");
    EXPECT_EQ(link->linkTarget, (dev / "ttyACM0").string());
    EXPECT_EQ(link->node, fs::canonical(dev / "ttyACM0").string());
    EXPECT_EQ(link->driver, "");

    // The same through the C interface, the link's target included.
    vorn_port found[8];
    size_t count = 0;
    vorn_error error{};
    ASSERT_EQ(vorn_list_ports(found, 8, &count, &error), 0) << error.message;
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(found[3].kind, VORN_PORT_LINK);
    EXPECT_STREQ(found[4].link_target, "x");
    EXPECT_EQ(std::string(found[3].link_target), (dev / "ttyACM0").string());
    EXPECT_EQ(std::string(found[2].product), "Maker Adapter");
    EXPECT_EQ(std::string(found[2].device), (dev / "ttyUSB0").string());
    EXPECT_EQ(vorn_list_ports(found, 2, &count, &error), VORN_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(error.system_error, 0u);

    // And as the list that may gain fields, each read by its name.
    vorn_port_list* ports = vorn_port_list_get(&error);
    ASSERT_NE(ports, nullptr) << error.message;
    ASSERT_EQ(vorn_port_list_count(ports), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_NAME), found[i].name);
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_DEVICE), found[i].device);
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_DRIVER), found[i].driver);
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_SERIAL), found[i].serial);
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_PRODUCT), found[i].product);
        EXPECT_STREQ(vorn_port_list_text(ports, i, VORN_FIELD_LINK_TARGET), found[i].link_target);
        EXPECT_EQ(vorn_port_list_number(ports, i, VORN_FIELD_KIND),
                  static_cast<unsigned long>(found[i].kind));
        EXPECT_EQ(vorn_port_list_number(ports, i, VORN_FIELD_VENDOR_ID), found[i].vendor_id);
        EXPECT_EQ(vorn_port_list_number(ports, i, VORN_FIELD_PRODUCT_ID), found[i].product_id);
    }
    // A field or index it does not have is empty, never a fault.
    EXPECT_STREQ(vorn_port_list_text(ports, 5, VORN_FIELD_NAME), "");
    EXPECT_STREQ(vorn_port_list_text(ports, 0, VORN_FIELD_KIND), "");
    EXPECT_STREQ(vorn_port_list_text(ports, 0, 999), "");
    EXPECT_EQ(vorn_port_list_number(ports, 0, VORN_FIELD_NAME), 0u);
    EXPECT_EQ(vorn_port_list_count(nullptr), 0u);
    vorn_port_list_free(ports);
    vorn_port_list_free(nullptr);
}

TEST_F(LinuxPortsTest, TheConsoleIsToldApartByNameOrByWhereItLeads) {
    Tty("ttyS1", "serial8250");
    Tty("ttyUSB0", "ftdi_sio", true, "0403", "6001");
    WriteLine(sys / "class/tty/console/active", "tty0 ttyS1");
    fs::create_symlink(dev / "ttyS1", ports / "COM1");
    fs::create_symlink(dev / "ttyUSB0", ports / "COM2");

    const std::vector<PortInfo> list = ListPorts();
    ASSERT_EQ(list.size(), 4u);
    for (const PortInfo& port : list) {
        const bool console = port.device == dev / "ttyS1" || port.device == ports / "COM1";
        EXPECT_EQ(IsSystemConsole(port), console) << port.device;
    }
}

// A USB adapter's latency timer, as its driver shows it, makes the line's
// window longer; what is no timer counts as none.
TEST_F(LinuxPortsTest, TheLatencyTimerAsTheDriverShowsIt) {
    const struct {
        const char* file;  // nullptr: no such file
        uint32_t ms;
    } cases[] = {{"16", 16}, {"1", 1}, {"255", 255}, {"256", 0}, {"-1", 0}, {"x", 0}, {nullptr, 0}};
    unsigned minor = 0;
    for (const auto& c : cases) {
        ++minor;
        if (c.file != nullptr) {
            WriteLine(sys / "dev/char" / ("188:" + std::to_string(minor)) / "device/latency_timer",
                      c.file);
        }
        EXPECT_EQ(LatencyTimerMs(188, minor), c.ms) << (c.file ? c.file : "none");
    }
    // Without a root of the test's own, the system's: /dev/null has no timer.
    ::unsetenv("VORN_SYSFS_ROOT");
    EXPECT_EQ(LatencyTimerMs(1, 3), 0u);
}

// A controller of the test's own on a pseudo-terminal, under two names:
// vorn_find asks it once, by its first name, and tells its answer.
TEST_F(LinuxPortsTest, FindAsksEachDeviceOnceAndTellsItsAnswer) {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    fs::create_symlink(::ttyname(slave), ports / "COM5");
    fs::create_symlink(::ttyname(slave), ports / "COM6");
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread controller([&] {
        while (!stop) {
            pollfd entry{master, POLLIN, 0};
            char buffer[64];
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\x03' && ::write(master, "\x02VORN\x03", 6) == 6) {
                    ++asked;
                }
            }
        }
    });
    vorn_found found[4];
    size_t count = 0;
    vorn_error error{};
    const int code = vorn_find(300, found, 4, &count, &error);
    const int small = vorn_find(300, nullptr, 0, &count, &error);
    stop = true;
    controller.join();
    ::close(slave);
    ::close(master);
    ASSERT_EQ(code, 0) << error.message;
    EXPECT_EQ(small, VORN_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(found[0].port, "COM5");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found[0].answer), found[0].answer_length),
              "VORN");
    EXPECT_EQ(asked.load(), 2);  // once a search
}

TEST(SerialTailWindow, IsWhatTheLineAddsAtItsRate) {
    EXPECT_EQ(SerialTailWindowUs(true, 115200, 16), 500u);  // a pseudo-terminal: no wire
    EXPECT_EQ(SerialTailWindowUs(false, 115200, 0), 2000u + 1736u);
    EXPECT_EQ(SerialTailWindowUs(false, 115200, 16), 2000u + 1736u + 16000u);
    EXPECT_EQ(SerialTailWindowUs(false, 9600, 1), 2000u + 20833u + 1000u);
    EXPECT_EQ(SerialTailWindowUs(false, 0, 0), 2000u + 200000000u);  // no rate: the slowest
}

// Unix 98 pseudo-terminals have majors 136 to 143; the serial drivers'
// (ttyS 4, ttyUSB 188, ttyACM 166) and the rest are lines of their own.
TEST(SerialTailWindow, PseudoTerminalsAreTheirMajorsOnly) {
    const struct {
        unsigned major;
        bool pseudoTerminal;
    } kMajors[] = {{135, false}, {136, true},  {139, true},  {143, true}, {144, false},
                   {4, false},   {188, false}, {166, false}, {1, false},  {5, false}};
    for (const auto& row : kMajors) {
        EXPECT_EQ(IsPseudoTerminalMajor(row.major), row.pseudoTerminal) << row.major;
    }
}

}  // namespace
}  // namespace vorn
