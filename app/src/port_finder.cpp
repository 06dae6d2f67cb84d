// SPDX-License-Identifier: MIT
#include "port_finder.h"

#include <algorithm>
#include <atomic>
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

std::string PortListing(const std::vector<PortInfo>& ports, bool tabs) {
    std::string text;
    for (const PortInfo& port : ports) {
        if (tabs) {
            text += port.name + "\t" + port.device + "\t" + port.driver + "\t" + port.usbId + "\t" +
                    port.serial + "\t" + port.product + "\n";
            continue;
        }
        std::string about;
        auto add = [&about](const std::string& what) {
            about += (about.empty() ? "" : ", ") + what;
        };
        if (port.device != port.name) {
            add(port.device);
        }
        if (!port.driver.empty()) {
            add("driver " + port.driver);
        }
        if (!port.usbId.empty()) {
            add("USB " + port.usbId);
        }
        if (!port.serial.empty()) {
            add("serial " + port.serial);
        }
        if (!port.product.empty()) {
            add(port.product);
        }
        text += port.name + (about.empty() ? "" : "  (" + about + ")") + "\n";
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
