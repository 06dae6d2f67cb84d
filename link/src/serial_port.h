// SPDX-License-Identifier: MIT
// The operating-system interface the serial link runs on, private to the
// library. The opening half is one call per step of opening a port, in the
// order the link makes them; the data half says what happened to a transfer.
//
// Every port stores the system's error number right at the call that failed,
// and LastSystemError() returns it: calls that succeed afterwards leave it as
// it was. A transfer carries its own number in its outcome instead.
#pragma once

#include <cstdint>
#include <memory>

#include "deadline.h"
#include "vorn/text.h"

namespace vorn {

// What became of one write or read.
struct IoOutcome {
    enum Status {
        kDone,           // finished at once; `count` may be 0 for a read
        kDoneAfterWait,  // under way first, then finished within the bound
        kTimedOut,       // still under way when the bound ran out; given up
        kFailed,         // under way first, then finished with a failure
        kRefused,        // refused at once
    };
    Status status = kDone;
    uint32_t count = 0;
    // The number the system gave at the call that decided the outcome: for
    // kDoneAfterWait with bytes, the "request under way" status (997 on
    // Win32, EINPROGRESS on POSIX); for kDone, the number of a read that
    // brought nothing.
    uint32_t systemError = 0;
};

class CSerialPort {
public:
    virtual ~CSerialPort() = default;

    // The full device path for a port name such as COM3. The port remembers
    // it for OpenExclusive().
    virtual CString BuildDevicePath(const CString& portName) = 0;

    // Opens the device path last built, for reading and writing, shared with nobody.
    virtual bool OpenExclusive() = 0;
    virtual bool HasHandle() const = 0;
    // Closes the port. Returns false when the system reports a failure; the
    // handle is then still held where the platform keeps it (HasHandle()).
    virtual bool ClosePort() = 0;

    // Reads return at once with what has arrived; a write may take 4000 ms.
    virtual bool SetTransferTimeouts() = 0;

    // Creates the completion events of the transfers. The result is checked
    // later with HasIoEvents().
    virtual void CreateIoEvents() = 0;
    virtual bool HasIoEvents() const = 0;
    virtual void ReleaseIoEvents() = 0;

    // Line settings: read the driver's, change baud rate and data bits in the
    // copy read, write the copy back.
    virtual bool ReadLineSettings() = 0;
    virtual void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) = 0;
    virtual bool WriteLineSettings() = 0;
    virtual bool SetQueueSizes(uint32_t inputBytes, uint32_t outputBytes) = 0;

    // Discards what waits in the receive and transmit queues. Returns how
    // many received bytes were discarded, as far as the system tells.
    virtual uint32_t Purge() = 0;
    // Bytes waiting in the input queue.
    virtual bool BytesWaiting(uint32_t& count) = 0;

    // Writes `length` bytes, waiting at most `waitMs` for a write that does
    // not finish at once. The port keeps what it needs of the bytes for as
    // long as the system may still read them, so the caller's buffer is free
    // when this returns.
    virtual IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) = 0;
    // Reads at most `length` bytes into `buffer`, waiting at most `waitMs`
    // for a read that does not finish at once. Only bytes known to be there
    // reach the buffer: a read given up never writes into it later.
    virtual IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) = 0;

    // Waits until input has arrived (or the line has changed) or until
    // `limitMicroseconds` have passed, and puts the microseconds it waited in
    // `waitedMicroseconds`. True when the port signalled input; false when the
    // time ran out, which a port may also report after a shorter slice of it.
    // A port that cannot wait for input pauses instead (100 ms at most), so
    // that a caller never spins.
    virtual bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) = 0;

    // Asks the driver to hand over received bytes at once (on) or as it did
    // before (off), where it offers that; a driver that does not is fine.
    // Closing the port gives the setting back too.
    virtual void PreferLowLatency(bool on) = 0;

    // How long bytes that a device sends right after an answer's last byte
    // may take to follow it here: what the line itself adds (a USB
    // adapter's latency timer, a device server's round trip, a few
    // character times), not what the device takes.
    virtual uint32_t TailWindowMicroseconds() = 0;

    virtual void Sleep(uint32_t milliseconds) = 0;
    // The clock every bound of the link is measured on.
    virtual const CClock& Clock() const { return *DefaultClock(); }
    virtual uint32_t LastSystemError() const = 0;
    // The system's description of an error number. False when it has none;
    // LastSystemError() then tells why.
    virtual bool DescribeSystemError(uint32_t error, CString& text) = 0;
};

// The serial port of the platform this library was built for.
std::unique_ptr<CSerialPort> CreatePlatformSerialPort();

}  // namespace vorn
