// SPDX-License-Identifier: MIT
// Cuts STX text ETX frames out of a byte stream, however it is split: the
// one reader of frames for the emulator, the hub and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

struct FrameEvent {
    enum Kind {
        kFrame,      // text: the frame's text
        kStray,      // text: bytes that arrived outside any frame
        kOverlong,   // text: the start of a frame too long to keep, dropped
        kRestarted,  // text: an unfinished frame cut off by a new STX
    };
    Kind kind;
    std::string text;
};

class CFrameReader {
public:
    explicit CFrameReader(std::size_t maxText = 1024) : m_maxText(maxText) {}

    // Feeds bytes; returns what they completed, in order.
    std::vector<FrameEvent> Feed(const char* data, std::size_t length);

    // Whatever is unfinished, as stray bytes (for when the far side goes away).
    std::vector<FrameEvent> Flush();

private:
    enum class State { kIdle, kInFrame, kDiscarding };

    void EndStray(std::vector<FrameEvent>& events);

    std::size_t m_maxText;
    State m_state = State::kIdle;
    std::string m_text;
    std::string m_stray;
};

// The bytes shown readably: printable ASCII as is, everything else as \xNN.
std::string Printable(const std::string& bytes);

}  // namespace vorn
