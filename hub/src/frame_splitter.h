// SPDX-License-Identifier: MIT
// A raw client's bytes as command frames, by the one frame reader: what
// comes before an STX, and a frame that outgrows the longest command, is
// dropped and counted, never passed on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frame_reader.h"

namespace vorn::hub {

class CFrameSplitter {
public:
    // The longest command a frame may carry.
    static constexpr size_t kMostCommandBytes = 253;

    struct Result {
        std::vector<std::string> commands;  // the frames completed, without STX and ETX
        size_t strayBytes = 0;              // dropped outside a frame
        size_t overlongFrames = 0;          // dropped for outgrowing the bound
    };
    Result Feed(const char* bytes, size_t length);

private:
    CFrameReader m_reader{kMostCommandBytes};
};

}  // namespace vorn::hub
