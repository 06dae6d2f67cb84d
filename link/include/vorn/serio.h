// SPDX-License-Identifier: MIT
// The controller link: opens the controller's port at 115200 baud / 8 data
// bits, sends a command as one frame (STX, text, ETX) and assembles the
// answer frame.
//
// Errors. Open and Close return their code (0, or one of vorn::ErrorCode);
// SendCmd, GetResponse and ReadData throw CVORNRs232IoError (vorn/error.h).
// Either way LastError(), LastErrorText() and SystemError() hold the code,
// the message ("++ Error -1001: Couldn't open port COM3" and the system's
// reason) and the system's error number until the next call.
//
// Threads. A link is for one thread at a time: calls on one link from two
// threads at once must be serialised by the caller. Separate links are
// independent and may be used on separate threads at once, one port each.
// Cancel() is the one call that may come from any thread (and on POSIX
// from a signal handler) while another call is under way.
//
// Answers. An answer always belongs to the command just sent. An ask that
// ended before its answer's ETX was read (none came in time, it was cut
// off, it was cancelled) leaves that answer owed: the device may still send
// it within its answer window, the longer of the fixed schedule's 5.1 s and
// the time-out in force, counted from when the command was written (bytes
// of it stretch the window by as much from when they came, up to twice the
// window). The next command first lets an owed answer come and drops it,
// waiting until its ETX or the window's end and no longer; so does Close,
// so that the next program on the port does not get it, unless a cancel
// ended the ask. An ask whose answer's ETX was read owes nothing, even when
// it failed (too long, a bad first byte). A device that answers in time pays
// nothing.
//
// Text. Commands and answers are vorn::CString, wide text. On the wire they
// are bytes in the code page of the calling thread (on POSIX: the locale's
// multibyte encoding, set with setlocale; in the C locale each byte 0x80 to
// 0xFF stands for the character of that number). A command may take up to
// kMaxCommandLength bytes once converted; LastAnswerBytes() has an answer's
// own bytes, before conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/error.h"
#include "vorn/export.h"
#include "vorn/text.h"
#include "vorn/vornio.h"

namespace vorn {
class CTransport;  // the operating-system half, private to the library
class CLinkObserver;
struct CLinkInternals;
}  // namespace vorn

class VORN_API CVORNSerio : public CVornio {
public:
    static constexpr uint32_t kBaudRate = 115200;
    static constexpr uint32_t kDataBits = 8;
    static constexpr uint32_t kQueueBytes = 10000;
    static constexpr uint32_t kWriteWaitMs = 1000;
    static constexpr uint32_t kReadWaitMs = 2000;
    static constexpr uint32_t kPollPauseMs = 100;
    static constexpr int kEmptyPolls = 50;
    static constexpr int kMaxCommandLength = 253;
    static constexpr uint32_t kMaxChunk = 512;
    static constexpr uint32_t kMaxAnswerLength = 511;
    // The longest silence an answer may contain: the first pause and the 50
    // empty polls of the fixed schedule.
    static constexpr uint32_t kMaxQuietMs = kPollPauseMs * (kEmptyPolls + 1);
    // The longest tail wait SetTailWait takes.
    static constexpr uint32_t kMaxTailWaitMs = kMaxQuietMs;

    // How GetResponse waits for the answer.
    enum EReceiveMode {
        // The controller's own schedule: a 100 ms pause before the first
        // poll and after each empty one, 50 empty polls at most.
        kReceiveFixedSchedule,
        // Waits for the port to become readable and returns the moment the
        // ETX is in; gives up when the time spent waiting with nothing
        // arriving adds up to kMaxQuietMs. The frame rules and error texts
        // are those of the fixed schedule.
        kReceiveAsSoonAsComplete,
    };

    CVORNSerio();
    ~CVORNSerio() override;

    CVORNSerio(const CVORNSerio&) = delete;
    CVORNSerio& operator=(const CVORNSerio&) = delete;

    // Opens the port exclusively and sets it up. `portName`: COMn or another
    // name in the port directory ($VORN_PORT_DIR, else /dev; on Windows
    // \\.\COMn), a device path as it is (with a '/' on POSIX; beginning
    // with \\.\ or \\?\ on Windows), or a serial device server's
    // socket://HOST:PORT or rfc2217://HOST:PORT. Returns 0, or the code of
    // what failed (-1001 to -1004) with the port left closed. Opening a link
    // that is open does nothing and returns 0.
    int32_t Open(CString portName);
    // Lets an answer the line still owes come first (see Answers above),
    // then closes the port; 0, or -1005 when the system reports a failure.
    int32_t Close() override;
    bool IsOpen() override { return m_bOpen; }

    // Discards what waits in the port and writes `command` as one frame.
    // Returns 0; throws CVORNRs232IoError when the link is not open (-1008),
    // the command is too long (-1010) or holds STX, ETX or NUL (-1013), or
    // the write timed out or failed (-1006, -1007).
    int32_t SendCmd(CString command) override;
    // As SendCmd, for a command given as the bytes that go out as they are,
    // with no conversion: what a script passed on, say.
    int32_t SendCmdBytes(const std::string& command);
    // As SendCmdBytes, for `length` bytes at `command` (which may be null
    // when `length` is 0); the length is checked before anything is copied.
    int32_t SendCmdBytes(const char* command, std::size_t length);

    // Whether `command`, as bytes, goes out as one frame: kMaxCommandLength
    // bytes at most, none of them STX, ETX or NUL. Where one is, its index
    // goes to `frameByteAt`.
    enum ECommandFit { kCommandFits, kCommandTooLong, kCommandHoldsFrameByte };
    static ECommandFit FitOfCommand(const std::string& command, std::size_t* frameByteAt = nullptr);
    static ECommandFit FitOfCommand(const char* command, std::size_t length,
                                    std::size_t* frameByteAt = nullptr);
    // Waits for the answer frame in the receive mode set and puts its text in
    // `answer`. Returns 0; throws CVORNRs232IoError when no complete frame
    // came (-1014, with what came in the message and in `answer`) or the
    // port failed (-1008, -1009, -1011, -1012).
    int32_t GetResponse(CString& answer) override;
    // Reads what waits in the port, at most kMaxChunk bytes, into the start of
    // `buffer`, which must hold kMaxChunk bytes. Returns 0 when nothing waits.
    uint32_t ReadData(uint8_t* buffer);

    CString LookupSystemErrorText(uint32_t error);

    // Tails: bytes a device sends after an answer's ETX (a CR LF, the frame
    // again). They belong to that answer and are dropped, never taken for the
    // next one. A tail that follows its frame at once is covered in both
    // modes without a setting: before the command after the first answer,
    // the link watches the line up to as long after that answer as the line
    // itself may hold bytes back (a few milliseconds: see the README; no
    // wait when the caller took longer), and before each later command too
    // for a device that sent such a tail. A device whose tails come later needs
    // SetTailWait: before each command the link then waits until `ms` have
    // passed since the last answer (no wait when the caller took longer).
    // Without it, bytes found at a purge after that window tell of late
    // tails: the observer hears of them (TailDropped), and in the fast mode
    // the command fails with -1015 rather than risk a shifted answer.
    // 0 (the default) for none; at most kMaxTailWaitMs.
    void SetTailWait(uint32_t ms);
    uint32_t TailWait() const;

    // The fixed schedule is the default; the mode may change at any time.
    // In the fast mode the link asks the driver for low latency where it
    // offers it (a USB adapter holds received bytes back for a while
    // otherwise), and gives the setting back when the mode ends or at Close.
    void SetReceiveMode(EReceiveMode mode);
    // How long the fast mode waits with nothing arriving before it gives up
    // (kMaxQuietMs unless set; at least 1 ms, any larger number taken as it
    // is). The fixed schedule keeps its 50 x 100 ms.
    void SetQuietBudget(uint32_t milliseconds);

    // Sees every byte that crosses the port (vorn/trace.h); nullptr, the
    // default, for none. The observer must outlive its use by the link.
    void SetObserver(vorn::CLinkObserver* observer);

    // Ends the call under way on this link (Open's connection, SendCmd,
    // GetResponse, ReadData) within a few milliseconds: it fails with
    // -1016. Safe from any thread and, on POSIX, from a signal handler. A
    // cancel with no call under way has no effect on the next call. A
    // GetResponse that was cancelled leaves its answer owed: the next
    // command drops it first, as after a time-out; Close does not wait for
    // it. A cancel also ends those waits at once.
    void Cancel() noexcept;

    // Lets an answer the line still owes (after an ask that ended without
    // it) come and drops it now, rather than before the next command: the
    // observer hears of it (LateAnswerDropped). What Close does first. Waits
    // at most as long as the next command would; nothing when no answer is
    // owed, or when a cancel ended the ask that left it (the caller is done
    // waiting). A cancel ends it with -1016.
    void DropLateAnswer();

    // SendCmdBytes and GetResponse as one call: a cancel that comes at any
    // point of it, between the two steps too, ends it.
    int32_t AskBytes(const char* command, std::size_t length, CString& answer);

    // Wakes the call under way on this link without ending it: the thread
    // in that call runs the interrupt handler, then goes on waiting to the
    // same deadlines. Safe from any thread and, on POSIX, from a signal
    // handler: for a program whose signals must be handled on the thread
    // that asks (an interpreter's). No effect on a later call.
    void Poke() noexcept;
    // The handler a poke runs (nullptr for none), set while no call is
    // under way; it may call Cancel().
    void SetInterruptHandler(void (*handler)(void* context), void* context);

    // For a child process after fork(), whose parent goes on with the
    // port: lets go of it in this process without touching the device, its
    // settings or its lock, and leaves the link closed.
    void Abandon();

    // The bytes of the last answer as they came, before their conversion to
    // text: the same text GetResponse gave (or the partial one of -1014).
    const std::string& LastAnswerBytes() const;

    const CString& Device() const { return m_strDevice; }
    const CString& LastErrorText() const { return m_strLastError; }
    int32_t LastError() const { return m_nLastError; }
    uint32_t SystemError() const { return m_dwSysError; }

private:
    friend struct vorn::CLinkInternals;
    struct CState;  // what the link keeps beyond the fields below

    static constexpr size_t kReceiveBufferBytes = 1024;
    static_assert(kReceiveBufferBytes >= kMaxChunk, "a read must fit the receive buffer");

    bool Connected() const;
    int32_t SendFrame(const char* command, std::size_t length);
    int32_t FailToOpen(uint32_t step, uint32_t systemError);
    void PurgeAfterLastAnswer();
    void WatchForTail(uint64_t untilUs);
    void ProbeForTail(uint64_t untilUs);
    void ResyncAfterUnansweredCommand();
    void NoteArrival(const uint8_t* bytes, uint32_t count);
    uint32_t ReadWaiting(uint8_t* buffer);
    [[noreturn]] void RaiseCancelled();
    uint32_t DropWaitingBytes();
    // Records a failure: its code, the system's number for it (0 where the
    // failure is the link's own) and the text "++ Error <code>: " followed
    // by `format` filled in with `args`. Returns the code.
    template <typename... Args>
    int32_t Fail(int32_t code, uint32_t systemError, const wchar_t* format, const Args&... args) {
        m_nLastError = code;
        m_dwSysError = systemError;
        m_strLastError = CString::Formatted(L"++ Error %d: ", code);
        m_strLastError.AppendFormat(format, args...);
        return code;
    }
    // Records the failure as Fail does and throws it.
    template <typename... Args>
    [[noreturn]] void Raise(int32_t code, uint32_t systemError, const wchar_t* format,
                            const Args&... args) {
        Fail(code, systemError, format, args...);
        throw CVORNRs232IoError(m_nLastError, m_strLastError);
    }

    CString m_strDevice;
    CString m_strLastError;
    int32_t m_nLastError = 0;
    uint32_t m_dwSysError = 0;
    std::array<uint8_t, kReceiveBufferBytes> m_rxBuf{};
    // Stands for the port handle and its overlapped I/O records: chosen by
    // the name given to Open, unless set from inside the library.
    std::unique_ptr<vorn::CTransport> m_port;
    bool m_bOpen = false;
    std::unique_ptr<CState> m_state;
};
