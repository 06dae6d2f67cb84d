// SPDX-License-Identifier: MIT
#include "transport_table.h"

#include <cctype>
#include <string>
#include <utility>

#include "net/rfc2217_transport.h"
#include "net/socket.h"
#include "net/tcp_transport.h"
#include "system.h"

namespace vorn {
namespace {

struct Scheme {
    const char* prefix;
    std::unique_ptr<CTransport> (*create)();
};

// One row a transport that a name's scheme selects.
const Scheme kSchemes[] = {
    {"socket://", CreateTcpTransport},
    {"rfc2217://", CreateRfc2217Transport},
};

// What a name that begins like an address with a scheme of none of these
// opens: nothing, with the schemes there are. Taken for a device path, it
// would fail with "No such file or directory".
class CUnknownScheme final : public CTransport {
public:
    explicit CUnknownScheme(std::string scheme) : m_scheme(std::move(scheme)) {}

    CString DevicePath(const CString& portName) const override { return portName; }
    OpenOutcome Open(const CString&, const LineSettings&) override {
        return {OpenOutcome::kOpen, net::Errors().invalid};
    }
    bool IsOpen() const override { return false; }
    bool Close(uint32_t&) override { return true; }
    uint32_t Purge() override { return 0; }
    bool BytesWaiting(uint32_t&) override { return false; }
    IoOutcome Write(const uint8_t*, uint32_t, uint32_t) override {
        return {IoOutcome::kRefused, 0, net::Errors().invalid};
    }
    IoOutcome Read(uint8_t*, uint32_t, uint32_t) override {
        return {IoOutcome::kRefused, 0, net::Errors().invalid};
    }
    bool WaitForInput(uint32_t, uint32_t& waited) override {
        waited = 0;
        return false;
    }
    uint32_t TailWindowMicroseconds() override { return 0; }
    bool DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) override {
        if (!CTransport::DescribeSystemError(error, text, failure)) {
            return false;
        }
        text = WithMeaning(text, "'" + m_scheme +
                                     "' is no scheme the link knows: it takes socket://HOST:PORT "
                                     "(raw TCP) and rfc2217://HOST:PORT (Telnet, RFC 2217)");
        return true;
    }

private:
    std::string m_scheme;
};

// The scheme a name begins with, as in "tcp://" or "socket:/": two or more
// letters, digits, + - or ., then a colon and a slash. ("C:/" is a drive.)
std::string SchemeOf(const std::string& name) {
    size_t i = 0;
    while (i < name.size() && (std::isalnum(static_cast<unsigned char>(name[i])) != 0 ||
                               name[i] == '+' || name[i] == '-' || name[i] == '.')) {
        ++i;
    }
    const bool scheme = i >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 &&
                        name.compare(i, 2, ":/") == 0;
    if (!scheme) {
        return "";
    }
    return name.substr(0, name.compare(i, 3, "://") == 0 ? i + 3 : i + 2);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Schemes are the same in any case, as in every URL.
std::unique_ptr<CTransport> CreateTransportFor(const CString& portName) {
    const std::string scheme = SchemeOf(ToAnsiBytes(portName));
    if (scheme.empty()) {
        return CreatePlatformSerialPort();
    }
    for (const Scheme& known : kSchemes) {
        if (Lower(scheme) == known.prefix) {
            return known.create();
        }
    }
    return std::make_unique<CUnknownScheme>(scheme);
}

void CTransport::Sleep(uint32_t milliseconds) {
    SleepUnlessCancelled(milliseconds, m_cancel);
}

CString WithMeaning(const CString& systemText, const std::string& meaning) {
    std::wstring text = systemText.Str();
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    return CString(text) + CString(L": ") + FromAnsiBytes(meaning.data(), meaning.size());
}

bool CTransport::DescribeSystemError(uint32_t error, CString& text, uint32_t& failure) {
    return DescribeError(error, text, failure);
}

}  // namespace vorn
