// SPDX-License-Identifier: MIT
// The serial port on Win32 overlapped I/O.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <vector>

#include "deadline.h"
#include "system.h"
#include "transport.h"
#include "win32/comm_api.h"

namespace vorn {
namespace {

// How long a cancelled transfer may take to come back before the port stops
// waiting for it and sets its record aside.
constexpr DWORD kReapWaitMs = 500;
// How many transfers the driver may keep from us before the line counts as
// broken: each costs a record for good and half a second to give up on.
constexpr size_t kMostSetAside = 4;
// Waits for input have a count of their own: past it the port pauses
// instead of waiting for events, and transfers go on.
constexpr size_t kMostInputWaitsSetAside = 4;
// The longest single wait for input before the queue is looked at again.
constexpr DWORD kInputSliceMs = 100;
// Event waits that end at once with nothing to read, in a row, before the
// port takes the driver's events for noise and pauses instead.
constexpr int kMostEmptyEvents = 3;

// One overlapped transfer: the system's record, its event, and the bytes the
// system reads from or writes into. They live together and are freed together,
// and never while the system may still use them.
class CIoRecord {
public:
    OVERLAPPED overlapped{};
    std::vector<uint8_t> bytes;
    DWORD events = 0;  // what a wait for line events reports
    bool inFlight = false;

    CIoRecord() = default;
    CIoRecord(const CIoRecord&) = delete;
    CIoRecord& operator=(const CIoRecord&) = delete;
    ~CIoRecord() {
        if (overlapped.hEvent != nullptr) {
            ::CloseHandle(overlapped.hEvent);
        }
    }
};

class CWin32SerialPort final : public CTransport {
public:
    explicit CWin32SerialPort(CCommApi& api) : m_api(api) {}
    ~CWin32SerialPort() override {
        ReleaseIoEvents();
        if (IsOpen()) {
            ClosePort();
        }
        Unlock();
        ReapSetAside();
    }

    // A name that begins with \\.\ or \\?\ is a device path already; any
    // other goes behind \\.\ (which COM10 and above need).
    CString DevicePath(const CString& portName) const override {
        const std::wstring& name = portName.Str();
        const bool path = name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"\\\\?\\", 0) == 0;
        return path ? portName : CString::Formatted(L"\\\\.\\%s", portName);
    }

    // The steps in the order the controller's tools have always taken them:
    // the handle, its time-outs, the transfers' events, the line settings
    // read and written back, the queue sizes.
    OpenOutcome Open(const CString& device, const LineSettings& line) override {
        m_lock = m_api.LockPort(LockName(device).c_str());
        if (m_lock == nullptr) {
            return {OpenOutcome::kOpen, m_api.LastError()};
        }
        // Shared with nobody (share mode 0), for overlapped transfers.
        m_hPort = m_api.Open(device.GetString(), {GENERIC_READ | GENERIC_WRITE, 0,
                                                  FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                                      FILE_ATTRIBUTE_NORMAL});
        m_emptyEvents = 0;
        if (!IsOpen()) {
            const DWORD error = m_api.LastError();
            Unlock();
            return {OpenOutcome::kOpen, error};
        }
        if (!SetTransferTimeouts()) {
            return FailAndClose(OpenOutcome::kTimeouts);
        }
        m_read = NewRecord();
        m_write = NewRecord();
        ZeroMemory(&m_dcb, sizeof m_dcb);
        m_dcb.DCBlength = sizeof(DCB);
        if (m_api.GetState(m_hPort, &m_dcb) == FALSE) {
            return FailAndClose(OpenOutcome::kReadSettings);
        }
        SetLine(line.baud, line.dataBits);
        if (m_api.SetState(m_hPort, &m_dcb) == FALSE ||
            m_api.Setup(m_hPort, line.queueBytes, line.queueBytes) == FALSE) {
            return FailAndClose(OpenOutcome::kWriteSettings);
        }
        // Clears what the last owner left: line errors and their flags.
        DWORD errors = 0;
        COMSTAT status{};
        m_api.ClearError(m_hPort, &errors, &status);
        if (m_read == nullptr || m_write == nullptr) {
            // The event's creation failed long before: its number is the one kept.
            return FailAndClose(OpenOutcome::kWriteSettings, m_lastError);
        }
        return {};
    }

    bool IsOpen() const override { return m_hPort != nullptr && m_hPort != INVALID_HANDLE_VALUE; }

    bool Close(uint32_t& systemError) override {
        ReleaseIoEvents();
        if (ClosePort()) {
            return true;
        }
        systemError = m_lastError;
        return false;
    }

    uint32_t Purge() override {
        m_seenWaiting = 0;
        DWORD errors = 0;
        COMSTAT status{};
        const DWORD waiting = m_api.ClearError(m_hPort, &errors, &status) ? status.cbInQue : 0;
        m_api.Purge(m_hPort, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return waiting;
    }

    // What the line adds: twenty characters at its rate and the system's
    // hand-over. A USB adapter's latency timer is its driver's setting,
    // which the port cannot read; a slower one needs a tail wait.
    uint32_t TailWindowMicroseconds() override {
        constexpr uint32_t kLocalLineUs = 2000;
        const uint32_t baud = std::max<uint32_t>(m_dcb.BaudRate, 1);
        return kLocalLineUs + 20 * 10 * 1000000 / baud;
    }

    // The count a wait for input has just read is taken as it is: the
    // queue only grows until the next read, and under Wine each look at it
    // costs a round trip to the server.
    bool BytesWaiting(uint32_t& count) override {
        if (m_seenWaiting != 0) {
            count = m_seenWaiting;
            m_seenWaiting = 0;
            return true;
        }
        DWORD errors = 0;
        COMSTAT status{};
        if (!m_api.ClearError(m_hPort, &errors, &status)) {
            return Fail();
        }
        count = status.cbInQue;
        return true;
    }

    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        if (!Ready(m_write)) {
            return {IoOutcome::kRefused, 0, m_lastError};
        }
        // The record keeps its own copy, so a write that outlives its wait
        // never reads bytes the caller has moved on from.
        m_write->bytes.assign(data, data + length);
        DWORD count = 0;
        const BOOL done =
            m_api.Write(m_hPort, m_write->bytes.data(), length, &count, &m_write->overlapped);
        return Outcome(m_write, done, count, waitMs);
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        m_seenWaiting = 0;
        if (!Ready(m_read)) {
            return {IoOutcome::kRefused, 0, m_lastError};
        }
        // The system reads into the record; the caller's buffer gets the
        // bytes only once they are known to be there.
        m_read->bytes.assign(length, 0);
        CIoRecord& record = *m_read;
        DWORD count = 0;
        const BOOL done =
            m_api.Read(m_hPort, record.bytes.data(), length, &count, &record.overlapped);
        const IoOutcome outcome = Outcome(m_read, done, count, waitMs);
        if (outcome.status == IoOutcome::kDone || outcome.status == IoOutcome::kDoneAfterWait) {
            std::copy_n(record.bytes.begin(), std::min<size_t>(outcome.count, length), buffer);
        }
        return outcome;
    }

    // Waits until bytes are in the input queue. The driver's "character
    // received" event is only a hint (it also tells of characters that came
    // before the wait and were read since): the queue decides. One event wait
    // stays under way across slices of at most 100 ms, with the queue looked
    // at between them, and is ended at Close; a driver whose waits cannot be
    // had, or end at once with nothing to read, gets pauses instead.
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const CDeadline deadline(limitMicroseconds);
        bool input = false;
        for (;;) {
            const bool waiting = StartInputWait();
            if (InputMayBeWaiting()) {
                input = true;
                break;
            }
            const uint64_t leftUs = deadline.LeftUs();
            if (leftUs == 0) {
                break;
            }
            const DWORD sliceMs =
                static_cast<DWORD>(std::min<uint64_t>((leftUs + 999) / 1000, kInputSliceMs));
            if (Cancelled()) {
                break;
            }
            if (!waiting) {
                m_api.Pause(sliceMs);  // no events to be had: pause instead
                continue;
            }
            const DWORD woke =
                m_api.WaitForEither(m_input->overlapped.hEvent, CancelEvent(), sliceMs);
            if (woke == WAIT_OBJECT_0 + 1) {
                m_cancel->Settle();
            } else if (woke == WAIT_OBJECT_0) {
                DWORD unused = 0;
                m_api.Result(m_hPort, &m_input->overlapped, &unused, FALSE);
                m_input->inFlight = false;
            }
        }
        waitedMicroseconds = static_cast<uint32_t>(
            std::min<uint64_t>(limitMicroseconds, uint64_t{limitMicroseconds} - deadline.LeftUs()));
        return input;
    }

    // A USB adapter's latency timer is a setting of its driver (Device
    // Manager, Port Settings, Advanced), not of the port.
private:
    OpenOutcome FailAndClose(OpenOutcome::Step step) {
        return FailAndClose(step, m_api.LastError());
    }
    OpenOutcome FailAndClose(OpenOutcome::Step step, uint32_t error) {
        ReleaseIoEvents();
        ClosePort();
        return {step, error};
    }

    bool ClosePort() {
        if (!m_api.Close(m_hPort)) {
            return Fail();
        }
        m_hPort = INVALID_HANDLE_VALUE;
        Unlock();
        // Closing the handle ends whatever the driver still held; give the
        // transfers set aside a last chance to come back.
        ReapSetAside();
        return true;
    }

    bool SetTransferTimeouts() {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 4000;
        return m_api.SetTimeouts(m_hPort, &timeouts) != FALSE;
    }

    void ReleaseIoEvents() {
        EndInputWait();
        for (auto* record : {&m_read, &m_write}) {
            SetAsideIfInFlight(*record, m_setAside);
            record->reset();
        }
        m_inputMaskSet = false;
    }

    // The settings a port comes with are its last owner's: what would
    // take a byte of an answer for a flow-control order (XON, XOFF), drop it
    // (NUL), replace it (the error character) or stop the line (an error)
    // is turned off. Parity, stop bits, hardware flow control and the modem
    // lines stay as the driver has them, as on Linux: a controller wired
    // for RTS/CTS keeps its handshake.
    void SetLine(uint32_t baud, uint32_t dataBits) {
        m_dcb.BaudRate = baud;
        m_dcb.ByteSize = static_cast<BYTE>(dataBits);
        m_dcb.fBinary = TRUE;
        m_dcb.fOutX = FALSE;
        m_dcb.fInX = FALSE;
        m_dcb.fNull = FALSE;
        m_dcb.fErrorChar = FALSE;
        m_dcb.fAbortOnError = FALSE;
    }

    // One name for a port however it was written: \\.\com7 and \\.\COM7
    // are the same port. A mutex's name holds no backslash.
    static std::wstring LockName(const CString& device) {
        std::wstring name = L"Local\\vorn-port-";
        for (const wchar_t c : device.Str()) {
            name += c == L'\\' ? L'/' : static_cast<wchar_t>(::towupper(c));
        }
        return name;
    }

    void Unlock() {
        if (m_lock != nullptr) {
            m_api.UnlockPort(m_lock);
            m_lock = nullptr;
        }
    }

    HANDLE CancelEvent() const {
        return m_cancel != nullptr && m_cancel->WaitHandle() != -1
                   ? reinterpret_cast<HANDLE>(m_cancel->WaitHandle())
                   : nullptr;
    }

    // Bytes wait, or the line cannot tell: either way a read has something to say.
    bool InputMayBeWaiting() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!m_api.ClearError(m_hPort, &errors, &status)) {
            m_seenWaiting = 0;
            return true;
        }
        m_seenWaiting = status.cbInQue;
        return status.cbInQue > 0;
    }

    // An event wait under way, started now where none is; false where the
    // port pauses instead.
    bool StartInputWait() {
        if (m_input != nullptr && m_input->inFlight) {
            return true;
        }
        if (m_emptyEvents >= kMostEmptyEvents ||
            m_inputSetAside.size() >= kMostInputWaitsSetAside) {
            return false;
        }
        if (!m_inputMaskSet) {
            m_inputMaskSet = m_api.SetMask(m_hPort, EV_RXCHAR) != FALSE;
        }
        if (!m_inputMaskSet || (m_input == nullptr && (m_input = NewRecord()) == nullptr)) {
            return false;
        }
        ZeroMemory(&m_input->overlapped, offsetof(OVERLAPPED, hEvent));
        // The system writes the mask when the wait completes, which may be
        // after the port has stopped looking: it lives in the record.
        if (m_api.WaitEvent(m_hPort, &m_input->events, &m_input->overlapped)) {
            // Ended at once: a hint, which the queue is asked about. One that
            // keeps ending at once with nothing there is noise.
            m_emptyEvents = InputMayBeWaiting() ? 0 : m_emptyEvents + 1;
            return false;
        }
        if (m_api.LastError() != ERROR_IO_PENDING) {
            return false;
        }
        m_input->inFlight = true;
        return true;
    }

    // A wait under way ends when the mask changes; one the driver does not
    // give back is set aside with its record.
    void EndInputWait() {
        if (m_input != nullptr && m_input->inFlight) {
            m_api.SetMask(m_hPort, 0);
            if (!Reaped(*m_input)) {
                m_api.Cancel(m_hPort, &m_input->overlapped);
                if (!Reaped(*m_input)) {
                    SetAsideIfInFlight(m_input, m_inputSetAside);
                }
            }
        }
        m_input.reset();
    }

    // Stores the number the failing call just left; always false.
    bool Fail() {
        m_lastError = m_api.LastError();
        return false;
    }

    std::unique_ptr<CIoRecord> NewRecord() {
        auto record = std::make_unique<CIoRecord>();
        record->overlapped.hEvent = m_api.NewEvent();
        if (record->overlapped.hEvent == nullptr) {
            Fail();
            return nullptr;
        }
        return record;
    }

    // A record for the next transfer: a fresh one where the last transfer
    // is still with the system.
    bool Ready(std::unique_ptr<CIoRecord>& record) {
        FreeSetAsideThatCameBack();
        if (m_setAside.size() >= kMostSetAside) {
            // A driver that never gives cancelled transfers back: no more
            // transfers until the port is opened again.
            m_lastError = ERROR_GEN_FAILURE;
            return false;
        }
        if (record != nullptr && record->inFlight) {
            SetAsideIfInFlight(record, m_setAside);
            record = nullptr;
        }
        if (record == nullptr) {
            // A record whose event could not be made is tried again each time.
            record = NewRecord();
        }
        if (record == nullptr) {
            if (m_lastError == 0) {
                m_lastError = ERROR_INVALID_HANDLE;
            }
            return false;
        }
        ZeroMemory(&record->overlapped, offsetof(OVERLAPPED, hEvent));
        return true;
    }

    // What became of a transfer that WriteFile or ReadFile has just started.
    IoOutcome Outcome(std::unique_ptr<CIoRecord>& record, BOOL done, DWORD count, DWORD waitMs) {
        if (done) {
            // A read that brings nothing at once leaves its number for the link.
            return {IoOutcome::kDone, count, count == 0 ? m_api.LastError() : 0};
        }
        const DWORD pending = m_api.LastError();
        if (pending != ERROR_IO_PENDING) {
            return {IoOutcome::kRefused, count, pending};
        }
        record->inFlight = true;
        const DWORD woke = m_api.WaitForEither(record->overlapped.hEvent, CancelEvent(), waitMs);
        if (woke == WAIT_OBJECT_0 + 1) {
            Abandon(record);
            return {IoOutcome::kCancelled, count, ERROR_OPERATION_ABORTED};
        }
        if (woke != WAIT_OBJECT_0) {
            // A wait that runs out leaves the pending status (997) in place.
            const DWORD error = m_api.LastError();
            Abandon(record);
            return {IoOutcome::kTimedOut, count, error};
        }
        record->inFlight = false;
        DWORD transferred = 0;
        if (!m_api.Result(m_hPort, &record->overlapped, &transferred, FALSE)) {
            return {IoOutcome::kFailed, transferred, m_api.LastError()};
        }
        return {IoOutcome::kDoneAfterWait, transferred,
                transferred == 0 ? m_api.LastError() : pending};
    }

    // Cancels a transfer whose wait ran out and waits a bounded time for the
    // system to let go of it. One that does not come back is set aside with
    // its record and bytes, and the next transfer gets a record of its own.
    void Abandon(std::unique_ptr<CIoRecord>& record) {
        if (record == nullptr || !record->inFlight) {
            return;
        }
        m_api.Cancel(m_hPort, &record->overlapped);
        if (Reaped(*record)) {
            return;
        }
        SetAsideIfInFlight(record, m_setAside);
        record = NewRecord();
    }

    bool Reaped(CIoRecord& record) {
        // The event is set when the system has finished with the record.
        if (m_api.WaitFor(record.overlapped.hEvent, kReapWaitMs) != WAIT_OBJECT_0) {
            return false;
        }
        record.inFlight = false;
        return true;
    }

    static void SetAsideIfInFlight(std::unique_ptr<CIoRecord>& record,
                                   std::vector<std::unique_ptr<CIoRecord>>& aside) {
        if (record != nullptr && record->inFlight) {
            aside.push_back(std::move(record));
        }
    }

    // Frees the set-aside transfers that have come back. One that a driver
    // never completes stays allocated for the life of the process: freeing
    // it would let the system write into freed memory.
    void ReapSetAside() {
        for (auto* aside : {&m_setAside, &m_inputSetAside}) {
            for (auto& record : *aside) {
                if (!Reaped(*record)) {
                    (void)record.release();
                }
            }
            aside->clear();
        }
    }

    void FreeSetAsideThatCameBack() {
        for (auto* aside : {&m_setAside, &m_inputSetAside}) {
            aside->erase(std::remove_if(aside->begin(), aside->end(),
                                        [this](const std::unique_ptr<CIoRecord>& record) {
                                            return m_api.WaitFor(record->overlapped.hEvent, 0) ==
                                                   WAIT_OBJECT_0;
                                        }),
                         aside->end());
        }
    }

    CCommApi& m_api;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    HANDLE m_lock = nullptr;
    std::unique_ptr<CIoRecord> m_read;
    std::unique_ptr<CIoRecord> m_write;
    std::unique_ptr<CIoRecord> m_input;  // waits for input in the fast receive mode
    bool m_inputMaskSet = false;
    int m_emptyEvents = 0;
    DWORD m_seenWaiting = 0;  // bytes the last look found queued, until a read or purge
    std::vector<std::unique_ptr<CIoRecord>> m_setAside;
    std::vector<std::unique_ptr<CIoRecord>> m_inputSetAside;
    DCB m_dcb{};
    uint32_t m_lastError = 0;
};

class CSystemCommApi final : public CCommApi {
public:
    HANDLE Open(const wchar_t* path, const OpenRequest& request) override {
        return ::CreateFileW(path, request.access, request.shareMode, nullptr, OPEN_EXISTING,
                             request.flags, nullptr);
    }
    HANDLE LockPort(const wchar_t* name) override {
        HANDLE lock = ::CreateMutexW(nullptr, FALSE, name);
        if (lock != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
            ::CloseHandle(lock);
            ::SetLastError(ERROR_BUSY);
            return nullptr;
        }
        return lock;
    }
    void UnlockPort(HANDLE lock) override { ::CloseHandle(lock); }
    HANDLE NewEvent() override { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    BOOL Close(HANDLE port) override { return ::CloseHandle(port); }
    BOOL SetTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override {
        return ::SetCommTimeouts(port, timeouts);
    }
    BOOL GetState(HANDLE port, DCB* dcb) override { return ::GetCommState(port, dcb); }
    BOOL SetState(HANDLE port, DCB* dcb) override { return ::SetCommState(port, dcb); }
    BOOL Setup(HANDLE port, DWORD inputBytes, DWORD outputBytes) override {
        return ::SetupComm(port, inputBytes, outputBytes);
    }
    BOOL Purge(HANDLE port, DWORD flags) override { return ::PurgeComm(port, flags); }
    BOOL ClearError(HANDLE port, DWORD* errors, COMSTAT* status) override {
        return ::ClearCommError(port, errors, status);
    }
    BOOL SetMask(HANDLE port, DWORD mask) override { return ::SetCommMask(port, mask); }
    BOOL WaitEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) override {
        return ::WaitCommEvent(port, mask, overlapped);
    }
    BOOL Read(HANDLE port, void* buffer, DWORD length, DWORD* count,
              OVERLAPPED* overlapped) override {
        return ::ReadFile(port, buffer, length, count, overlapped);
    }
    BOOL Write(HANDLE port, const void* data, DWORD length, DWORD* count,
               OVERLAPPED* overlapped) override {
        return ::WriteFile(port, data, length, count, overlapped);
    }
    BOOL Result(HANDLE port, OVERLAPPED* overlapped, DWORD* count, BOOL wait) override {
        return ::GetOverlappedResult(port, overlapped, count, wait);
    }
    BOOL Cancel(HANDLE port, OVERLAPPED* overlapped) override {
        return ::CancelIoEx(port, overlapped);
    }
    DWORD WaitFor(HANDLE event, DWORD milliseconds) override {
        return ::WaitForSingleObject(event, milliseconds);
    }
    DWORD WaitForEither(HANDLE event, HANDLE cancel, DWORD milliseconds) override {
        if (cancel == nullptr) {
            return ::WaitForSingleObject(event, milliseconds);
        }
        const HANDLE handles[2] = {event, cancel};
        return ::WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    }
    DWORD LastError() override { return ::GetLastError(); }
    void Pause(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

CCommApi& SystemCommApi() {
    static CSystemCommApi api;
    return api;
}

std::unique_ptr<CTransport> CreateWin32SerialPort(CCommApi& api) {
    return std::make_unique<CWin32SerialPort>(api);
}

std::unique_ptr<CTransport> CreatePlatformSerialPort() {
    return CreateWin32SerialPort(SystemCommApi());
}

}  // namespace vorn
