// SPDX-License-Identifier: MIT
// What the platform gives both programs: what it needs before a program can
// run, and the standard streams as it has them.
#pragma once

#include <cstddef>
#include <cstdio>

#include "vorn/text.h"

namespace vorn::app {

enum class StartupResult { kOk, kNoModuleHandle, kNoCommandLine };

StartupResult StartPlatform();

// Whether a standard stream is a terminal (a console on Windows) rather
// than a pipe or a file.
bool IsTerminal(std::FILE* stream);

// Writes the text to a standard stream and flushes it: a Windows console
// takes it as wide text, so that every language shows; anything else gets
// its bytes in the code page. False when the stream did not take it all.
bool WriteText(std::FILE* stream, const CString& text);

// Reads at most `size` bytes of standard input as they come, waiting for
// some; 0 at its end, -1 when it cannot be read.
long ReadStandardInput(char* buffer, unsigned size);

// How many more descriptors (handles) the process may open, roughly.
size_t DescriptorsToSpare();

// The system's number for the first write that failed, 0 while none has.
int FirstWriteError();

// A reader that went away (`| head -1`) makes a write fail, as any other
// write error does, instead of ending the program with SIGPIPE.
void TreatBrokenPipesAsWriteErrors();

}  // namespace vorn::app
