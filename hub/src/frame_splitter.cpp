// SPDX-License-Identifier: MIT
#include "frame_splitter.h"

namespace vorn::hub {

// Sorts the reader's events into commands and counts of what was dropped, for this call alone. A
// restarted frame adds its text and its lost STX: 3 bytes of text raise strayBytes by 4. Overlong
// frames are counted by frame, not by byte.
CFrameSplitter::Result CFrameSplitter::Feed(const char* bytes, size_t length) {
    Result result;
    for (FrameEvent& event : m_reader.Feed(bytes, length)) {
        switch (event.kind) {
            case FrameEvent::kFrame:
                result.commands.push_back(std::move(event.text));
                break;
            case FrameEvent::kStray:
                result.strayBytes += event.text.size();
                break;
            case FrameEvent::kRestarted:  // its STX and text were no frame
                result.strayBytes += event.text.size() + 1;
                break;
            case FrameEvent::kOverlong:
                ++result.overlongFrames;
                break;
        }
    }
    return result;
}

}  // namespace vorn::hub
