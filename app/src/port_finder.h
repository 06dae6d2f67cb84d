// SPDX-License-Identifier: MIT
// vorn-cmd --list and --find: the machine's serial ports, and which of them
// a controller answers on.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vorn/ports.h"

namespace vorn::app {

// One port a line. For a script (`tabs`): the name to pass, the device,
// the driver, USB vendor:product, the serial number and the product, apart
// by tabs; for a person, the name and what is known of it in words.
std::string PortListing(const std::vector<PortInfo>& ports, bool tabs);

// Asking the ports: vorn::ProbePorts (vorn/ports.h).
using vorn::ProbePorts;
using vorn::ProbeResult;

// How many ports --find asks at once: all of a machine's usual ports within
// one time-out, and no more than the descriptors the process has to spare
// allow (a port may take two: its own and a lock's).
constexpr size_t kMostPortsAtOnce = 128;
size_t PortsToAskAtOnce(size_t descriptorsToSpare);

}  // namespace vorn::app
