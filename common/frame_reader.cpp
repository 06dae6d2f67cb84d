// SPDX-License-Identifier: MIT
#include "frame_reader.h"

#include <cstdio>

namespace vorn {

// Turns the bytes collected outside frames into one event; with none collected it adds nothing.
void CFrameReader::EndStray(std::vector<FrameEvent>& events) {
    if (!m_stray.empty()) {
        events.push_back({FrameEvent::kStray, m_stray});
        m_stray.clear();
    }
}

// State and text are kept between calls, so a frame may arrive in several pieces.
std::vector<FrameEvent> CFrameReader::Feed(const char* data, std::size_t length) {
    std::vector<FrameEvent> events;
    for (std::size_t i = 0; i < length; ++i) {
        const char byte = data[i];
        switch (m_state) {
            case State::kIdle:
                if (byte == kStx) {
                    EndStray(events);
                    m_text.clear();
                    m_state = State::kInFrame;
                } else {
                    m_stray += byte;
                }
                break;
            case State::kInFrame:
                if (byte == kEtx) {
                    events.push_back({FrameEvent::kFrame, m_text});
                    m_text.clear();
                    m_state = State::kIdle;
                } else if (byte == kStx) {
                    // A second STX gives up the text so far and begins a new frame, so the state
                    // stays kInFrame.
                    events.push_back({FrameEvent::kRestarted, m_text});
                    m_text.clear();
                } else if (m_text.size() == m_maxText) {
                    events.push_back({FrameEvent::kOverlong, m_text});
                    m_text.clear();
                    m_state = State::kDiscarding;
                } else {
                    m_text += byte;
                }
                break;
            case State::kDiscarding:
                if (byte == kEtx) {
                    m_state = State::kIdle;
                } else if (byte == kStx) {
                    // m_text was emptied on entering this state, so the new frame starts clean.
                    m_state = State::kInFrame;
                }
                break;
        }
    }
    // Stray bytes do not wait for the next call: a run split over two calls gives two events.
    EndStray(events);
    return events;
}

std::vector<FrameEvent> CFrameReader::Flush() {
    std::vector<FrameEvent> events;
    if (m_state == State::kInFrame) {
        // Feed leaves m_stray empty, so nothing is overwritten. The STX is put back to show the
        // unfinished frame as received.
        m_stray = std::string(1, kStx) + m_text;
    }
    m_text.clear();
    m_state = State::kIdle;
    EndStray(events);
    return events;
}

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Backslash and quote are escaped too, so a backslash in the result always begins an
        // escape.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

}  // namespace vorn
