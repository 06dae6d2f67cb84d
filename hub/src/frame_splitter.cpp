// SPDX-License-Identifier: MIT
#include "frame_splitter.h"

namespace vorn::hub {

CFrameSplitter::Result CFrameSplitter::Feed(const char* bytes, size_t length) {
    constexpr char kStx = 0x02;
    constexpr char kEtx = 0x03;
    Result result;
    for (size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == kStx) {
            // A new frame; one left open before it is no frame.
            if (m_inFrame && !m_overlong) {
                result.strayBytes += m_text.size() + 1;
            }
            m_inFrame = true;
            m_overlong = false;
            m_text.clear();
        } else if (!m_inFrame) {
            ++result.strayBytes;
        } else if (c == kEtx) {
            if (!m_overlong) {
                result.commands.push_back(m_text);
            }
            m_inFrame = false;
            m_text.clear();
        } else if (!m_overlong) {
            m_text += c;
            if (m_text.size() > kMostCommandBytes) {
                m_overlong = true;
                ++result.overlongFrames;
                m_text.clear();
            }
        }
    }
    return result;
}

}  // namespace vorn::hub
