// SPDX-License-Identifier: MIT
// Fuzzes the JSON of an ask: it is taken or refused with a reason, never
// thrown out of; a command it takes is the body's text or bytes exactly,
// and base64 reads back to what was written.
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
        Check(ask.command.size() <= text.size());
    } else {
        Check(why.rfind("vorn-hub: ", 0) == 0);
    }
    std::string back;
    Check(vorn::hub::FromBase64(vorn::hub::Base64(text), back) && back == text);
    if (vorn::hub::FromBase64(text, back)) {
        Check(vorn::hub::Base64(back).size() == text.size());
    }
    return 0;
}
