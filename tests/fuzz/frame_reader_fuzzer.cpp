// SPDX-License-Identifier: MIT
// Fuzzes the emulator's frame reader: the byte stream, cut into pieces
// wherever the input says, gives the frames, restarts and overlong frames of
// a plain reading of the whole stream, and every byte outside a frame is
// reported as stray.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "frame_reader.h"

namespace {

using vorn::fuzz::Check;

using vorn::CFrameReader;
using vorn::FrameEvent;

// The whole stream read at once: the events but stray bytes, in order, and
// the stray bytes together.
struct Reading {
    std::vector<FrameEvent> events;
    std::string stray;
};

Reading Model(const std::string& stream, size_t maxText) {
    Reading reading;
    size_t i = 0;
    while (i < stream.size()) {
        const size_t stx = stream.find(vorn::kStx, i);
        if (stx == std::string::npos) {
            reading.stray += stream.substr(i);
            break;
        }
        reading.stray += stream.substr(i, stx - i);
        // A frame runs to its ETX; a new STX first restarts it.
        size_t end = stx + 1;
        while (end < stream.size() && stream[end] != vorn::kEtx &&
               stream[end] != vorn::kStx) {
            ++end;
        }
        const std::string text = stream.substr(stx + 1, end - stx - 1);
        if (text.size() > maxText) {
            reading.events.push_back({FrameEvent::kOverlong, text.substr(0, maxText)});
            // Discarded up to the ETX; an STX starts the next frame.
            i = end < stream.size() && stream[end] == vorn::kEtx ? end + 1 : end;
            continue;
        }
        if (end == stream.size()) {
            reading.stray += std::string(1, vorn::kStx) + text;  // cut off at the end
            break;
        }
        if (stream[end] == vorn::kEtx) {
            reading.events.push_back({FrameEvent::kFrame, text});
            i = end + 1;
        } else {
            reading.events.push_back({FrameEvent::kRestarted, text});
            i = end;
        }
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte sets the longest text kept, the second where the
    // stream is cut: after every (second byte % 16 + 1) bytes.
    const size_t maxText = data[0] % 32;
    const size_t piece = data[1] % 16 + 1;
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    CFrameReader reader(maxText);
    std::vector<FrameEvent> events;
    for (size_t at = 0; at < stream.size(); at += piece) {
        const std::string part = stream.substr(at, piece);
        for (FrameEvent& event : reader.Feed(part.data(), part.size())) {
            events.push_back(std::move(event));
        }
    }
    for (FrameEvent& event : reader.Flush()) {
        events.push_back(std::move(event));
    }

    const Reading expected = Model(stream, maxText);
    std::string stray;
    size_t next = 0;
    for (const FrameEvent& event : events) {
        if (event.kind == FrameEvent::kStray) {
            Check(!event.text.empty());
            stray += event.text;
            continue;
        }
        Check(next < expected.events.size());
        Check(event.kind == expected.events[next].kind);
        Check(event.text == expected.events[next].text);
        ++next;
    }
    Check(next == expected.events.size());
    Check(stray == expected.stray);
    return 0;
}
