// The narrow operating-system interface the serial link runs on. Each
// operation is one step of the link's algorithms; the link decides what a
// failure means.
//
// Every port stores the system's error number right at the call that failed
// (and at a transfer that was left pending, or that completed at once with
// nothing), and LastSystemError() returns that stored number: calls that
// succeed afterwards, and the clean-up of an abandoned transfer, leave it as
// it was.
#pragma once

#include <cstdint>
#include <memory>

#include "vorn/text.h"

namespace vorn {

// How a write or read request came back when it was started.
enum class IoStart {
    kCompleted,  // done at once; the byte count is final
    kPending,    // under way; wait for it, then fetch its result
    kFailed,     // refused at once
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
    virtual bool SetImmediateReadTimeouts() = 0;

    // Clears both I/O records and creates their completion events. The result
    // is checked later with HasIoEvents().
    virtual void CreateIoEvents() = 0;
    virtual bool HasIoEvents() const = 0;
    virtual void ReleaseIoEvents() = 0;

    // Line settings: read the driver's, change baud rate and data bits in the
    // copy read, write the copy back.
    virtual bool ReadLineSettings() = 0;
    virtual void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) = 0;
    virtual bool WriteLineSettings() = 0;
    virtual bool SetQueueSizes(uint32_t inputBytes, uint32_t outputBytes) = 0;

    // Discards what waits in the receive and transmit queues.
    virtual void Purge() = 0;
    // Bytes waiting in the input queue.
    virtual bool BytesWaiting(uint32_t& count) = 0;

    // The data must stay valid until the write has completed or was abandoned.
    virtual IoStart StartWrite(const uint8_t* data, uint32_t length, uint32_t& written) = 0;
    // True when the pending write has finished (well or not) within the time.
    virtual bool WaitWrite(uint32_t milliseconds) = 0;
    virtual bool GetWriteResult(uint32_t& written) = 0;
    // Gives up a pending write so that nothing of it goes out later.
    virtual void AbandonWrite() = 0;

    // A read that completes later lands in `buffer` only through
    // GetReadResult(): the system never writes into it behind the caller.
    virtual IoStart StartRead(uint8_t* buffer, uint32_t length, uint32_t& read) = 0;
    virtual bool WaitRead(uint32_t milliseconds) = 0;
    virtual bool GetReadResult(uint32_t& read) = 0;
    // Gives up a pending read whose wait ran out; nothing of it reaches the
    // buffer afterwards.
    virtual void AbandonRead() = 0;

    // Waits until input has arrived (or the line has changed) or until
    // `limitMicroseconds` have passed, and puts the microseconds it waited in
    // `waitedMicroseconds`. True when the port signalled input; false when the
    // time ran out, which a port may also report after a shorter slice of it.
    // A port that cannot wait for input pauses instead (100 ms at most), so
    // that a caller never spins.
    virtual bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) = 0;

    virtual void Sleep(uint32_t milliseconds) = 0;
    virtual uint32_t LastSystemError() const = 0;
    // The system's description of an error number. False when it has none;
    // LastSystemError() then tells why.
    virtual bool DescribeSystemError(uint32_t error, CString& text) = 0;
};

// The serial port of the platform this library was built for.
std::unique_ptr<CSerialPort> CreatePlatformSerialPort();

}  // namespace vorn
