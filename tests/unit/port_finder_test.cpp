// SPDX-License-Identifier: MIT
// --find asks a bounded number of ports at once, as descriptors allow, and
// every port in the end.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn::app
