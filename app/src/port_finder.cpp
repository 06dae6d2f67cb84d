// SPDX-License-Identifier: MIT
#include "port_finder.h"

#include <algorithm>
#include <cstdio>

namespace vorn::app {
namespace {}  // namespace

namespace {

std::string Device(const PortInfo& port) {
    return port.device;
}
// A link has no driver of its own: its kind stands in, as listings have
// always shown it.
std::string Driver(const PortInfo& port) {
    return port.kind == PortInfo::kLink && port.driver.empty() ? "link" : port.driver;
}
std::string UsbId(const PortInfo& port) {
    if (port.kind != PortInfo::kUsb) {
        return "";
    }
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", port.vendorId, port.productId);
    return text;
}
std::string Serial(const PortInfo& port) {
    return port.serial;
}
std::string Product(const PortInfo& port) {
    return port.kind == PortInfo::kLink ? "-> " + port.linkTarget : port.product;
}

// The fields of a port after its name, in the order both listings give
// them: tab-separated for scripts, and for people with a word before each
// (the device only where it is not the name already).
struct Field {
    const char* label;
    std::string (*value)(const PortInfo&);
};
const Field kFields[] = {
    {"", Device}, {"driver ", Driver}, {"USB ", UsbId}, {"serial ", Serial}, {"", Product},
};

}  // namespace

std::string PortListing(const std::vector<PortInfo>& ports, bool tabs) {
    std::string text;
    for (const PortInfo& port : ports) {
        text += port.name;
        std::string about;
        for (const Field& field : kFields) {
            const std::string value = field.value(port);
            if (tabs) {
                text += "\t" + value;
            } else if (!value.empty() && !(field.value == Device && value == port.name)) {
                about += (about.empty() ? "" : ", ") + (field.label + value);
            }
        }
        text += tabs || about.empty() ? "\n" : "  (" + about + ")\n";
    }
    return text;
}

size_t PortsToAskAtOnce(size_t descriptorsToSpare) {
    return std::clamp<size_t>(descriptorsToSpare / 2, 1, kMostPortsAtOnce);
}

}  // namespace vorn::app
