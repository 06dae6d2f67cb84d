// SPDX-License-Identifier: MIT
// The operating-system interface the link runs on, private to the library.
// A transport says what happened: opening names the step that failed and
// the system's number for it, a transfer returns its outcome. What the link
// makes of either (codes, messages) is the link's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cancel.h"
#include "deadline.h"
#include "vorn/text.h"

namespace vorn {

// The line the link asks for.
struct LineSettings {
    uint32_t baud = 0;
    uint32_t dataBits = 0;
    uint32_t queueBytes = 0;  // for receive and transmit, where the driver takes a size
};

// What became of opening a port. A transport that failed holds nothing.
struct OpenOutcome {
    enum Step {
        kOpened,         // nothing failed
        kOpen,           // the device or connection could not be opened
        kTimeouts,       // its transfer time-outs could not be set
        kReadSettings,   // its line settings could not be read
        kWriteSettings,  // the line could not be set as asked (or made ready for transfers)
    };
    Step failedStep = kOpened;
    uint32_t systemError = 0;  // the number the system gave at the failing call
};

// What became of one write or read.
struct IoOutcome {
    enum Status {
        kDone,           // finished at once; `count` may be 0 for a read
        kDoneAfterWait,  // under way first, then finished within the bound
        kTimedOut,       // still under way when the bound ran out; given up
        kFailed,         // under way first, then finished with a failure
        kRefused,        // refused at once
        kCancelled,      // under way first, then given up for the link's cancel
    };
    Status status = kDone;
    uint32_t count = 0;
    // The number the system gave at the call that decided the outcome: for
    // kDoneAfterWait with bytes, the "request under way" status (997 on
    // Win32, EINPROGRESS on POSIX); for kDone, the number of a read that
    // brought nothing.
    uint32_t systemError = 0;
};

class CTransport {
public:
    virtual ~CTransport() = default;

    // The device a port name stands for, as messages name it and Open takes it.
    virtual CString DevicePath(const CString& portName) const = 0;

    // Opens `device` for reading and writing, shared with nobody, and sets
    // the line up: reads return at once with what has arrived, `line` as
    // asked, the rest of the line's settings made safe for binary frames.
    virtual OpenOutcome Open(const CString& device, const LineSettings& line) = 0;
    virtual bool IsOpen() const = 0;
    // Closes the port. False, with the system's number in `systemError`, when
    // the system reports a failure; IsOpen() then tells whether the handle
    // is still held.
    virtual bool Close(uint32_t& systemError) = 0;
    // Lets go of what the port holds in this process without touching the
    // device or the line's settings: for a child process after fork, whose
    // parent goes on with the port. A port whose Close does no more than
    // that keeps this default.
    virtual void Abandon() {
        uint32_t ignored = 0;
        Close(ignored);
    }

    // Discards what waits in the receive and transmit queues. Returns how
    // many received bytes were discarded, as far as the system tells.
    virtual uint32_t Purge() = 0;
    // Bytes waiting to be read. False when the system cannot tell.
    virtual bool BytesWaiting(uint32_t& count) = 0;

    // Writes `length` bytes, waiting at most `waitMs` for a write that does
    // not finish at once. The transport keeps what it needs of the bytes for
    // as long as the system may still read them, so the caller's buffer is
    // free when this returns.
    virtual IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) = 0;
    // Reads at most `length` bytes into `buffer`, waiting at most `waitMs`
    // for a read that does not finish at once. Only bytes known to be there
    // reach the buffer: a read given up never writes into it later.
    virtual IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) = 0;

    // Waits until input has arrived (or the line has changed) or until
    // `limitMicroseconds` have passed, and puts the microseconds it waited in
    // `waitedMicroseconds`. True when the port signalled input; false when the
    // time ran out, which a transport may also report after a shorter slice
    // of it. A transport that cannot wait for input pauses instead (100 ms
    // at most), so that a caller never spins.
    virtual bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) = 0;

    // Asks the driver to hand over received bytes at once (on) or as it did
    // before (off), where it offers that. Closing gives the setting back too.
    virtual void PreferLowLatency(bool /*on*/) {}

    // How long bytes that a device sends right after an answer's last byte
    // may take to follow it here: what the line itself adds (a USB
    // adapter's latency timer, a device server's round trip, a few
    // character times), not what the device takes.
    virtual uint32_t TailWindowMicroseconds() = 0;

    // Pauses, waking early for the link's cancel.
    virtual void Sleep(uint32_t milliseconds);
    // The cancel every wait of this port wakes on; set by the link before
    // Open, and kept until the port goes.
    virtual void SetCancel(const CCancel* cancel) { m_cancel = cancel; }
    // The clock every bound of the link is measured on.
    virtual const CClock& Clock() const { return *DefaultClock(); }
    // The system's description of an error number. False when it has none,
    // with the reason in `failure`.
    virtual bool DescribeSystemError(uint32_t error, CString& text, uint32_t& failure);
    // What `error` means here beyond the system's words, where the port
    // knows ("the name was not looked up within 3 s ..."): kept when the
    // system has no text for the number too.
    virtual bool MeaningOf(uint32_t /*error*/, std::string& /*meaning*/) const { return false; }
    // What the user can do when opening `device` failed with `error`, where
    // the port can tell ("there is COM7: names are case-sensitive"); "" else.
    virtual std::string OpenAdvice(const CString& /*device*/, uint32_t /*error*/) const {
        return "";
    }

protected:
    bool Cancelled() const { return m_cancel != nullptr && m_cancel->Raised(); }
    const CCancel* m_cancel = nullptr;
};

// The serial port of the platform this library was built for.
std::unique_ptr<CTransport> CreatePlatformSerialPort();

// A system's text of an error with what it means here after it: "Invalid
// argument: the address names no TCP port ...". The system's own line end
// (Windows ends its texts with CR LF) goes.
CString WithMeaning(const CString& systemText, const std::string& meaning);

}  // namespace vorn
