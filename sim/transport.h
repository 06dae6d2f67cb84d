// SPDX-License-Identifier: MIT
// The emulator's line: a pseudo-terminal on POSIX, a COM port on Win32.
// Nothing here ever waits on the far side to read: writes take what the
// line takes now.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "options.h"

namespace vorn::sim {

class CTransport {
public:
    virtual ~CTransport() = default;

    // Takes the line named in `options`. On success `where` names it for the
    // banner; on failure `error` says why.
    virtual bool Start(const Options& options, std::string& where, std::string& error) = 0;

    enum class Event { kReadable, kWritable, kQuiet, kStop };
    // Waits up to `milliseconds` (for ever when negative) for bytes to read,
    // for room to write (when `wantWrite`), or for a request to stop.
    virtual Event Wait(long milliseconds, bool wantWrite) = 0;
    // What has arrived: the bytes read, 0 when none, negative when the line failed.
    virtual long Read(char* buffer, size_t size) = 0;
    // As much as the line takes now: the bytes taken, negative when the line failed.
    virtual long Write(const char* data, size_t size) = 0;
    // While input is held, Wait does not wake for bytes to read: the far side
    // is left to the line's own flow control until it is let go.
    virtual void HoldInput(bool held) = 0;
    // Waits `milliseconds` unless asked to stop; false when asked.
    virtual bool Pause(long milliseconds) = 0;
    // Lets the far side take what it has not read yet, then drops the line.
    virtual void HangUp() = 0;

    // Which client has the line: a line that serves one client after
    // another counts them, so that what one client set up is not the next's.
    virtual unsigned long Client() const { return 0; }

    // Why the emulator was asked to stop ("" while it was not).
    virtual std::string StopReason() const = 0;
    // The system's description of the last failure.
    virtual std::string LastError() const = 0;
};

// The line of this build's platform (a pseudo-terminal or a COM port).
std::unique_ptr<CTransport> CreateTransport();
// A TCP listener, one client at a time, on either platform.
std::unique_ptr<CTransport> CreateListener();
// How the banner names a listener at a numeric HOST and PORT. One that other
// computers can reach draws a warning on standard error: the line has no
// authentication.
std::string ListenerName(const std::string& host, const std::string& port, bool loopback);
// `line` as Telnet with the COM port option (RFC 2217) carries it.
std::unique_ptr<CTransport> CreateTelnetServer(std::unique_ptr<CTransport> line);

// Whether writing to `stream` now would make the emulator wait (a pipe that
// nobody reads, a terminal stopped with Ctrl-S).
bool WouldWait(std::FILE* stream);

// Makes the process fit to run before anything else: on POSIX, standard
// descriptors that were closed are opened on /dev/null, so that no file the
// emulator opens becomes one of them.
void PrepareProcess();

}  // namespace vorn::sim
