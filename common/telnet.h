// SPDX-License-Identifier: MIT
// Telnet as serial device servers speak it, with the COM port control option
// (RFC 2217): the codes, a parser that splits what arrives into line data,
// option requests and sub-negotiations, and the option table both ends keep.
// Everything here treats the peer's bytes as untrusted: sub-negotiations are
// bounded, and an option is answered only when its state changes, so that
// no exchange of requests can go on for ever.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vorn::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// COM port option commands as the client sends them; the server answers
// each with the same command plus kServerReply.
constexpr uint8_t kSignature = 0;
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerReply = 100;
constexpr uint8_t kPurgeBothBuffers = 3;

// The longest sub-negotiation body kept (option byte included); a longer
// one is dropped whole.
constexpr size_t kMaxSubnegotiation = 64;

inline std::string Command(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

// Appends `data` with every IAC doubled, as line data travels.
inline void AppendEscaped(std::string& out, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out += static_cast<char>(data[i]);
        if (data[i] == kIac) {
            out += static_cast<char>(kIac);
        }
    }
}

// IAC SB option body IAC SE, the body escaped.
inline std::string Subnegotiation(uint8_t option, const std::string& body) {
    std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(option)};
    AppendEscaped(out, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSe);
    return out;
}

// A COM port option command with its value, ready to send.
inline std::string ComPortCommand(uint8_t command, const std::string& value) {
    return Subnegotiation(kComPort, static_cast<char>(command) + value);
}

inline std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

class CParser {
public:
    struct Listener {
        virtual ~Listener() = default;
        // WILL, WONT, DO or DONT for an option.
        virtual void Request(uint8_t verb, uint8_t option) = 0;
        // A whole sub-negotiation: the option, then its body, unescaped.
        virtual void Subnegotiated(const std::string& body) = 0;
    };

    // Appends the line data among `bytes` to `data` and tells `listener` of
    // the rest. A sequence cut between two calls goes on in the next one.
    void Feed(const uint8_t* bytes, size_t length, std::string& data, Listener& listener) {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t byte = bytes[i];
            switch (m_state) {
                case State::kData: {
                    // Line data comes in runs between commands: a run at once.
                    const size_t run = RunBeforeIac(bytes + i, length - i);
                    data.append(reinterpret_cast<const char*>(bytes) + i, run);
                    i += run;
                    if (i < length) {
                        m_state = State::kCommand;
                    }
                    break;
                }
                case State::kCommand:
                    m_state = State::kData;
                    if (byte == kIac) {
                        data += static_cast<char>(kIac);
                    } else if (byte >= kWill && byte <= kDont) {
                        m_verb = byte;
                        m_state = State::kOption;
                    } else if (byte == kSb) {
                        m_body.clear();
                        m_overlong = false;
                        m_state = State::kSubnegotiation;
                    }
                    // Every other command (NOP, GA, a stray SE...) has no meaning for a line.
                    break;
                case State::kOption:
                    m_state = State::kData;
                    listener.Request(m_verb, byte);
                    break;
                case State::kSubnegotiation: {
                    const size_t run = RunBeforeIac(bytes + i, length - i);
                    Keep(bytes + i, run);
                    i += run;
                    if (i < length) {
                        m_state = State::kSubnegotiationCommand;
                    }
                    break;
                }
                case State::kSubnegotiationCommand:
                    if (byte == kIac) {
                        Keep(&byte, 1);
                        m_state = State::kSubnegotiation;
                    } else if (byte == kSe) {
                        m_state = State::kData;
                        if (!m_overlong && !m_body.empty()) {
                            listener.Subnegotiated(m_body);
                        }
                    } else {
                        // Not allowed inside a sub-negotiation: the peer is
                        // lost, so drop what was gathered and read on as data.
                        m_state = State::kData;
                    }
                    break;
            }
        }
    }

private:
    enum class State { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationCommand };

    static size_t RunBeforeIac(const uint8_t* bytes, size_t length) {
        const void* iac = std::memchr(bytes, kIac, length);
        return iac == nullptr ? length
                              : static_cast<size_t>(static_cast<const uint8_t*>(iac) - bytes);
    }

    // Up to the bound; a body beyond it is overlong, and dropped when it ends.
    void Keep(const uint8_t* bytes, size_t count) {
        const size_t room = kMaxSubnegotiation - std::min(m_body.size(), kMaxSubnegotiation);
        m_body.append(reinterpret_cast<const char*>(bytes), std::min(count, room));
        if (count > room) {
            m_overlong = true;
        }
    }

    State m_state = State::kData;
    uint8_t m_verb = 0;
    std::string m_body;
    bool m_overlong = false;
};

// Which options are on at each end, and the answers a request calls for.
// An end that supports an option agrees to it; any other is refused. A
// request that changes nothing gets no answer.
class COptions {
public:
    // `local`: options this end will do; `remote`: options it lets the peer do.
    COptions(std::string local, std::string remote)
        : m_local(std::move(local)), m_remote(std::move(remote)) {}

    // Asks for an option at this end (WILL) or the peer's (DO) and returns
    // the request to send.
    std::string Ask(uint8_t verb, uint8_t option) {
        const bool mine = verb == kWill;
        State& state = (mine ? m_localState : m_remoteState)[option];
        if (state != State::kOff) {
            return std::string();
        }
        state = State::kAsked;
        return Command(verb, option);
    }

    // What to send back for a request received.
    std::string Answer(uint8_t verb, uint8_t option) {
        const bool mine = verb == kDo || verb == kDont;
        const bool positive = verb == kDo || verb == kWill;
        State& state = (mine ? m_localState : m_remoteState)[option];
        const uint8_t yes = mine ? kWill : kDo;
        const uint8_t no = mine ? kWont : kDont;
        if (positive) {
            if (state == State::kOn) {
                return std::string();
            }
            const bool supported =
                (mine ? m_local : m_remote).find(static_cast<char>(option)) != std::string::npos;
            const bool asked = state == State::kAsked;
            state = supported ? State::kOn : State::kOff;
            if (supported) {
                return asked ? std::string() : Command(yes, option);
            }
            return Command(no, option);
        }
        const State before = state;
        state = State::kOff;
        return before == State::kOn ? Command(no, option) : std::string();
    }

    bool LocalOn(uint8_t option) const { return m_localState[option] == State::kOn; }
    bool RemoteOn(uint8_t option) const { return m_remoteState[option] == State::kOn; }
    // True while this end waits for the peer's answer to its WILL.
    bool LocalAsked(uint8_t option) const { return m_localState[option] == State::kAsked; }

private:
    enum class State : uint8_t { kOff, kAsked, kOn };

    std::string m_local;
    std::string m_remote;
    State m_localState[256] = {};
    State m_remoteState[256] = {};
};

}  // namespace vorn::telnet
