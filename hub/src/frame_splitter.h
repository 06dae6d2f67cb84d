// SPDX-License-Identifier: MIT
// A raw client's bytes as command frames: what comes before an STX, and a
// frame that outgrows the longest command, is dropped and told, never
// passed on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
    bool m_inFrame = false;
    bool m_overlong = false;
    std::string m_text;
};

}  // namespace vorn::hub
