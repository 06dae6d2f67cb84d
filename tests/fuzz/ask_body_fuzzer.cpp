// SPDX-License-Identifier: MIT
// Fuzzes the JSON of an ask: it is taken or refused with a reason, never
// thrown out of; the commands it takes are 1 to 16, no more than the
// body's bytes, and base64 reads back to what was written. An action's
// body likewise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ask_body.h"
#include "check.h"

using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vorn::hub::AskBody ask;
    const std::string why = vorn::hub::ParseAskBody(text, ask);
    if (why.empty()) {
        Check(ask.timeoutMs <= 60000);
        Check(!ask.commands.empty() && ask.commands.size() <= vorn::hub::kMostCommandsInOneAsk);
        size_t bytes = 0;
        for (const std::string& command : ask.commands) {
            bytes += command.size();
        }
        Check(bytes <= text.size());
        Check(ask.several || ask.commands.size() == 1);
    } else {
        Check(why.rfind("vorn-hub: ", 0) == 0);
    }
    uint32_t timeoutMs = 0;
    const std::string actionWhy = vorn::hub::ParseActionBody(text, timeoutMs);
    Check(timeoutMs <= 60000);
    Check(actionWhy.empty() || actionWhy.rfind("vorn-hub: ", 0) == 0);
    std::string back;
    Check(vorn::hub::FromBase64(vorn::hub::Base64(text), back) && back == text);
    if (vorn::hub::FromBase64(text, back)) {
        Check(vorn::hub::Base64(back).size() == text.size());
    }
    return 0;
}
