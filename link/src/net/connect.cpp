// SPDX-License-Identifier: MIT
// Connecting within one deadline, on either platform's sockets.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "deadline.h"
#include "net/socket.h"

namespace vorn::net {
namespace {

// The resolver's answer, shared by the caller and the thread that asks: the
// caller may stop waiting for it, and the thread then finishes alone.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Endpoint> endpoints;
    uint32_t error = 0;
};

// A name's addresses within the deadline. A resolver can take seconds (a
// DNS server that never answers): the lookup runs on a thread of its own,
// which is left to finish by itself when the time runs out or the link's
// cancel comes. The resolver offers nothing to wait on with the cancel: the
// wait looks at it every few milliseconds.
std::vector<Endpoint> ResolveWithin(const std::string& host, const std::string& port,
                                    const CDeadline& deadline, const CCancel* cancel,
                                    uint32_t& error) {
    if (IsNumericHost(host)) {
        return Resolve(host, port, error);
    }
    auto lookup = std::make_shared<Lookup>();
    std::thread asker;
    try {
        asker = std::thread([lookup, host, port] {
            uint32_t failure = 0;
            std::vector<Endpoint> found = Resolve(host, port, failure);
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->endpoints = std::move(found);
            lookup->error = failure;
            lookup->finished = true;
            lookup->done.notify_one();
        });
    } catch (const std::system_error&) {
        return Resolve(host, port, error);  // no thread to be had: ask here
    }
    constexpr uint64_t kCancelLookUs = 5000;
    std::unique_lock<std::mutex> lock(lookup->mutex);
    bool finished = false;
    bool cancelled = false;
    for (uint64_t leftUs = deadline.LeftUs(); !finished && !cancelled && leftUs > 0;
         leftUs = deadline.LeftUs()) {
        const uint64_t sliceUs = cancel != nullptr ? std::min(leftUs, kCancelLookUs) : leftUs;
        finished = lookup->done.wait_for(lock, std::chrono::microseconds(sliceUs),
                                         [&] { return lookup->finished; });
        cancelled = cancel != nullptr && cancel->Raised();
    }
    finished = finished || lookup->finished;
    lock.unlock();
    if (!finished) {
        asker.detach();
        error = cancelled ? Errors().cancelled : Errors().timedOut;
        return {};
    }
    // The thread has answered and is ending: it ends wholly before the
    // caller goes on, the resolver's own state of the thread with it.
    asker.join();
    error = lookup->error;
    return std::move(lookup->endpoints);
}

}  // namespace

SocketHandle Connect(const std::string& host, const std::string& port, uint32_t timeoutMs,
                     uint32_t& error, uint64_t& roundTripUs, const CCancel* cancel,
                     bool& lookedUp) {
    const CDeadline deadline = CDeadline::FromMilliseconds(timeoutMs);
    const std::vector<Endpoint> endpoints = ResolveWithin(host, port, deadline, cancel, error);
    lookedUp = !endpoints.empty() || error != Errors().timedOut;
    if (endpoints.empty()) {
        return kNoSocket;
    }
    error = Errors().timedOut;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const uint64_t leftUs = deadline.LeftUs(UINT32_MAX);
        if (leftUs == 0) {
            error = Errors().timedOut;
            break;
        }
        const uint64_t startedUs = DefaultClock()->NowUs();
        const SocketHandle socket = StartConnect(endpoints[i], error);
        if (socket == kNoSocket) {
            continue;
        }
        const uint64_t shareUs = leftUs / (endpoints.size() - i);
        const int made = FinishConnect(socket, static_cast<uint32_t>(shareUs), error, cancel);
        if (made > 0) {
            roundTripUs = DefaultClock()->NowUs() - startedUs;
            return socket;
        }
        Close(socket);
        if (made == kWaitCancelled) {
            error = Errors().cancelled;
            break;
        }
        if (made == 0) {
            error = Errors().timedOut;
        }
    }
    return kNoSocket;
}

}  // namespace vorn::net
