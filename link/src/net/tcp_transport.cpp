// SPDX-License-Identifier: MIT
#include "net/tcp_transport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "system.h"

namespace vorn {

// Carries bytes between a caller and a TCP connection whose socket never blocks. An address is
// split into host and port and connected within a deadline; from then on what comes in passes
// through TakeWhatArrived() into m_received, and reads are served from there. A lost connection is
// remembered in m_lost and told to readers only once the kept bytes are used up. Waits are bounded
// by a CDeadline and end early when the link's cancel is raised. Explain() keeps one meaning
// beside an error number, for the text of that error to carry.
std::string SplitAddress(const std::string& name, std::string& host, std::string& port) {
    static const char kForm[] = "; write HOST:PORT, or [IPv6 address]:PORT";
    const size_t scheme = name.find("://");
    const std::string text = scheme == std::string::npos ? name : name.substr(scheme + 3);
    // The last colon parts host and port, as an IPv6 address has colons of its own: "[::1]:4000"
    // gives "[::1]" and "4000". When the text ends in ']', that colon lies inside the brackets and
    // no port was given.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.back() == ']') {
        return std::string("the address names no TCP port") + kForm;
    }
    if (colon == 0) {
        return std::string("the address names no host") + kForm;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) {
        return std::string("the address names no TCP port after its colon") + kForm;
    }
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return std::string("the IPv6 address is not closed by ]") + kForm;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string::npos) {
        return std::string("an IPv6 address goes in brackets") + kForm;
    }
    // Tested before std::stol runs, so that it meets one to five digits and can neither throw nor
    // overflow. 65536 passes here and fails the range below.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stol(port) < 1 || std::stol(port) > 65535) {
        return "the TCP port is '" + port + "', and must be a number from 1 to 65535";
    }
    return "";
}

CTcpTransport::~CTcpTransport() {
    uint32_t ignored = 0;
    Close(ignored);
}

OpenOutcome CTcpTransport::Open(const CString& device, const LineSettings& line) {
    return Connect(device, line, CDeadline::FromMilliseconds(kConnectMs));
}

// The old meaning goes first, so that it cannot be shown for this attempt's error. The state of a
// former connection is reset only once the new one is made.
OpenOutcome CTcpTransport::Connect(const CString& device, const LineSettings& line,
                                   const CDeadline& deadline) {
    std::string host;
    std::string service;
    m_meaning.clear();
    const std::string problem = SplitAddress(ToAnsiBytes(device), host, service);
    if (!problem.empty()) {
        Explain(net::Errors().invalid, problem);
        return {OpenOutcome::kOpen, net::Errors().invalid};
    }
    // Rounded up, so that a last 300 us become 1 ms and not 0.
    const auto leftMs = static_cast<uint32_t>((deadline.LeftUs(UINT32_MAX) + 999) / 1000);
    uint32_t error = 0;
    bool lookedUp = true;
    m_socket = net::Connect(host, service, leftMs, error, m_roundTripUs, m_cancel, lookedUp);
    if (m_socket == net::kNoSocket) {
        if (!lookedUp) {
            Explain(error, "the name '" + host + "' was not looked up within " +
                               std::to_string((leftMs + 999) / 1000) +
                               " s: the name server does not answer; check the name and the "
                               "network's DNS, or give the address");
        }
        return {OpenOutcome::kOpen, error};
    }
    m_baud = line.baud;
    m_lost = false;
    m_lostError = 0;
    m_heardFrom = false;
    m_received.Clear();
    return {};
}

bool CTcpTransport::Close(uint32_t& systemError) {
    systemError = 0;
    if (m_socket != net::kNoSocket) {
        net::Close(m_socket);
        m_socket = net::kNoSocket;
    }
    return true;
}

// Takes in what the socket holds before clearing, so that bytes still in the system's buffers are
// dropped and counted too, up to the bound of one TakeWhatArrived().
uint32_t CTcpTransport::Purge() {
    TakeWhatArrived();
    const auto dropped = static_cast<uint32_t>(m_received.Size());
    m_received.Clear();
    return dropped;
}

uint32_t CTcpTransport::TailWindowMicroseconds() {
    return NetworkTailWindowUs(m_baud, m_roundTripUs);
}

// Bytes that follow one another at the device reach us as far apart as the
// line and the server's network make them: the local hand-over, twenty
// characters at the line's rate, and the round trip, twice (of half a
// second at most: a slower network is a stalled one).
uint32_t NetworkTailWindowUs(uint32_t baud, uint64_t roundTripUs) {
    constexpr uint64_t kLocalLineUs = 2000;
    constexpr uint64_t kMostRoundTripUs = 500000;
    // Ten bits a character: at 9600 baud with a 20 ms round trip, 2000 + 20833 + 40000 = 62833 us.
    // A baud of 0 counts as 1, which avoids a division by zero.
    return static_cast<uint32_t>(kLocalLineUs + 20 * 10 * 1000000 / std::max<uint32_t>(baud, 1) +
                                 2 * std::min(roundTripUs, kMostRoundTripUs));
}

// False only when the connection is lost and nothing is left to read; `count` is then not set.
bool CTcpTransport::BytesWaiting(uint32_t& count) {
    TakeWhatArrived();
    if (m_received.Empty() && m_lost) {
        return false;
    }
    count = static_cast<uint32_t>(m_received.Size());
    return true;
}

// Tries to send at once and waits only for the rest. An error on the first try is kRefused with
// nothing sent; a later one is kFailed with the bytes sent so far. One deadline covers the whole
// rest, not each wait.
IoOutcome CTcpTransport::Write(const uint8_t* data, uint32_t length, uint32_t waitMs) {
    uint32_t error = 0;
    long sent = net::Send(m_socket, data, length, error);
    if (sent < 0) {
        return {IoOutcome::kRefused, 0, error};
    }
    if (static_cast<size_t>(sent) == length) {
        return {IoOutcome::kDone, length, 0};
    }
    auto done = static_cast<uint32_t>(sent);
    const CDeadline deadline = CDeadline::FromMilliseconds(waitMs);
    while (done < length) {
        const int ready =
            net::Wait(m_socket, net::kWritable, deadline.LeftUs(UINT32_MAX), error, m_cancel);
        if (ready == 0) {
            return {IoOutcome::kTimedOut, done, net::Errors().timedOut};
        }
        // Must come before the test for a negative result, since kWaitCancelled is negative as
        // well.
        if (ready == net::kWaitCancelled) {
            return {IoOutcome::kCancelled, done, net::Errors().cancelled};
        }
        sent = ready < 0 ? -1 : net::Send(m_socket, data + done, length - done, error);
        if (sent < 0) {
            return {IoOutcome::kFailed, done, error};
        }
        done += static_cast<uint32_t>(sent);
    }
    return {IoOutcome::kDoneAfterWait, length, net::Errors().pending};
}

// Returns as soon as there is anything to hand over, without waiting for `length` bytes. A loss
// known beforehand is kRefused; one met while waiting is kFailed.
IoOutcome CTcpTransport::Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) {
    if (m_received.Empty()) {
        TakeWhatArrived();
    }
    if (!m_received.Empty()) {
        return {IoOutcome::kDone, m_received.HandOver(buffer, length), 0};
    }
    if (m_lost) {
        return {IoOutcome::kRefused, 0, m_lostError};
    }
    const CDeadline deadline = CDeadline::FromMilliseconds(waitMs);
    while (m_received.Empty()) {
        if (m_lost) {
            return {IoOutcome::kFailed, 0, m_lostError};
        }
        if (deadline.Passed()) {
            return {IoOutcome::kTimedOut, 0, net::Errors().timedOut};
        }
        uint32_t error = 0;
        if (!AwaitInput(deadline, error) && error == net::Errors().cancelled) {
            return {IoOutcome::kCancelled, 0, error};
        }
        // A time-out is left to the deadline test at the top of the loop, and a loss found while
        // taking to the m_lost test there.
        if (error != 0 && error != net::Errors().timedOut) {
            return {IoOutcome::kFailed, 0, error};
        }
    }
    return {IoOutcome::kDoneAfterWait, m_received.HandOver(buffer, length), net::Errors().pending};
}

// True for a lost connection as well, so that the caller goes on to read and learns of the error
// there.
bool CTcpTransport::WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) {
    const CDeadline deadline(limitMicroseconds);
    TakeWhatArrived();
    uint32_t error = 0;
    // AwaitInput() may succeed with nothing taken, so the kept bytes are looked at again each
    // round.
    while (m_received.Empty() && !m_lost && AwaitInput(deadline, error)) {
    }
    waitedMicroseconds = static_cast<uint32_t>(limitMicroseconds - deadline.LeftUs());
    return !m_received.Empty() || m_lost;
}

bool CTcpTransport::DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) {
    const bool described =
        net::DescribeResolverError(error, text) || DescribeError(error, text, failure);
    // The meaning is added only to the error number it was given for; other errors keep their
    // plain text.
    if (described && error == m_explainedError && !m_meaning.empty()) {
        text = WithMeaning(text, m_meaning);
    }
    return described;
}

bool CTcpTransport::MeaningOf(uint32_t error, std::string& meaning) const {
    if (error != m_explainedError || m_meaning.empty()) {
        return false;
    }
    meaning = m_meaning;
    return true;
}

void CTcpTransport::Explain(uint32_t error, const std::string& meaning) {
    m_explainedError = error;
    m_meaning = meaning;
}

// Bytes that came before a loss are handed over first; the error follows once they are gone.
long CTcpTransport::Take(uint8_t* buffer, size_t length, uint32_t& error) {
    if (m_received.Empty()) {
        TakeWhatArrived();
    }
    if (!m_received.Empty()) {
        return static_cast<long>(m_received.HandOver(buffer, static_cast<uint32_t>(length)));
    }
    if (m_lost) {
        error = m_lostError;
        return -1;
    }
    return 0;
}

// True means that the socket was ready and was looked at, not that bytes came: the look may have
// found the connection lost. Callers check m_received and m_lost themselves, or call Take().
bool CTcpTransport::AwaitInput(const CDeadline& deadline, uint32_t& error) {
    if (!m_received.Empty()) {
        return true;
    }
    if (m_lost) {
        error = m_lostError;
        return false;
    }
    const uint64_t leftUs = deadline.LeftUs(UINT32_MAX);
    if (leftUs == 0) {
        error = net::Errors().timedOut;
        return false;
    }
    const int ready =
        net::Wait(m_socket, net::kReadable, static_cast<uint32_t>(leftUs), error, m_cancel);
    if (ready <= 0) {
        error = ready == net::kWaitCancelled ? net::Errors().cancelled
                : ready < 0                  ? error
                                             : net::Errors().timedOut;
        return false;
    }
    TakeWhatArrived();
    return true;
}

// Stops at a short chunk, at a loss, or at either bound. `taken` counts whole chunks, so one call
// makes at most 16 receives of 4096 bytes.
void CTcpTransport::TakeWhatArrived() {
    uint8_t chunk[4096];
    for (size_t taken = 0; !m_lost && taken < kMostTakenAtOnce && m_received.Size() < kMostKept;
         taken += sizeof chunk) {
        uint32_t error = 0;
        const long n = net::Receive(m_socket, chunk, sizeof chunk, error);
        if (n < 0) {
            m_lost = true;
            m_lostError = error;
            // A device server that serves one client at a time turns the
            // next away by closing its connection at once.
            if (!m_heardFrom && m_meaning.empty()) {
                Explain(error,
                        "the server closed the connection before it sent anything: its port may "
                        "be busy with another client");
            }
            break;
        }
        m_heardFrom = m_heardFrom || n > 0;
        m_received.Append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof chunk) {
            break;  // what the socket held; more is for the next look
        }
    }
}

std::unique_ptr<CTransport> CreateTcpTransport() {
    return std::make_unique<CTcpTransport>();
}

}  // namespace vorn
