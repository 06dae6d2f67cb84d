// SPDX-License-Identifier: MIT
#include "net/rfc2217_transport.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/tcp_transport.h"
#include "telnet.h"

namespace vorn {
namespace {

// How long the server may take to answer a setting.
constexpr uint32_t kSettingAnswerMs = 1000;
// How long the server may take to answer a purge before each command.
constexpr uint32_t kPurgeAnswerMs = 200;

class CRfc2217Transport final : public CTransport, private telnet::CParser::Listener {
public:
    CString DevicePath(const CString& portName) const override { return portName; }

    OpenOutcome Open(const CString& device, const LineSettings& line) override {
        const CDeadline deadline = CDeadline::FromMilliseconds(CTcpTransport::kConnectMs);
        const OpenOutcome connected = m_tcp.Connect(device, line, deadline);
        if (connected.failedStep != OpenOutcome::kOpened) {
            return connected;
        }
        m_lost = false;
        m_heardTelnet = false;
        m_purgeUnanswered = false;
        m_awaitingPurgeAnswer = false;
        m_pendingControl.clear();
        m_received.Clear();
        m_replies.clear();
        m_answers.clear();
        m_options = telnet::COptions(OptionsHere(), OptionsThere());
        m_parser = telnet::CParser();
        if (!NegotiateComPort(deadline)) {
            if (m_lastError == net::Errors().timedOut) {
                const std::string name = ToAnsiBytes(device);
                m_tcp.Explain(m_lastError,
                              m_heardTelnet
                                  ? "the server began Telnet's negotiation but did not finish "
                                    "it: it may not offer the COM port option (RFC 2217), or "
                                    "stopped answering"
                                  : "no Telnet answer came, so the server's port may be a raw "
                                    "TCP one, which socket://" +
                                        name.substr(name.find("://") + 3) + " reaches");
            }
            return FailAndClose(OpenOutcome::kOpen);
        }
        if (!SetLine(line.baud, line.dataBits)) {
            return FailAndClose(OpenOutcome::kWriteSettings);
        }
        return {};
    }

    bool IsOpen() const override { return m_tcp.IsOpen(); }
    bool Close(uint32_t& systemError) override { return m_tcp.Close(systemError); }
    void SetCancel(const CCancel* cancel) override {
        CTransport::SetCancel(cancel);
        m_tcp.SetCancel(cancel);
    }

    // The server purges its buffers too, and what it sent before its answer
    // to the purge is stale as well. The purge goes out with the command, in
    // one packet, and nothing the server sends before its answer is taken
    // for line data: a server that holds small packets back until the last
    // is acknowledged then has nothing to hold. One that does not answer
    // purges within kPurgeAnswerMs is not waited for again.
    uint32_t Purge() override {
        TakeWhatArrived();
        const auto dropped = static_cast<uint32_t>(m_received.Size());
        m_received.Clear();
        if (!m_lost && m_pendingControl.empty()) {
            m_pendingControl = telnet::ComPortCommand(
                telnet::kPurgeData, std::string(1, static_cast<char>(telnet::kPurgeBothBuffers)));
            m_awaitingPurgeAnswer = !m_purgeUnanswered;
            m_purgeDeadline = CDeadline::FromMilliseconds(kPurgeAnswerMs);
        }
        return dropped;
    }

    uint32_t TailWindowMicroseconds() override { return m_tcp.TailWindowMicroseconds(); }

    bool BytesWaiting(uint32_t& count) override {
        TakeWhatArrived();
        if (m_received.Empty() && m_lost) {
            return false;
        }
        count = static_cast<uint32_t>(LineDataSize());
        return true;
    }

    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        // A purge asked for goes first, in the same packet.
        std::string wire;
        wire.swap(m_pendingControl);
        const size_t controlBytes = wire.size();
        telnet::AppendEscaped(wire, data, length);
        m_purgeDeadline = CDeadline::FromMilliseconds(kPurgeAnswerMs);
        IoOutcome outcome = m_tcp.Write(reinterpret_cast<const uint8_t*>(wire.data()),
                                        static_cast<uint32_t>(wire.size()), waitMs);
        outcome.count =
            outcome.count == wire.size() ? length : DataBytesIn(wire, controlBytes, outcome.count);
        return outcome;
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        if (LineDataSize() == 0) {
            TakeWhatArrived();
        }
        if (LineDataSize() != 0) {
            return {IoOutcome::kDone, m_received.HandOver(buffer, length), 0};
        }
        if (m_lost) {
            return {IoOutcome::kRefused, 0, m_lostError};
        }
        const CDeadline deadline = CDeadline::FromMilliseconds(waitMs);
        while (LineDataSize() == 0) {
            if (m_lost) {
                return {IoOutcome::kFailed, 0, m_lostError};
            }
            if (deadline.Passed()) {
                return {IoOutcome::kTimedOut, 0, net::Errors().timedOut};
            }
            if (!AwaitLineData(deadline)) {
                const bool cancelled = m_lastError == net::Errors().cancelled;
                return {cancelled ? IoOutcome::kCancelled : IoOutcome::kFailed, 0, m_lastError};
            }
        }
        return {IoOutcome::kDoneAfterWait, m_received.HandOver(buffer, length),
                net::Errors().pending};
    }

    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const CDeadline deadline(limitMicroseconds);
        TakeWhatArrived();
        // Bytes that were only Telnet's own, or came before the purge's
        // answer, are no input: wait on for the line's.
        while (LineDataSize() == 0 && !m_lost && !deadline.Passed() && AwaitLineData(deadline)) {
        }
        waitedMicroseconds = static_cast<uint32_t>(limitMicroseconds - deadline.LeftUs());
        return LineDataSize() != 0 || m_lost;
    }

    bool DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) override {
        return m_tcp.DescribeSystemError(error, text, failure);
    }
    bool MeaningOf(uint32_t error, std::string& meaning) const override {
        return m_tcp.MeaningOf(error, meaning);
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

    OpenOutcome FailAndClose(OpenOutcome::Step step) {
        uint32_t ignored = 0;
        m_tcp.Close(ignored);
        return {step, m_lastError};
    }

    // How many of the caller's bytes the first `wireBytes` of `wire` carry,
    // after `controlBytes` of Telnet's own.
    static uint32_t DataBytesIn(const std::string& wire, size_t controlBytes, size_t wireBytes) {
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

    // Sets the server's line, and waits for its answers: false, with the
    // reason, when it did not set what was asked.
    bool SetLine(uint32_t baud, uint32_t dataBits) {
        const std::string size(1, static_cast<char>(dataBits));
        const std::string request =
            telnet::ComPortCommand(telnet::kSetBaudRate, telnet::BigEndian32(baud)) +
            telnet::ComPortCommand(telnet::kSetDataSize, size) +
            // The link watches no line or modem state: notifications would
            // only be packets to wait behind.
            telnet::ComPortCommand(telnet::kSetLineStateMask, std::string(1, '\0')) +
            telnet::ComPortCommand(telnet::kSetModemStateMask, std::string(1, '\0'));
        m_answers.clear();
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
        const bool asAsked =
            m_answers[baudAnswer] == telnet::BigEndian32(baud) && m_answers[sizeAnswer] == size;
        return asAsked || Fail(net::Errors().invalid);
    }

    // Waits until the server sends something, and takes it. False, with
    // the reason, when the deadline has passed (however much keeps coming)
    // or the connection is lost.
    bool AwaitServer(const CDeadline& deadline) {
        if (m_lost) {
            return Fail(m_lostError);
        }
        uint32_t error = 0;
        if (!m_tcp.AwaitInput(deadline, error)) {
            return Fail(error);
        }
        TakeWhatArrived();
        return true;
    }

    // As AwaitServer, while the link waits for an answer of Telnet's own:
    // line data that comes meanwhile is stale, and dropped.
    bool AwaitTelnetAnswer(const CDeadline& deadline) {
        const bool ok = AwaitServer(deadline);
        m_received.Clear();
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

    // How much line data may be read: none while the purge's answer is
    // awaited, all once it has come or its time is over.
    size_t LineDataSize() {
        if (m_awaitingPurgeAnswer && m_purgeDeadline.Passed()) {
            m_awaitingPurgeAnswer = false;
            m_purgeUnanswered = true;
        }
        return m_awaitingPurgeAnswer ? 0 : m_received.Size();
    }

    // Takes what the connection holds, answering Telnet's requests on the way.
    void TakeWhatArrived() {
        // As much as the connection keeps, in one take: it hands over what
        // it holds without moving the rest along.
        uint8_t* chunk = m_chunk.data();
        const size_t chunkSize = m_chunk.size();
        for (size_t taken = 0; !m_lost && taken < CTcpTransport::kMostTakenAtOnce &&
                               m_received.Size() < CTcpTransport::kMostKept;) {
            uint32_t error = 0;
            const long n = m_tcp.Take(chunk, chunkSize, error);
            if (n < 0) {
                m_lost = true;
                m_lostError = error;
                break;
            }
            m_parser.Feed(chunk, static_cast<size_t>(n), m_received.End(), *this);
            if (m_awaitingPurgeAnswer && m_received.Size() >= CTcpTransport::kMostKept) {
                m_received.Clear();  // an honest server answers long before
            }
            taken += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < chunkSize) {
                break;  // what the connection held; more is for the next look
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
        const IoOutcome outcome =
            m_tcp.Write(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()), kSettingAnswerMs);
        const bool whole =
            (outcome.status == IoOutcome::kDone || outcome.status == IoOutcome::kDoneAfterWait) &&
            outcome.count == bytes.size();
        if (whole) {
            return true;
        }
        m_lost = true;
        m_lostError = outcome.systemError != 0 ? outcome.systemError : net::Errors().timedOut;
        return Fail(m_lostError);
    }

    void Request(uint8_t verb, uint8_t option) override {
        m_heardTelnet = true;
        m_replies += m_options.Answer(verb, option);
    }

    // The server's answers to our settings; its notifications of line and
    // modem state, and anything else, are not needed by the link.
    void Subnegotiated(const std::string& body) override {
        m_heardTelnet = true;
        if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == telnet::kComPort) {
            const uint8_t answer = static_cast<uint8_t>(body[1]);
            m_answers[answer] = body.substr(2);
            if (answer == telnet::kPurgeData + telnet::kServerReply && m_awaitingPurgeAnswer) {
                m_received.Clear();  // sent before the purge
                m_awaitingPurgeAnswer = false;
            }
        }
    }

    CTcpTransport m_tcp;
    uint32_t m_lastError = 0;
    bool m_lost = false;
    bool m_heardTelnet = false;  // the server has spoken Telnet since the connection
    uint32_t m_lostError = 0;
    bool m_purgeUnanswered = false;
    CKeptBytes m_received;  // line data taken from the connection, not yet read
    std::string m_replies;  // answers to the server's requests, to be sent
    telnet::CParser m_parser;
    std::vector<uint8_t> m_chunk = std::vector<uint8_t>(CTcpTransport::kMostKept);
    telnet::COptions m_options{OptionsHere(), OptionsThere()};
    std::map<uint8_t, std::string> m_answers;  // by answer code, the value the server set
    std::string m_pendingControl;              // to go out ahead of the next write
    bool m_awaitingPurgeAnswer = false;
    CDeadline m_purgeDeadline{0};
};

}  // namespace

std::unique_ptr<CTransport> CreateRfc2217Transport() {
    return std::make_unique<CRfc2217Transport>();
}

}  // namespace vorn
