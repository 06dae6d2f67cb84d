// SPDX-License-Identifier: MIT
#include "net/network_port.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "net/socket.h"
#include "system.h"
#include "telnet.h"

namespace vorn {
namespace {

using vorn::CDeadline;

constexpr char kRawScheme[] = "socket://";
constexpr char kTelnetScheme[] = "rfc2217://";
// How long a connection, and then the Telnet options it needs, may take.
constexpr uint32_t kConnectMs = 3000;
// How long the server may take to answer a setting.
constexpr uint32_t kSettingAnswerMs = 1000;
// How long the server may take to answer a purge before each command.
constexpr uint32_t kPurgeAnswerMs = 200;
// At most this much is taken from the socket at a time, and at most this
// much line data is kept unread: a server that never stops sending can
// neither hold the link nor swell it (the rest waits in the system's
// buffers, and TCP slows the server down).
constexpr size_t kMostTakenAtOnce = 64 * 1024;
constexpr size_t kMostLineDataKept = 64 * 1024;

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// "HOST:PORT" or "[HOST]:PORT" with a port from 1 to 65535.
bool SplitAddress(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string::npos) {
        return false;
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

class CNetworkPort final : public CSerialPort, private telnet::CParser::Listener {
public:
    ~CNetworkPort() override { ClosePort(); }

    CString BuildDevicePath(const CString& portName) override {
        const std::string name = ToAnsiBytes(portName);
        m_telnet = StartsWith(name, kTelnetScheme);
        const size_t schemeLength =
            std::char_traits<char>::length(m_telnet ? kTelnetScheme : kRawScheme);
        m_addressGood =
            SplitAddress(name.substr(std::min(schemeLength, name.size())), m_host, m_service);
        return portName;
    }

    bool OpenExclusive() override {
        if (!m_addressGood) {
            return Fail(net::Errors().invalid);
        }
        const CDeadline deadline = CDeadline::FromMilliseconds(kConnectMs);
        uint32_t error = 0;
        m_socket = net::Connect(m_host, m_service, kConnectMs, error, m_roundTripUs);
        if (m_socket == net::kNoSocket) {
            return Fail(error);
        }
        m_lost = false;
        m_purgeUnanswered = false;
        m_awaitingPurgeAnswer = false;
        m_pendingControl.clear();
        m_received.clear();
        m_answers.clear();
        m_options = telnet::COptions(OptionsHere(), OptionsThere());
        m_parser = telnet::CParser();
        if (m_telnet && !NegotiateComPort(deadline)) {
            const uint32_t reason = m_lastError;
            ClosePort();
            return Fail(reason);
        }
        return true;
    }

    bool HasHandle() const override { return m_socket != net::kNoSocket; }

    bool ClosePort() override {
        if (m_socket != net::kNoSocket) {
            net::Close(m_socket);
            m_socket = net::kNoSocket;
        }
        return true;
    }

    bool SetTransferTimeouts() override { return true; }
    void CreateIoEvents() override {}
    bool HasIoEvents() const override { return true; }
    void ReleaseIoEvents() override {}
    // The server keeps the settings of its line; only those set here change.
    bool ReadLineSettings() override { return true; }

    void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) override {
        m_baud = baud;
        m_dataBits = dataBits;
    }

    bool WriteLineSettings() override {
        if (!m_telnet) {
            return true;
        }
        m_answers.clear();
        const std::string request =
            telnet::ComPortCommand(telnet::kSetBaudRate, telnet::BigEndian32(m_baud)) +
            telnet::ComPortCommand(telnet::kSetDataSize,
                                   std::string(1, static_cast<char>(m_dataBits))) +
            // The link watches no line or modem state: notifications would
            // only be packets to wait behind.
            telnet::ComPortCommand(telnet::kSetLineStateMask, std::string(1, '\0')) +
            telnet::ComPortCommand(telnet::kSetModemStateMask, std::string(1, '\0'));
        if (!SendControl(request)) {
            return false;
        }
        const uint8_t baudAnswer = telnet::kSetBaudRate + telnet::kServerReply;
        const uint8_t sizeAnswer = telnet::kSetDataSize + telnet::kServerReply;
        const CDeadline deadline = CDeadline::FromMilliseconds(kSettingAnswerMs);
        while (m_answers.count(baudAnswer) == 0 || m_answers.count(sizeAnswer) == 0) {
            if (!AwaitTelnetAnswer(deadline)) {
                return false;
            }
        }
        const bool asAsked = m_answers[baudAnswer] == telnet::BigEndian32(m_baud) &&
                             m_answers[sizeAnswer] == std::string(1, static_cast<char>(m_dataBits));
        return asAsked || Fail(net::Errors().invalid);
    }

    bool SetQueueSizes(uint32_t, uint32_t) override { return true; }

    // Over Telnet the server purges its buffers too, and what it sent before
    // its answer to the purge is stale as well. The purge goes out with the
    // command, in one packet, and nothing the server sends before its answer
    // is taken for line data: a server that holds small packets back until
    // the last is acknowledged then has nothing to hold. One that does not
    // answer purges within kPurgeAnswerMs is not waited for again.
    uint32_t Purge() override {
        TakeWhatArrived();
        const auto dropped = static_cast<uint32_t>(m_received.size());
        m_received.clear();
        if (m_telnet && !m_lost && m_pendingControl.empty()) {
            m_pendingControl = telnet::ComPortCommand(
                telnet::kPurgeData, std::string(1, static_cast<char>(telnet::kPurgeBothBuffers)));
            m_awaitingPurgeAnswer = !m_purgeUnanswered;
            m_purgeDeadline = CDeadline::FromMilliseconds(kPurgeAnswerMs);
        }
        return dropped;
    }

    // Bytes that follow one another at the device reach us as far apart as
    // the line and the server's network make them: the local hand-over,
    // twenty characters at the line's rate, and the round trip, twice, as
    // seen when connecting.
    uint32_t TailWindowMicroseconds() override {
        constexpr uint64_t kLocalLineUs = 2000;
        constexpr uint64_t kMostRoundTripUs = 500000;
        const uint64_t baud = std::max<uint32_t>(m_baud, 1);
        return static_cast<uint32_t>(kLocalLineUs + 20 * 10 * 1000000 / baud +
                                     2 * std::min(m_roundTripUs, kMostRoundTripUs));
    }

    bool BytesWaiting(uint32_t& count) override {
        TakeWhatArrived();
        if (m_received.empty() && m_lost) {
            return Fail(m_lostError);
        }
        count = static_cast<uint32_t>(LineData().size());
        return true;
    }

    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        // A purge asked for goes first, in the same packet.
        std::string wire;
        wire.swap(m_pendingControl);
        const size_t controlBytes = wire.size();
        if (m_telnet) {
            telnet::AppendEscaped(wire, data, length);
        } else {
            wire.append(reinterpret_cast<const char*>(data), length);
        }
        m_purgeDeadline = CDeadline::FromMilliseconds(kPurgeAnswerMs);
        uint32_t error = 0;
        long sent =
            net::Send(m_socket, reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), error);
        if (sent < 0) {
            return {IoOutcome::kRefused, 0, error};
        }
        if (static_cast<size_t>(sent) == wire.size()) {
            return {IoOutcome::kDone, length, 0};
        }
        size_t done = static_cast<size_t>(sent);
        const CDeadline deadline = CDeadline::FromMilliseconds(waitMs);
        while (done < wire.size()) {
            const int ready =
                net::Wait(m_socket, net::kWritable, deadline.LeftUs(UINT32_MAX), error);
            if (ready == 0) {
                return {IoOutcome::kTimedOut, DataBytesIn(wire, controlBytes, done),
                        net::Errors().timedOut};
            }
            sent = ready < 0
                       ? -1
                       : net::Send(m_socket, reinterpret_cast<const uint8_t*>(wire.data()) + done,
                                   wire.size() - done, error);
            if (sent < 0) {
                return {IoOutcome::kFailed, DataBytesIn(wire, controlBytes, done), error};
            }
            done += static_cast<size_t>(sent);
        }
        return {IoOutcome::kDoneAfterWait, length, net::Errors().pending};
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        if (LineData().empty()) {
            TakeWhatArrived();
        }
        if (!LineData().empty()) {
            return {IoOutcome::kDone, Hand(buffer, length), 0};
        }
        if (m_lost) {
            return {IoOutcome::kRefused, 0, m_lostError};
        }
        const CDeadline deadline = CDeadline::FromMilliseconds(waitMs);
        while (LineData().empty()) {
            if (m_lost) {
                return {IoOutcome::kFailed, 0, m_lostError};
            }
            if (deadline.Passed()) {
                return {IoOutcome::kTimedOut, 0, net::Errors().timedOut};
            }
            if (!AwaitLineData(deadline)) {
                return {IoOutcome::kFailed, 0, m_lastError};
            }
        }
        return {IoOutcome::kDoneAfterWait, Hand(buffer, length), net::Errors().pending};
    }

    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const CDeadline deadline(limitMicroseconds);
        TakeWhatArrived();
        // Bytes that were only Telnet's own, or came before the purge's
        // answer, are no input: wait on for the line's.
        while (LineData().empty() && !m_lost && !deadline.Passed() && AwaitLineData(deadline)) {
        }
        waitedMicroseconds = static_cast<uint32_t>(limitMicroseconds - deadline.LeftUs());
        return !LineData().empty() || m_lost;
    }

    // The socket sends every command at once already.
    void PreferLowLatency(bool) override {}

    void Sleep(uint32_t milliseconds) override { SleepMilliseconds(milliseconds); }

    uint32_t LastSystemError() const override { return m_lastError; }

    bool DescribeSystemError(uint32_t error, CString& text) override {
        return net::DescribeResolverError(error, text) || DescribeError(error, text, m_lastError);
    }

private:
    // The options agreed to: binary and no go-ahead both ways (as a line
    // is), and the COM port option at this end only, the client's.
    static std::string OptionsHere() {
        return {static_cast<char>(telnet::kBinary), static_cast<char>(telnet::kSuppressGoAhead),
                static_cast<char>(telnet::kComPort)};
    }
    static std::string OptionsThere() {
        return {static_cast<char>(telnet::kBinary), static_cast<char>(telnet::kSuppressGoAhead)};
    }

    bool Fail(uint32_t error) {
        m_lastError = error;
        return false;
    }

    // How many of the caller's bytes the first `wireBytes` of `wire` carry,
    // after `controlBytes` of Telnet's own.
    uint32_t DataBytesIn(const std::string& wire, size_t controlBytes, size_t wireBytes) const {
        if (wireBytes <= controlBytes) {
            return 0;
        }
        if (!m_telnet) {
            return static_cast<uint32_t>(wireBytes - controlBytes);
        }
        uint32_t count = 0;
        for (size_t i = controlBytes; i < wireBytes; ++i, ++count) {
            if (static_cast<uint8_t>(wire[i]) == telnet::kIac) {
                ++i;
            }
        }
        return count;
    }

    bool NegotiateComPort(const CDeadline& deadline) {
        const std::string requests = m_options.Ask(telnet::kWill, telnet::kBinary) +
                                     m_options.Ask(telnet::kDo, telnet::kBinary) +
                                     m_options.Ask(telnet::kWill, telnet::kComPort);
        if (!SendControl(requests)) {
            return false;
        }
        while (m_options.LocalAsked(telnet::kComPort)) {
            if (!AwaitTelnetAnswer(deadline)) {
                return false;
            }
        }
        return m_options.LocalOn(telnet::kComPort) || Fail(net::Errors().unsupported);
    }

    // Waits until the server sends something, and takes it. False, with
    // the reason, when the deadline has passed (however much keeps coming)
    // or the connection is lost.
    bool AwaitServer(const CDeadline& deadline) {
        if (m_lost) {
            return Fail(m_lostError);
        }
        const uint64_t leftUs = deadline.LeftUs(UINT32_MAX);
        if (leftUs == 0) {
            return Fail(net::Errors().timedOut);
        }
        uint32_t error = 0;
        const int ready = net::Wait(m_socket, net::kReadable, static_cast<uint32_t>(leftUs), error);
        if (ready < 0) {
            return Fail(error);
        }
        if (ready == 0) {
            return Fail(net::Errors().timedOut);
        }
        TakeWhatArrived();
        return true;
    }

    // As AwaitServer, while the link waits for an answer of Telnet's own:
    // line data that comes meanwhile is stale, and dropped.
    bool AwaitTelnetAnswer(const CDeadline& deadline) {
        const bool ok = AwaitServer(deadline);
        m_received.clear();
        return ok;
    }

    // One wait for the server within `deadline`, and within the purge's own
    // while its answer is awaited, so that a server that never answers holds
    // back line data no longer than that. False when the wait failed for
    // another reason than time.
    bool AwaitLineData(const CDeadline& deadline) {
        const bool purgeFirst = m_awaitingPurgeAnswer && m_purgeDeadline.AtUs() < deadline.AtUs();
        return AwaitServer(purgeFirst ? m_purgeDeadline : deadline) ||
               m_lastError == net::Errors().timedOut;
    }

    // The line data that may be read: none while the purge's answer is
    // awaited, all once it has come or its time is over.
    const std::string& LineData() {
        static const std::string kNone;
        if (m_awaitingPurgeAnswer && m_purgeDeadline.Passed()) {
            m_awaitingPurgeAnswer = false;
            m_purgeUnanswered = true;
        }
        return m_awaitingPurgeAnswer ? kNone : m_received;
    }

    // Takes what the socket holds, answering Telnet's requests on the way.
    void TakeWhatArrived() {
        uint8_t chunk[4096];
        for (size_t taken = 0;
             !m_lost && taken < kMostTakenAtOnce && m_received.size() < kMostLineDataKept;
             taken += sizeof chunk) {
            uint32_t error = 0;
            const long n = net::Receive(m_socket, chunk, sizeof chunk, error);
            if (n < 0) {
                m_lost = true;
                m_lostError = error;
            } else if (n == 0) {
                break;
            } else if (m_telnet) {
                m_parser.Feed(chunk, static_cast<size_t>(n), m_received, *this);
                if (m_awaitingPurgeAnswer && m_received.size() >= kMostLineDataKept) {
                    m_received.clear();  // an honest server answers long before
                }
            } else {
                m_received.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
            }
            if (n > 0 && static_cast<size_t>(n) < sizeof chunk) {
                break;  // what the socket held; more is for the next look
            }
        }
        if (!m_replies.empty()) {
            std::string replies;
            replies.swap(m_replies);
            SendControl(replies);
        }
    }

    // Telnet's own bytes go out whole, within the bound of a write. One that
    // went out in part would leave the stream cut in the middle of a
    // sequence: the connection counts as lost then.
    bool SendControl(const std::string& bytes) {
        const CDeadline deadline = CDeadline::FromMilliseconds(kSettingAnswerMs);
        size_t done = 0;
        while (done < bytes.size()) {
            uint32_t error = 0;
            const long sent =
                net::Send(m_socket, reinterpret_cast<const uint8_t*>(bytes.data()) + done,
                          bytes.size() - done, error);
            if (sent < 0) {
                return Lose(error);
            }
            done += static_cast<size_t>(sent);
            if (done < bytes.size() &&
                net::Wait(m_socket, net::kWritable, deadline.LeftUs(UINT32_MAX), error) <= 0) {
                return Lose(error != 0 ? error : net::Errors().timedOut);
            }
        }
        return true;
    }

    bool Lose(uint32_t error) {
        m_lost = true;
        m_lostError = error;
        return Fail(error);
    }

    uint32_t Hand(uint8_t* buffer, uint32_t length) {
        const size_t count = std::min<size_t>(length, m_received.size());
        std::copy_n(m_received.data(), count, buffer);
        m_received.erase(0, count);
        return static_cast<uint32_t>(count);
    }

    void Request(uint8_t verb, uint8_t option) override {
        m_replies += m_options.Answer(verb, option);
    }

    // The server's answers to our settings; its notifications of line and
    // modem state, and anything else, are not needed by the link.
    void Subnegotiated(const std::string& body) override {
        if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == telnet::kComPort) {
            const uint8_t answer = static_cast<uint8_t>(body[1]);
            m_answers[answer] = body.substr(2);
            if (answer == telnet::kPurgeData + telnet::kServerReply && m_awaitingPurgeAnswer) {
                m_received.clear();  // sent before the purge
                m_awaitingPurgeAnswer = false;
            }
        }
    }

    bool m_telnet = false;
    bool m_addressGood = false;
    std::string m_host;
    std::string m_service;
    net::SocketHandle m_socket = net::kNoSocket;
    uint32_t m_lastError = 0;
    bool m_lost = false;
    bool m_purgeUnanswered = false;
    uint32_t m_lostError = 0;
    std::string m_received;  // line data taken from the socket, not yet read
    std::string m_replies;   // answers to the server's requests, to be sent
    telnet::CParser m_parser;
    telnet::COptions m_options{OptionsHere(), OptionsThere()};
    std::map<uint8_t, std::string> m_answers;  // by answer code, the value the server set
    uint32_t m_baud = 0;
    uint32_t m_dataBits = 0;
    uint64_t m_roundTripUs = 0;    // of the connection, as the connect took
    std::string m_pendingControl;  // to go out ahead of the next write
    bool m_awaitingPurgeAnswer = false;
    CDeadline m_purgeDeadline{0};
};

}  // namespace

bool IsNetworkAddress(const CString& portName) {
    const std::string name = ToAnsiBytes(portName);
    return StartsWith(name, kRawScheme) || StartsWith(name, kTelnetScheme);
}

std::unique_ptr<CSerialPort> CreateNetworkPort() {
    return std::make_unique<CNetworkPort>();
}

}  // namespace vorn
