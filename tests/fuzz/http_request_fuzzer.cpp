// SPDX-License-Identifier: MIT
// Fuzzes what the HTTP face reads from a connection: the bytes, cut into
// pieces wherever the input says, parsed as the face parses them, within
// its bounds; the head's fields then go through the face's rules, and a
// body through the ask's reader. Nothing read may outgrow a bound, and no
// rule may take a field that does not say what it must.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ask_body.h"
#include "check.h"
#include "http_rules.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using vorn::fuzz::Check;

constexpr size_t kHeadBytes = 16384;
constexpr size_t kBodyBytes = 4096;

void Rules(const http::request_parser<http::string_body>& parser) {
    const auto& head = parser.get();
    const std::string host(head[http::field::host]);
    const std::string origin(head[http::field::origin]);
    const bool ours = vorn::hub::HostIsOurs(host, "127.0.0.1", 8080, {"cell-7.example"});
    if (ours) {
        // A Host the hub answers to names it, and its port.
        std::string lower;
        for (const char c : host) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        Check(lower.find("127.0.0.1:8080") != std::string::npos ||
              lower.find("localhost:8080") != std::string::npos ||
              lower.find("cell-7.example:8080") != std::string::npos);
    }
    if (vorn::hub::OriginIsOurs(origin, host)) {
        Check(!host.empty() && origin.find(host.substr(host.find_first_not_of(" \t"))) !=
                                   std::string::npos);
    }
    vorn::hub::IsJsonType(head[http::field::content_type]);
    const std::string authorization(head[http::field::authorization]);
    if (vorn::hub::BearerMatches(authorization, "s3cret")) {
        Check(authorization.find("s3cret") != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte: how many bytes a read takes at most.
    const size_t piece = 1 + data[0] % 64;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadBytes);
    parser.body_limit(kBodyBytes);
    parser.eager(true);
    size_t at = 0;
    beast::error_code error;
    // The face's buffer holds what is not parsed yet; a parser that wants
    // more is given the next piece with what it left.
    std::string pending;
    while (at < stream.size() && !parser.is_done()) {
        const size_t length = std::min(piece, stream.size() - at);
        pending.append(stream, at, length);
        at += length;
        const size_t used = parser.put(boost::asio::buffer(pending), error);
        pending.erase(0, used);
        if (error == http::error::need_more) {
            error = {};
            Check(pending.size() <= kHeadBytes + kBodyBytes + 64);
            continue;
        }
        if (error) {
            pending.clear();
            break;
        }
        if (parser.is_header_done()) {
            Rules(parser);
        }
    }
    if (!error && parser.is_done()) {
        Check(parser.get().body().size() <= kBodyBytes);
        vorn::hub::AskBody ask;
        if (vorn::hub::ParseAskBody(parser.get().body(), ask).empty()) {
            Check(ask.timeoutMs <= 60000);
        }
    }
    return 0;
}
