// SPDX-License-Identifier: MIT
// Naming a port, and asking ports whether a controller answers on them.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "link_internals.h"
#include "vorn/ports.h"
#include "vorn/serio.h"

namespace vorn {
namespace {

// Turns a user's argument into a port name, and asks a list of ports in parallel whether a
// controller answers. ProbePorts() sets aside entries that repeat a device, then lets a few
// threads and the caller's own share the rest; each port goes through Probe(), which opens a link
// of its own, sends one command and files the outcome. Results stay in the order of the ports
// given.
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
        // Keeps what follows the first line of the message. Without a line break find() gives
        // npos, npos + 1 is 0, and the whole message stays.
        result.text = held ? "held by another program" : message.substr(message.find('\n') + 1);
        return;
    }
    try {
        CString answer;
        link.SendCmd(L"VR");
        link.GetResponse(answer);
        // Whatever the answer says, its coming without an exception is what counts; its bytes are
        // kept for the caller to judge.
        result.outcome = ProbeResult::kAnswered;
        result.text = link.LastAnswerBytes();
    } catch (CVORNRs232IoError) {
        result.outcome = ProbeResult::kSilent;
        // Silent within the time-out given: no controller, for the search.
        vorn::CLinkInternals::ForgetOwedAnswer(link);
    }
}

}  // namespace

// Returns "" with `name` set, or the complaint with `name` untouched. "3" and "+3" both become
// COM3, "-3" is refused as out of range, and a lone "-" has no digits and so is taken as a name.
std::string PortFromArgument(const std::string& argument, CString& name) {
    const size_t digits = (!argument.empty() && (argument[0] == '-' || argument[0] == '+')) ? 1 : 0;
    const bool number = argument.size() > digits &&
                        argument.find_first_not_of("0123456789", digits) == std::string::npos;
    if (number) {
        const std::string range = "PORT must be a whole number from 0 to " +
                                  std::to_string(kHighestPort) + ", or a port name or path, not '" +
                                  argument + "'";
        // Ten digits at most, leading zeros included, always fit a long long, so strtoll cannot
        // overflow.
        if (argument[0] == '-' || argument.size() - digits > 10) {
            return range;
        }
        const long long value = std::strtoll(argument.c_str(), nullptr, 10);
        if (value > kHighestPort) {
            return range;
        }
        name = CString::Formatted(L"COM%d", static_cast<int>(value));
        return "";
    }
    if (argument.empty()) {
        return "PORT must not be empty";
    }
    name = FromAnsiBytes(argument.data(), argument.size());
    return "";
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
                // Ports without a node never match one another. For nodes A, B, A the third is
                // marked the same as the first, and only the first two are asked.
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
        // The atomic counter gives each index to one thread, which alone writes that result;
        // `results` is not resized meanwhile, so no lock is needed.
        for (size_t at = next++; at < toAsk.size(); at = next++) {
            Probe(results[toAsk[at]], timeoutMs);
        }
    };
    std::vector<std::thread> askers;
    // The calling thread is one of the count, hence the loop from 1: five ports with mostAtOnce 2
    // start one extra thread. A mostAtOnce of 0 counts as 1.
    const size_t count = std::min(toAsk.size(), std::max<size_t>(mostAtOnce, 1));
    try {
        for (size_t i = 1; i < count; ++i) {
            askers.emplace_back(asker);
        }
    } catch (const std::system_error&) {
        // The system's limits allow no more threads: those there are, and
        // this one, ask all the same.
    }
    asker();
    // The askers use this function's locals by reference, so they must all end before it returns.
    for (std::thread& thread : askers) {
        thread.join();
    }
    return results;
}

}  // namespace vorn
