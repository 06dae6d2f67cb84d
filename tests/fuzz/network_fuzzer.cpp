// SPDX-License-Identifier: MIT
// Fuzzes the link over the network against a scripted server that sends
// what the input says, when it says, whatever the link asks: floods of line
// data, of Telnet commands, sub-negotiations that never end, answers that
// come late or never. The sockets and the clock are this file's own, so
// that time passes only in waits; the model is the link's bounds. Opening
// takes at most the connection's 3 s and the settings' 1 s, each command at
// most its watch, write and answer bounds, however much the server sends,
// and the link never sends more than a bounded answer to what it is sent.
//
// The input: a first byte (bit 0: RFC 2217, else raw TCP; bits 1-2: the
// commands to send, 1 to 4; bit 3: a quiet budget of 200 ms, else 5.1 s),
// then events of three bytes and a body: a delay in ms, a repeat count and
// the length of the body, which the server sends repeat + 1 times in a row;
// the second byte's bit 0 scales the delays by 16, its bit 1 the repeats by
// 256 (a flood of megabytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "check.h"
#include "deadline.h"
#include "net/socket.h"
#include "net/tcp_transport.h"
#include "system.h"
#include "vorn/serio.h"

namespace {

using vorn::fuzz::Check;

class CFakeClock final : public vorn::CClock {
public:
    uint64_t NowUs() const override { return now; }
    uint64_t now = 1000000;
};
CFakeClock g_clock;

// The server's bytes reach the socket a segment at a time, and taking a
// byte costs time; so a take runs past a deadline by at most one segment's
// cost: the link looks at its deadline between takes. (Takes of 64 KiB
// from a socket that holds more are for the floods of the network tests:
// here they would cost a megabyte of flood for every second of a bound.)
constexpr size_t kSegmentBytes = 1460;
constexpr uint64_t kTakeCostUs = 64;
constexpr uint64_t kOneTakeMs = (kSegmentBytes * kTakeCostUs + 999) / 1000;

// A body sent `repeats` times in a row, from `atUs` on. It is kept as a
// run of whole copies of up to kRunBytes, so that a flood of a short
// body is handed over a run at a time rather than a copy at a time.
struct Arrival {
    Arrival(uint64_t at, const std::string& body, uint64_t repeats)
        : atUs(at), run(body), left(body.size() * repeats) {
        const uint64_t copies = std::min<uint64_t>(repeats, kRunBytes / body.size() + 1);
        for (uint64_t made = 1; made * 2 <= copies; made *= 2) {
            run += run;
        }
    }
    static constexpr size_t kRunBytes = 4096;
    uint64_t atUs;
    std::string run;
    uint64_t left;      // bytes still to send
    size_t offset = 0;  // into the run
};

// The server: what it will have sent by each moment, and what it got.
struct Server {
    std::deque<Arrival> arrivals;
    uint64_t sentToServer = 0;
    uint64_t sentByServer = 0;
    bool open = false;
} g_server;

bool Available() {
    return !g_server.arrivals.empty() && g_server.arrivals.front().atUs <= g_clock.now;
}

}  // namespace

namespace vorn {

bool DescribeError(uint32_t error, CString& text, uint32_t&) {
    text = CString::Formatted(L"error %d", static_cast<int>(error));
    return true;
}

// The system's clock too is the fuzzer's.
uint64_t MonotonicMicroseconds() {
    return g_clock.now;
}

// Nothing here cancels: the cancel is a flag no one raises, and a pause
// is time on the fuzzer's clock.
CCancel::CCancel() = default;
CCancel::~CCancel() = default;
void CCancel::Wake() noexcept {}
void CCancel::Drain() const noexcept {}

void SleepUnlessCancelled(uint32_t milliseconds, const CCancel*) {
    g_clock.now += uint64_t{milliseconds} * 1000;
}

// Only network names are opened here.
std::unique_ptr<CTransport> CreatePlatformSerialPort() {
    return CreateTcpTransport();
}

namespace net {

const ErrorNumbers& Errors() {
    static const ErrorNumbers numbers{110, 104, 93, 22, 115, 125};
    return numbers;
}

SocketHandle Connect(const std::string&, const std::string&, uint32_t, uint32_t&,
                     uint64_t& roundTripUs, const CCancel*, bool& lookedUp) {
    lookedUp = true;
    g_server.open = true;
    g_clock.now += 100;
    roundTripUs = 100;
    return 3;
}

void Close(SocketHandle) {
    g_server.open = false;
}

std::vector<Endpoint> Resolve(const std::string&, const std::string&, uint32_t&) {
    return {};
}
bool IsNumericHost(const std::string&) {
    return true;
}
SocketHandle StartConnect(const Endpoint&, uint32_t&) {
    return kNoSocket;
}
int FinishConnect(SocketHandle, uint32_t, uint32_t&, const CCancel*) {
    return -1;
}

long Send(SocketHandle, const uint8_t*, size_t length, uint32_t&) {
    g_server.sentToServer += length;
    return static_cast<long>(length);
}

long Receive(SocketHandle, uint8_t* buffer, size_t length, uint32_t& error) {
    if (!Available()) {
        if (g_server.arrivals.empty()) {
            error = Errors().reset;  // the script is over: the server goes
            return -1;
        }
        return 0;
    }
    // Taking bytes costs time, as it does: a server that sends faster than
    // the link takes its bytes always has more waiting.
    length = std::min(length, kSegmentBytes);
    Arrival& next = g_server.arrivals.front();
    size_t count = 0;
    while (count < length && next.left > 0) {
        const size_t piece = static_cast<size_t>(
            std::min<uint64_t>({length - count, next.run.size() - next.offset, next.left}));
        std::memcpy(buffer + count, next.run.data() + next.offset, piece);
        count += piece;
        next.left -= piece;
        next.offset = (next.offset + piece) % next.run.size();
    }
    g_clock.now += kTakeCostUs * count;
    if (next.left == 0) {
        g_server.arrivals.pop_front();
    }
    return static_cast<long>(count);
}

int Wait(SocketHandle, int events, uint32_t microseconds, uint32_t&, const CCancel*) {
    if ((events & kWritable) != 0) {
        return kWritable;
    }
    if (Available() || g_server.arrivals.empty()) {
        return kReadable;  // bytes, or the end, to be read
    }
    const uint64_t next = g_server.arrivals.front().atUs;
    if (next <= g_clock.now + microseconds) {
        g_clock.now = next;
        return kReadable;
    }
    g_clock.now += microseconds;
    return 0;
}

bool DescribeResolverError(uint32_t, CString&) {
    return false;
}

}  // namespace net
}  // namespace vorn

namespace {

// Runs `call` and checks that it took at most `boundMs` of the clock.
template <typename Call>
void Within(uint64_t boundMs, Call call) {
    const uint64_t start = g_clock.now;
    try {
        call();
    } catch (const CVORNRs232IoError&) {
    }
    if (g_clock.now - start > boundMs * 1000) {
        std::fprintf(stderr, "a call took %llu us, its bound %llu ms\n",
                     static_cast<unsigned long long>(g_clock.now - start),
                     static_cast<unsigned long long>(boundMs));
    }
    Check(g_clock.now - start <= boundMs * 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    vorn::DefaultClock() = &g_clock;
    g_server = Server();
    const bool telnet = (data[0] & 1) != 0;
    const int commands = 1 + ((data[0] >> 1) & 3);
    // Bit 3: a caller's short quiet budget rather than the link's own.
    const uint32_t quietMs = (data[0] & 8) != 0 ? 200 : CVORNSerio::kMaxQuietMs;
    const uint64_t scale = (data[1] & 1) != 0 ? 16 : 1;
    const uint64_t repeatScale = (data[1] & 2) != 0 ? 256 : 1;
    uint64_t at = g_clock.now;
    uint64_t total = 0;
    for (size_t i = 2; i + 3 <= size;) {
        const uint64_t delayMs = data[i] * scale;
        const uint64_t repeats = (data[i + 1] + 1u) * repeatScale;
        const size_t length = std::min<size_t>(data[i + 2], size - i - 3);
        const std::string body(reinterpret_cast<const char*>(data) + i + 3, length);
        i += 3 + length;
        at += delayMs * 1000;
        if (!body.empty()) {
            total += body.size() * repeats;
            g_server.arrivals.emplace_back(at, body, repeats);
        }
    }
    g_server.sentByServer = total;

    CVORNSerio link;
    link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    link.SetQuietBudget(quietMs);
    // The connection's bound, then the settings' (Telnet only), each with
    // the take under way when it passed.
    Within(3000 + 1000 + 2 * kOneTakeMs,
           [&] { link.Open(telnet ? L"rfc2217://h:1" : L"socket://h:1"); });
    // The device's answer window: the longer of the fixed schedule's and the
    // quiet budget. An owed answer is waited for twice that at most.
    const uint64_t windowMs = std::max<uint64_t>(CVORNSerio::kMaxQuietMs, quietMs);
    for (int c = 0; c < commands && link.IsOpen(); ++c) {
        // After an ask that went unanswered, the wait for its late answer;
        // the tail watch (its window and half a second more), the write's
        // 1 s; then the quiet budget, a read's 2 s and the held purge's 200 ms.
        Within(2 * windowMs + 4 + 500 + 1000 + 3 * kOneTakeMs, [&] { link.SendCmd(L"VR"); });
        CVORNSerio::CString answer;
        Within(quietMs + 2000 + 200 + 4 + 500 + 3 * kOneTakeMs, [&] { link.GetResponse(answer); });
    }
    // Close lets an owed answer come too, within the same bound.
    Within(2 * windowMs + 3 * kOneTakeMs, [&] { link.Close(); });
    // Replies are answers to requests, a few bytes each: never more than the
    // server sent, and the link's own few commands.
    Check(g_server.sentToServer <= 3 * total + 1024);
    vorn::DefaultClock() = &vorn::CSteadyClock::Instance();
    return 0;
}
