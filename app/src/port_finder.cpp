// SPDX-License-Identifier: MIT
#include "port_finder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "vorn/serio.h"

namespace vorn::app {
namespace {

void Probe(ProbeResult& result, long timeoutMs) {
    if (IsSystemConsole(result.port)) {
        result.outcome = ProbeResult::kConsole;
        result.text = "the system console";
        return;
    }
    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetQuietBudget(static_cast<uint32_t>(timeoutMs));
    const std::string& name = result.port.name;
    if (link.Open(FromAnsiBytes(name.data(), name.size())) != 0) {
        const bool held = IsHeldElsewhere(link.SystemError());
        result.outcome = held ? ProbeResult::kHeld : ProbeResult::kNotOpened;
        const std::string message = ToAnsiBytes(link.LastErrorText());
        result.text = held ? "held by another program" : message.substr(message.find('\n') + 1);
        return;
    }
    try {
        CString answer;
        link.SendCmd(L"VR");
        link.GetResponse(answer);
        result.outcome = ProbeResult::kAnswered;
        result.text = link.LastAnswerBytes();
    } catch (CVORNRs232IoError) {
        result.outcome = ProbeResult::kSilent;
    }
}

}  // namespace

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

std::vector<ProbeResult> ProbePorts(const std::vector<PortInfo>& ports, long timeoutMs,
                                    size_t mostAtOnce) {
    std::vector<ProbeResult> results(ports.size());
    std::vector<size_t> toAsk;
    for (size_t i = 0; i < ports.size(); ++i) {
        results[i].port = ports[i];
        // A port listed twice (a COMn link to a listed device) is asked once.
        const auto same = std::find_if(
            ports.begin(), ports.begin() + static_cast<long>(i), [&](const PortInfo& earlier) {
                return !ports[i].node.empty() && earlier.node == ports[i].node;
            });
        if (same != ports.begin() + static_cast<long>(i)) {
            results[i].outcome = ProbeResult::kSame;
            results[i].text = "the same port as " + same->name;
            continue;
        }
        toAsk.push_back(i);
    }
    // A pool of askers, each taking the next port not yet asked.
    std::atomic<size_t> next{0};
    auto asker = [&] {
        for (size_t at = next++; at < toAsk.size(); at = next++) {
            Probe(results[toAsk[at]], timeoutMs);
        }
    };
    std::vector<std::thread> askers;
    const size_t count = std::min(toAsk.size(), std::max<size_t>(mostAtOnce, 1));
    for (size_t i = 0; i < count; ++i) {
        askers.emplace_back(asker);
    }
    for (std::thread& thread : askers) {
        thread.join();
    }
    return results;
}

size_t PortsToAskAtOnce(size_t descriptorsToSpare) {
    return std::clamp<size_t>(descriptorsToSpare / 2, 1, kMostPortsAtOnce);
}

}  // namespace vorn::app
