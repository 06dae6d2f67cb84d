// SPDX-License-Identifier: MIT
#include "ask_body.h"

#include <nlohmann/json.hpp>

namespace vorn::hub {

using nlohmann::json;

// Three bytes make 24 bits, cut into four digits of 6 bits; a rest of one or two bytes is padded
// with "=" to four characters.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as a sum because size() - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // "VR" is 0x56 0x52, so v is 0x565200, whose first three groups are 21, 37 and 8: "VlI=".
        const uint32_t v =
            (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
    }
    return out;
}

// Strict: a space or line break fails it. Empty text succeeds with no bytes. On false, `bytes` may
// hold what was decoded up to then.
bool FromBase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    uint32_t value = 0;
    int bits = 0;
    size_t padding = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else if (c == '=') {
            ++padding;
            continue;
        }
        // Once a "=" was seen, another digit is an error: padding stands only at the end.
        if (digit < 0 || padding != 0) {
            return false;
        }
        // Old bits are never cleared; they shift out at the top, and the mask below picks the
        // byte. For "VlI=" the count goes 6, 12 (a byte out, 4 left), 10 (a byte out, 2 left).
        value = (value << 6) | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return text.size() % 4 == 0 && padding <= 2;
}

namespace {

// Leaves `timeoutMs` alone when the key is absent, so the caller's default stands.
std::string TimeoutOf(const json& body, uint32_t& timeoutMs) {
    const auto timeout = body.find("timeout_ms");
    if (timeout != body.end()) {
        // The type is checked before get(), which throws on a text. 50.0 is refused too, being a
        // floating-point number to the parser.
        if (!timeout->is_number_integer() || timeout->get<int64_t>() < 1 ||
            timeout->get<int64_t>() > 60000) {
            return "vorn-hub: timeout_ms is a whole number from 1 to 60000";
        }
        timeoutMs = static_cast<uint32_t>(timeout->get<int64_t>());
    }
    return "";
}

}  // namespace

std::string ParseAskBody(const std::string& text, AskBody& ask) {
    // With exceptions off, malformed text gives a discarded value, which is no object, so it gets
    // the same message as valid JSON of another kind.
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) {
        return "vorn-hub: the body must be a JSON object, such as {\"command\": \"VR\"}";
    }
    const auto command = body.find("command");
    const auto bytes = body.find("command_base64");
    const auto several = body.find("commands");
    ask.commands.clear();
    ask.several = false;
    // The first key of the right type wins, in the order command, command_base64, commands, and
    // the others are ignored. A key of the wrong type is passed over as if absent.
    if (command != body.end() && command->is_string()) {
        ask.commands.push_back(command->get<std::string>());
    } else if (bytes != body.end() && bytes->is_string()) {
        ask.commands.emplace_back();
        // Decoded straight into the element just added, which stays in `ask.commands` even when
        // this fails.
        if (!FromBase64(bytes->get<std::string>(), ask.commands.back())) {
            return "vorn-hub: command_base64 is no base64";
        }
    } else if (several != body.end() && several->is_array()) {
        ask.several = true;
        for (const json& one : *several) {
            if (!one.is_string()) {
                return "vorn-hub: \"commands\" is a list of texts";
            }
            ask.commands.push_back(one.get<std::string>());
        }
        if (ask.commands.empty() || ask.commands.size() > kMostCommandsInOneAsk) {
            return "vorn-hub: \"commands\" holds 1 to " + std::to_string(kMostCommandsInOneAsk) +
                   " commands";
        }
    } else {
        return "vorn-hub: the body needs \"command\" (text), \"command_base64\" (bytes) or "
               "\"commands\" (a list of texts)";
    }
    return TimeoutOf(body, ask.timeoutMs);
}

std::string ParseActionBody(const std::string& text, uint32_t& timeoutMs) {
    // Empty text is no valid JSON, so it must be let through before the parser sees it.
    if (text.empty()) {
        return "";
    }
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) {
        return "vorn-hub: an action's body, where there is one, is a JSON object, such as {}";
    }
    return TimeoutOf(body, timeoutMs);
}

}  // namespace vorn::hub
