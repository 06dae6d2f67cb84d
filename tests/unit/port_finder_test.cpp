// SPDX-License-Identifier: MIT
// --find asks a bounded number of ports at once, as descriptors allow, and
// every port in the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "port_finder.h"

namespace vorn::app {
namespace {

TEST(PortFinder, AsksAtMost128AtOnceAndFewerWhereDescriptorsAreShort) {
    EXPECT_EQ(PortsToAskAtOnce(65536), kMostPortsAtOnce);
    EXPECT_EQ(PortsToAskAtOnce(32), 16u);
    EXPECT_EQ(PortsToAskAtOnce(0), 1u);
}

// However few may be asked at once, every port gets its answer.
TEST(PortFinder, EveryPortIsAskedWhateverTheBound) {
    std::vector<PortInfo> ports(7);
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].name = "/nonexistent/vorn-port-" + std::to_string(i);
        ports[i].device = ports[i].name;
    }
    for (const size_t mostAtOnce : {size_t{1}, size_t{3}, size_t{128}}) {
        const std::vector<ProbeResult> results = ProbePorts(ports, 50, mostAtOnce);
        ASSERT_EQ(results.size(), ports.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].port.name, ports[i].name);
            EXPECT_EQ(results[i].outcome, ProbeResult::kNotOpened) << results[i].text;
        }
    }
}

// A port listed twice (a COMn link to a listed device) is asked once and
// named as the same; ports of other devices, or of none known, are each asked.
TEST(PortFinder, APortListedTwiceIsAskedOnce) {
    const struct {
        const char* node;
        ProbeResult::Outcome outcome;
    } kPorts[] = {{"188:0", ProbeResult::kNotOpened},
                  {"188:1", ProbeResult::kNotOpened},
                  {"188:0", ProbeResult::kSame},
                  {"", ProbeResult::kNotOpened},
                  {"", ProbeResult::kNotOpened}};
    std::vector<PortInfo> ports;
    for (const auto& row : kPorts) {
        PortInfo port;
        port.name = "/nonexistent/vorn-port-" + std::to_string(ports.size());
        port.device = port.name;
        port.node = row.node;
        ports.push_back(port);
    }
    const std::vector<ProbeResult> results = ProbePorts(ports, 50, 4);
    ASSERT_EQ(results.size(), ports.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].outcome, kPorts[i].outcome) << i << ": " << results[i].text;
    }
    EXPECT_EQ(results[2].text, "the same port as /nonexistent/vorn-port-0");
}

// Silent ports are asked side by side: eight that each keep the search
// waiting its whole time-out take about one time-out, not eight.
TEST(PortFinder, SilentPortsAreAskedSideBySide) {
    std::vector<int> masters;
    std::vector<PortInfo> ports;
    for (int i = 0; i < 8; ++i) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        masters.push_back(master);
        PortInfo port;
        port.name = ::ptsname(master);
        port.device = port.name;
        ports.push_back(port);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<ProbeResult> results = ProbePorts(ports, 200, 8);
    const auto took = std::chrono::steady_clock::now() - start;
    for (const ProbeResult& result : results) {
        EXPECT_EQ(result.outcome, ProbeResult::kSilent) << result.port.name << ": " << result.text;
    }
    EXPECT_LT(took, std::chrono::milliseconds(1200)) << "one after another takes 1600 ms";
    for (const int master : masters) {
        ::close(master);
    }
}

// Both listings from the same fields: a USB adapter under its stable name,
// a link of the port directory, a plain serial line.
TEST(PortFinder, ListsEachKindInBothForms) {
    PortInfo usb;
    usb.kind = PortInfo::kUsb;
    usb.name = "/dev/serial/by-id/usb-A1";
    usb.device = "/dev/ttyUSB0";
    usb.driver = "ftdi_sio";
    usb.vendorId = 0x0403;
    usb.productId = 0x6001;
    usb.serial = "A1";
    usb.product = "Maker Adapter";
    PortInfo link;
    link.kind = PortInfo::kLink;
    link.name = "COM3";
    link.device = "/dev/COM3";
    link.linkTarget = "/dev/pts/7";
    PortInfo line;
    line.name = "/dev/ttyS1";
    line.device = line.name;
    line.driver = "serial";
    PortInfo bare;  // nothing known of it but its name
    bare.name = "/dev/ttyX0";
    bare.device = bare.name;
    const std::vector<PortInfo> ports{usb, link, line, bare};
    EXPECT_EQ(PortListing(ports, false),
              "/dev/serial/by-id/usb-A1  (/dev/ttyUSB0, driver ftdi_sio, USB 0403:6001, serial A1, "
              "Maker Adapter)\n"
              "COM3  (/dev/COM3, driver link, -> /dev/pts/7)\n"
              "/dev/ttyS1  (driver serial)\n"
              "/dev/ttyX0\n");
    EXPECT_EQ(PortListing(ports, true),
              "/dev/serial/by-id/usb-A1\t/dev/ttyUSB0\tftdi_sio\t0403:6001\tA1\tMaker Adapter\n"
              "COM3\t/dev/COM3\tlink\t\t\t-> /dev/pts/7\n"
              "/dev/ttyS1\t/dev/ttyS1\tserial\t\t\t\n"
              "/dev/ttyX0\t/dev/ttyX0\t\t\t\t\n");
}

}  // namespace
}  // namespace vorn::app
