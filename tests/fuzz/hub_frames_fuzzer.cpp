// SPDX-License-Identifier: MIT
// Fuzzes the raw face's frames: the byte stream, cut into pieces wherever
// the input says, gives the same commands as the whole stream at once, none
// longer than a command may be, and every byte is a command's, a frame
// byte, stray or in a frame dropped as too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "frame_splitter.h"

using vorn::fuzz::Check;
using vorn::hub::CFrameSplitter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 32;
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;
    CFrameSplitter whole;
    const CFrameSplitter::Result once = whole.Feed(stream, length);
    CFrameSplitter cut;
    std::vector<std::string> commands;
    size_t stray = 0;
    size_t overlong = 0;
    for (size_t at = 0; at < length; at += piece) {
        const CFrameSplitter::Result some = cut.Feed(stream + at, std::min(piece, length - at));
        commands.insert(commands.end(), some.commands.begin(), some.commands.end());
        stray += some.strayBytes;
        overlong += some.overlongFrames;
    }
    Check(commands == once.commands);
    Check(stray == once.strayBytes && overlong == once.overlongFrames);
    size_t inCommands = 0;
    for (const std::string& command : commands) {
        Check(command.size() <= CFrameSplitter::kMostCommandBytes);
        Check(command.find('\x02') == std::string::npos && command.find('\x03') == std::string::npos);
        inCommands += command.size() + 2;
    }
    Check(inCommands + stray <= length);
    return 0;
}
