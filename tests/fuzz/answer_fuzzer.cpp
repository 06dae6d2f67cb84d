// Fuzzes the answer assembler: the input is a script of chunks and empty
// polls that a fake port hands to GetResponse, whose result is checked against
// a plain model of the frame rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_serial_port.h"
#include "vorn/serio.h"

namespace {

using vorn::test::CFakeSerialPort;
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
// 50 empty polls in all; STX first; text until ETX; at most 511 text bytes.
Expected Model(const std::vector<std::vector<uint8_t>>& script) {
    std::vector<std::vector<uint8_t>> reads;
    for (const auto& chunk : script) {
        if (chunk.empty()) {
            reads.emplace_back();
        }
        for (size_t at = 0; at < chunk.size(); at += 512) {
            reads.emplace_back(chunk.begin() + at,
                               chunk.begin() + std::min(chunk.size(), at + 512));
        }
    }
    Expected result;
    size_t next = 0;
    int pollsLeft = 50;
    // The next chunk with data, or null when the polls run out first.
    auto nextData = [&]() -> const std::vector<uint8_t>* {
        for (;;) {
            if (next < reads.size() && !reads[next].empty()) {
                return &reads[next++];
            }
            ++next;
            ++result.emptyPolls;
            if (--pollsLeft == 0) {
                return nullptr;
            }
        }
    };
    const std::vector<uint8_t>* chunk = nextData();
    if (chunk == nullptr || (*chunk)[0] != kStx) {
        return result;
    }
    size_t position = 1;
    for (;;) {
        for (; position < chunk->size(); ++position) {
            const uint8_t byte = (*chunk)[position];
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto script = Script(data, size);
    const Expected expected = Model(script);

    auto owned = std::make_unique<CFakeSerialPort>();
    CFakeSerialPort& port = *owned;
    for (const auto& chunk : script) {
        port.reads.push_back(chunk.empty() ? vorn::test::Empty()
                                           : ReadEvent{ReadEvent::kData, chunk});
    }
    CVORNSerio link(std::move(owned));
    if (link.Open(L"COM1") != 0) {
        std::abort();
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

    std::vector<uint8_t> text = expected.text;
    text.erase(std::find(text.begin(), text.end(), 0), text.end());
    const CString expectedAnswer =
        vorn::FromAnsiBytes(reinterpret_cast<const char*>(text.data()), text.size());
    const bool sameResult = expected.ok ? code == 0 : code == vorn::kErrNoResponse;
    const bool sameMessage =
        expected.ok ||
        message == CString::Formatted(
                       L"++ Error %d: Incomplete or no response from VORN on %s\nresponse=\"%s\"",
                       vorn::kErrNoResponse, link.Device(), expectedAnswer);
    if (!sameResult || !(answer == expectedAnswer) || !sameMessage ||
        port.sleeps.size() != 1 + expected.emptyPolls || answer.GetLength() > 511) {
        std::abort();
    }
    return 0;
}
