// SPDX-License-Identifier: MIT
// The server's half of Telnet with the COM port option, over any line: it
// agrees to binary transmission, to going without go-ahead and to the COM
// port option, refuses every other option, and answers each COM port
// command with the value it takes (a pseudo line has no baud rate to set:
// it takes whatever it is told). Line data is escaped both ways.
#include <algorithm>
#include <memory>
#include <string>

#include "telnet.h"
#include "transport.h"

namespace vorn::sim {
namespace {

// While more than this of our own replies waits for a client that does not
// read them, nothing more of its is read: it cannot make them pile up.
constexpr size_t kMostRepliesWaiting = 64 * 1024;

class CTelnetServer final : public CTransport, private telnet::CParser::Listener {
public:
    explicit CTelnetServer(std::unique_ptr<CTransport> line) : m_line(std::move(line)) {}

    bool Start(const Options& options, std::string& where, std::string& error) override {
        if (!m_line->Start(options, where, error)) {
            return false;
        }
        where += " (RFC 2217)";
        return true;
    }

    Event Wait(long milliseconds, bool wantWrite) override {
        if (!m_received.empty()) {
            return Event::kReadable;
        }
        m_line->HoldInput(m_unsent.size() > kMostRepliesWaiting);
        const Event event = m_line->Wait(milliseconds, wantWrite || !m_unsent.empty());
        if (event == Event::kWritable && !m_unsent.empty()) {
            Flush();
            return m_unsent.empty() && wantWrite ? Event::kWritable : Event::kQuiet;
        }
        return event;
    }

    long Read(char* buffer, size_t size) override {
        NoticeNewClient();
        if (m_unsent.size() > kMostRepliesWaiting) {
            return 0;
        }
        char raw[4096];
        const long n = m_line->Read(raw, sizeof raw);
        if (n < 0) {
            return n;
        }
        NoticeNewClient();
        m_parser.Feed(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(n), m_received,
                      *this);
        Flush();
        const size_t count = std::min(size, m_received.size());
        m_received.copy(buffer, count);
        m_received.erase(0, count);
        return static_cast<long>(count);
    }

    long Write(const char* data, size_t size) override {
        NoticeNewClient();
        Flush();
        if (!m_unsent.empty()) {
            return 0;
        }
        telnet::AppendEscaped(m_unsent, reinterpret_cast<const uint8_t*>(data), size);
        Flush();
        return static_cast<long>(size);
    }

    void HoldInput(bool held) override { m_line->HoldInput(held); }
    bool Pause(long milliseconds) override { return m_line->Pause(milliseconds); }
    void HangUp() override {
        Flush();
        m_line->HangUp();
    }
    unsigned long Client() const override { return m_line->Client(); }
    std::string StopReason() const override { return m_line->StopReason(); }
    std::string LastError() const override { return m_line->LastError(); }

private:
    static std::string Supported() {
        return {static_cast<char>(telnet::kBinary), static_cast<char>(telnet::kSuppressGoAhead),
                static_cast<char>(telnet::kComPort)};
    }

    // Each client negotiates afresh, and nothing of the last one's is kept.
    void NoticeNewClient() {
        if (m_line->Client() != m_client) {
            m_client = m_line->Client();
            m_parser = telnet::CParser();
            m_options = telnet::COptions(Supported(), Supported());
            // What the last one left goes, memory and all.
            std::string().swap(m_received);
            std::string().swap(m_unsent);
        }
    }

    void Flush() {
        if (m_unsent.empty()) {
            return;
        }
        const long taken = m_line->Write(m_unsent.data(), m_unsent.size());
        if (taken > 0) {
            m_unsent.erase(0, static_cast<size_t>(taken));
        } else if (taken < 0) {
            m_unsent.clear();
        }
    }

    void Request(uint8_t verb, uint8_t option) override {
        m_unsent += m_options.Answer(verb, option);
    }

    void Subnegotiated(const std::string& body) override {
        if (body.size() < 2 || static_cast<uint8_t>(body[0]) != telnet::kComPort) {
            return;
        }
        const uint8_t command = static_cast<uint8_t>(body[1]);
        std::string value = body.substr(2);
        // A setting that carries 0 asks for the current value, and is answered with it.
        const bool asks = value.find_first_not_of('\0') == std::string::npos;
        if (command == telnet::kSignature) {
            value = "vorn-sim";
        } else if (command == telnet::kSetBaudRate && asks && value.size() == 4) {
            value = telnet::BigEndian32(m_baud);
        } else if (command == telnet::kSetBaudRate && value.size() == 4) {
            m_baud = (static_cast<uint32_t>(static_cast<uint8_t>(value[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(value[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(value[2])) << 8) |
                     static_cast<uint8_t>(value[3]);
        } else if (command == telnet::kSetDataSize && asks) {
            value = "\x08";
        } else if ((command == telnet::kSetParity || command == telnet::kSetStopSize) && asks) {
            value = "\x01";
        } else if (command > telnet::kPurgeData) {
            return;  // not a command of the option
        }
        m_unsent += telnet::ComPortCommand(command + telnet::kServerReply, value);
    }

    std::unique_ptr<CTransport> m_line;
    unsigned long m_client = 0;
    telnet::CParser m_parser;
    telnet::COptions m_options{Supported(), Supported()};
    std::string m_received;  // line data not read yet
    std::string m_unsent;    // what the line has not taken yet
    uint32_t m_baud = 115200;
};

}  // namespace

std::unique_ptr<CTransport> CreateTelnetServer(std::unique_ptr<CTransport> line) {
    return std::make_unique<CTelnetServer>(std::move(line));
}

}  // namespace vorn::sim
