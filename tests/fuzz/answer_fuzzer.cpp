// SPDX-License-Identifier: MIT
// Fuzzes the answer assembler in both receive modes: the input is a script of
// chunks and empty polls that a fake port hands to GetResponse, whose result
// is checked against a plain model of the frame rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "check.h"
#include "fake_transport.h"
#include "vorn/serio.h"

namespace {

using vorn::CString;
using vorn::fuzz::Check;

using vorn::test::CFakeTransport;
using vorn::test::ReadEvent;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// Bytes below 0x40 are empty polls; any other byte starts a chunk whose
// length (1 to 700) comes from its low bits and the next byte.
std::vector<std::vector<uint8_t>> Script(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> script;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op < 0x40) {
            script.emplace_back();
            continue;
        }
        const size_t low = i < size ? data[i++] : 0;
        const size_t length = ((static_cast<size_t>(op & 0x3F) << 8) | low) % 700 + 1;
        const size_t take = std::min(length, size - i);
        if (take == 0) {
            break;
        }
        script.emplace_back(data + i, data + i + take);
        i += take;
    }
    return script;
}

struct Expected {
    bool ok = false;
    std::vector<uint8_t> text;
    size_t emptyPolls = 0;
};

// The rules, read straight: the port hands out at most 512 bytes a read;
// 50 empty polls in all (or no limit, for the frame alone); STX first; text
// until ETX; at most 511 text bytes.
Expected Model(const std::vector<std::vector<uint8_t>>& script, bool pollLimit = true) {
    // What each read hands out: a piece of a chunk (none for an empty poll).
    struct Read {
        const uint8_t* bytes;
        size_t size;
    };
    std::vector<Read> reads;
    for (const auto& chunk : script) {
        if (chunk.empty()) {
            reads.push_back({nullptr, 0});
        }
        for (size_t at = 0; at < chunk.size(); at += 512) {
            reads.push_back({chunk.data() + at, std::min<size_t>(chunk.size() - at, 512)});
        }
    }
    Expected result;
    size_t next = 0;
    int pollsLeft = 50;
    // The next read with data, or null when the polls run out first.
    auto nextData = [&]() -> const Read* {
        for (;;) {
            if (next < reads.size() && reads[next].size != 0) {
                return &reads[next++];
            }
            if (!pollLimit && next >= reads.size()) {
                return nullptr;
            }
            ++next;
            ++result.emptyPolls;
            if (--pollsLeft == 0 && pollLimit) {
                return nullptr;
            }
        }
    };
    const Read* chunk = nextData();
    if (chunk == nullptr || chunk->bytes[0] != kStx) {
        return result;
    }
    size_t position = 1;
    for (;;) {
        for (; position < chunk->size; ++position) {
            const uint8_t byte = chunk->bytes[position];
            if (byte == kEtx) {
                result.ok = true;
                return result;
            }
            if (result.text.size() == 511) {
                return result;
            }
            result.text.push_back(byte);
        }
        chunk = nextData();
        if (chunk == nullptr) {
            return result;
        }
        position = 0;
    }
}

}  // namespace

// The text as the link gives it: up to its first 0 byte.
CString AnswerText(std::vector<uint8_t> text) {
    text.erase(std::find(text.begin(), text.end(), 0), text.end());
    return vorn::FromAnsiBytes(reinterpret_cast<const char*>(text.data()), text.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the receive mode.
    const bool asSoonAsComplete = data[0] & 1;
    const auto script = Script(data + 1, size - 1);
    const Expected expected = Model(script);

    auto owned = std::make_unique<CFakeTransport>();
    CFakeTransport& port = *owned;
    for (const auto& chunk : script) {
        port.reads.push_back(chunk.empty() ? vorn::test::Empty()
                                           : ReadEvent{ReadEvent::kData, chunk});
    }
    vorn::test::CLinkOn link(std::move(owned));
    Check(link.Open(L"COM1") == 0);
    if (asSoonAsComplete) {
        link.SetReceiveMode(CVORNSerio::kReceiveAsSoonAsComplete);
    }

    CString answer;
    int32_t code = 0;
    CString message;
    try {
        code = link.GetResponse(answer);
    } catch (CVORNRs232IoError error) {
        code = error.m_nCode;
        message = error.m_strMessage;
    }

    const CString noResponse = CString::Formatted(
        L"++ Error %d: Incomplete or no response from VORN on %s\nresponse=\"%s\"",
        vorn::kErrNoResponse, link.Device(), answer);
    Check(code == 0 || (code == vorn::kErrNoResponse && message == noResponse));
    Check(answer.GetLength() <= 511);

    if (!asSoonAsComplete) {
        Check((code == 0) == expected.ok);
        Check(answer == AnswerText(expected.text));
        Check(port.sleeps.size() == 1 + expected.emptyPolls);
        return 0;
    }
    // As soon as complete: the quiet is bounded by time rather than polls,
    // so the frame is that of the model without a limit: an answer given
    // is all of it, one refused a part of it, and with no quiet in the
    // script at all the two agree.
    const Expected frame = Model(script, false);
    const std::wstring whole = AnswerText(frame.text).Str();
    if (code == 0) {
        Check(frame.ok && answer.Str() == whole);
    } else {
        Check(whole.compare(0, answer.Str().size(), answer.Str()) == 0);
    }
    const bool quiet = std::any_of(script.begin(), script.end(),
                                   [](const std::vector<uint8_t>& chunk) { return chunk.empty(); });
    if (!quiet) {
        Check((code == 0) == frame.ok && answer.Str() == whole);
    }
    // The quiet budget, and after a complete answer the one look for its
    // tail over the line's window.
    Check(port.quietUs <=
          uint64_t{CVORNSerio::kMaxQuietMs} * 1000 + (code == 0 ? port.tailWindowUs : 0));
    return 0;
}
