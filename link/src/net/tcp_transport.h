// SPDX-License-Identifier: MIT
// A port at a network address, as serial device servers offer them:
// socket://HOST:PORT carries the line's bytes as they are. HOST is a name,
// an IPv4 address or an IPv6 address in brackets. Layers such as RFC 2217
// run over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/kept_bytes.h"
#include "net/socket.h"
#include "transport.h"

namespace vorn {

class CTcpTransport final : public CTransport {
public:
    // How long a connection, and then what a layer over it needs, may take.
    static constexpr uint32_t kConnectMs = 3000;
    // At most this much is taken from the socket at a time, and at most
    // this much is kept unread: a server that never stops sending can
    // neither hold the link nor swell it (the rest waits in the system's
    // buffers, and TCP slows the server down).
    static constexpr size_t kMostTakenAtOnce = 64 * 1024;
    static constexpr size_t kMostKept = 64 * 1024;

    ~CTcpTransport() override;

    // A network address names itself.
    CString DevicePath(const CString& portName) const override { return portName; }
    OpenOutcome Open(const CString& device, const LineSettings& line) override;
    // Connects to the address after the name's scheme within `deadline`.
    OpenOutcome Connect(const CString& device, const LineSettings& line, const CDeadline& deadline);
    bool IsOpen() const override { return m_socket != net::kNoSocket; }
    bool Close(uint32_t& systemError) override;

    uint32_t Purge() override;
    bool BytesWaiting(uint32_t& count) override;
    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override;
    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override;
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override;
    uint32_t TailWindowMicroseconds() override;
    bool DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) override;
    // Says, after the system's text of `error`, what it means here, until
    // the next open: "Connection timed out" alone does not tell a user what
    // to do.
    void Explain(uint32_t error, const std::string& meaning);
    bool MeaningOf(uint32_t error, std::string& meaning) const override;

    // What has come, without waiting: at most `length` bytes into `buffer`,
    // 0 when nothing has, -1 with `error` once the connection is lost.
    long Take(uint8_t* buffer, size_t length, uint32_t& error);
    // Waits up to `deadline` for something to take. False, with `error`,
    // when the time ran out or the wait failed.
    bool AwaitInput(const CDeadline& deadline, uint32_t& error);

private:
    void TakeWhatArrived();

    net::SocketHandle m_socket = net::kNoSocket;
    CKeptBytes m_received;  // taken from the socket, not yet read
    bool m_lost = false;
    bool m_heardFrom = false;  // the server has sent something since the connection
    uint32_t m_lostError = 0;
    uint32_t m_baud = 0;
    uint64_t m_roundTripUs = 0;  // of the connection, as the connect took
    uint32_t m_explainedError = 0;
    std::string m_meaning;
};

std::unique_ptr<CTransport> CreateTcpTransport();

// How long a device server may hold back bytes that follow an answer, for
// a line at `baud` behind a network of `roundTripUs`.
uint32_t NetworkTailWindowUs(uint32_t baud, uint64_t roundTripUs);

// "HOST:PORT" or "[HOST]:PORT", after a scheme's "://", with a port from 1
// to 65535. Returns "" with `host` and `port` set, or what is wrong with
// the address, in words a user can act on.
std::string SplitAddress(const std::string& name, std::string& host, std::string& port);

}  // namespace vorn
