// SPDX-License-Identifier: MIT
// The serial port on Win32 overlapped I/O.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "serial_port.h"
#include "system.h"

namespace vorn {
namespace {

// How long a cancelled transfer may take to come back before the port stops
// waiting for it and sets its record aside.
constexpr DWORD kReapWaitMs = 500;
// How many transfers the driver may keep from us before the line counts as
// broken: each costs a record for good and half a second to give up on.
constexpr size_t kMostSetAside = 4;
// The longest single wait for input before the line is looked at again.
constexpr DWORD kInputSliceMs = 100;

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

class CWin32SerialPort final : public CSerialPort {
public:
    ~CWin32SerialPort() override {
        ReleaseIoEvents();
        if (HasHandle()) {
            ClosePort();
        }
        ReapSetAside();
    }

    // A name that begins with \\.\ or \\?\ is a device path already; any
    // other goes behind \\.\ (which COM10 and above need).
    CString BuildDevicePath(const CString& portName) override {
        const std::wstring& name = portName.Str();
        const bool path = name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"\\\\?\\", 0) == 0;
        m_path = path ? portName : CString::Formatted(L"\\\\.\\%s", portName);
        return m_path;
    }

    bool OpenExclusive() override {
        m_hPort = ::CreateFileW(
            m_path.GetString(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
        return HasHandle() || Fail();
    }

    bool HasHandle() const override {
        return m_hPort != nullptr && m_hPort != INVALID_HANDLE_VALUE;
    }

    bool ClosePort() override {
        if (!::CloseHandle(m_hPort)) {
            return Fail();
        }
        m_hPort = INVALID_HANDLE_VALUE;
        // Closing the handle ends whatever the driver still held; give the
        // transfers set aside a last chance to come back.
        ReapSetAside();
        return true;
    }

    bool SetTransferTimeouts() override {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 4000;
        return ::SetCommTimeouts(m_hPort, &timeouts) != FALSE || Fail();
    }

    void CreateIoEvents() override {
        m_read = NewRecord();
        m_write = NewRecord();
    }

    bool HasIoEvents() const override { return m_read != nullptr && m_write != nullptr; }

    void ReleaseIoEvents() override {
        for (auto* record : {&m_read, &m_write, &m_input}) {
            SetAsideIfInFlight(*record);
            record->reset();
        }
        m_inputMaskSet = false;
    }

    bool ReadLineSettings() override {
        ZeroMemory(&m_dcb, sizeof m_dcb);
        m_dcb.DCBlength = sizeof(DCB);
        return ::GetCommState(m_hPort, &m_dcb) != FALSE || Fail();
    }

    void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) override {
        m_dcb.BaudRate = baud;
        m_dcb.ByteSize = static_cast<BYTE>(dataBits);
    }

    bool WriteLineSettings() override { return ::SetCommState(m_hPort, &m_dcb) != FALSE || Fail(); }

    bool SetQueueSizes(uint32_t inputBytes, uint32_t outputBytes) override {
        return ::SetupComm(m_hPort, inputBytes, outputBytes) != FALSE || Fail();
    }

    void Purge() override { ::PurgeComm(m_hPort, PURGE_RXCLEAR | PURGE_TXCLEAR); }

    bool BytesWaiting(uint32_t& count) override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(m_hPort, &errors, &status)) {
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
            ::WriteFile(m_hPort, m_write->bytes.data(), length, &count, &m_write->overlapped);
        return Outcome(m_write, done, count, waitMs);
    }

    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        if (!Ready(m_read)) {
            return {IoOutcome::kRefused, 0, m_lastError};
        }
        // The system reads into the record; the caller's buffer gets the
        // bytes only once they are known to be there.
        m_read->bytes.assign(length, 0);
        CIoRecord& record = *m_read;
        DWORD count = 0;
        const BOOL done =
            ::ReadFile(m_hPort, record.bytes.data(), length, &count, &record.overlapped);
        const IoOutcome outcome = Outcome(m_read, done, count, waitMs);
        if (outcome.status == IoOutcome::kDone || outcome.status == IoOutcome::kDoneAfterWait) {
            std::copy_n(record.bytes.begin(), std::min<size_t>(outcome.count, length), buffer);
        }
        return outcome;
    }

    // Waits for the driver's "character received" event with an overlapped
    // record of its own, in slices of at most 100 ms: a wait that runs out is
    // cancelled and reaped, and the line is looked at between slices, since a
    // driver may never complete the wait on a line that has gone (Wine's does
    // not for a pseudo-terminal that hung up).
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        const CStopwatch stopwatch;
        const DWORD sliceMs = std::min<DWORD>((limitMicroseconds + 999) / 1000, kInputSliceMs);
        bool input = true;
        if (!InputMayBeWaiting()) {
            input = WaitForCommEvent(sliceMs);
        }
        waitedMicroseconds = std::min(stopwatch.Microseconds(), limitMicroseconds);
        return input;
    }

    // A USB adapter's latency timer is a setting of its driver (Device
    // Manager, Port Settings, Advanced), not of the port.
    void PreferLowLatency(bool) override {}

    void Sleep(uint32_t milliseconds) override { SleepMilliseconds(milliseconds); }

    uint32_t LastSystemError() const override { return m_lastError; }

    bool DescribeSystemError(uint32_t error, CString& text) override {
        return DescribeError(error, text, m_lastError);
    }

private:
    class CStopwatch {
    public:
        CStopwatch() {
            ::QueryPerformanceFrequency(&m_frequency);
            ::QueryPerformanceCounter(&m_start);
        }
        uint32_t Microseconds() const {
            LARGE_INTEGER now{};
            ::QueryPerformanceCounter(&now);
            const long long ticks = now.QuadPart - m_start.QuadPart;
            return static_cast<uint32_t>(
                std::min<long long>(ticks * 1000000 / m_frequency.QuadPart, UINT32_MAX));
        }

    private:
        LARGE_INTEGER m_frequency{};
        LARGE_INTEGER m_start{};
    };

    // Bytes wait, or the line cannot tell: either way a read has something to say.
    bool InputMayBeWaiting() {
        DWORD errors = 0;
        COMSTAT status{};
        return !::ClearCommError(m_hPort, &errors, &status) || status.cbInQue > 0;
    }

    // True when a character came in within `milliseconds`.
    bool WaitForCommEvent(DWORD milliseconds) {
        if (!m_inputMaskSet) {
            m_inputMaskSet = ::SetCommMask(m_hPort, EV_RXCHAR) != FALSE;
        }
        if (!m_inputMaskSet || (m_input == nullptr && (m_input = NewRecord()) == nullptr) ||
            !Ready(m_input)) {
            ::Sleep(milliseconds);  // no events to be had: pause instead
            return false;
        }
        // The system writes the mask when the wait completes, which may be
        // after this function has given up on it: it lives in the record.
        if (::WaitCommEvent(m_hPort, &m_input->events, &m_input->overlapped)) {
            return true;
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            ::Sleep(milliseconds);
            return false;
        }
        m_input->inFlight = true;
        // A character that came in before the wait began raises no event.
        if (InputMayBeWaiting()) {
            Abandon(m_input);
            return true;
        }
        if (::WaitForSingleObject(m_input->overlapped.hEvent, milliseconds) == WAIT_OBJECT_0) {
            m_input->inFlight = false;
            return true;
        }
        Abandon(m_input);
        return false;
    }

    // Stores the number the failing call just left; always false.
    bool Fail() {
        m_lastError = ::GetLastError();
        return false;
    }

    std::unique_ptr<CIoRecord> NewRecord() {
        auto record = std::make_unique<CIoRecord>();
        record->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
            SetAsideIfInFlight(record);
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
            return {IoOutcome::kDone, count, count == 0 ? ::GetLastError() : 0};
        }
        const DWORD pending = ::GetLastError();
        if (pending != ERROR_IO_PENDING) {
            return {IoOutcome::kRefused, count, pending};
        }
        record->inFlight = true;
        if (::WaitForSingleObject(record->overlapped.hEvent, waitMs) != WAIT_OBJECT_0) {
            // A wait that runs out leaves the pending status (997) in place.
            const DWORD error = ::GetLastError();
            Abandon(record);
            return {IoOutcome::kTimedOut, count, error};
        }
        record->inFlight = false;
        DWORD transferred = 0;
        if (!::GetOverlappedResult(m_hPort, &record->overlapped, &transferred, FALSE)) {
            return {IoOutcome::kFailed, transferred, ::GetLastError()};
        }
        return {IoOutcome::kDoneAfterWait, transferred,
                transferred == 0 ? ::GetLastError() : pending};
    }

    // Cancels a transfer whose wait ran out and waits a bounded time for the
    // system to let go of it. One that does not come back is set aside with
    // its record and bytes, and the next transfer gets a record of its own.
    void Abandon(std::unique_ptr<CIoRecord>& record) {
        if (record == nullptr || !record->inFlight) {
            return;
        }
        ::CancelIoEx(m_hPort, &record->overlapped);
        if (Reaped(*record)) {
            return;
        }
        SetAsideIfInFlight(record);
        record = NewRecord();
    }

    static bool Reaped(CIoRecord& record) {
        // The event is set when the system has finished with the record.
        if (::WaitForSingleObject(record.overlapped.hEvent, kReapWaitMs) != WAIT_OBJECT_0) {
            return false;
        }
        record.inFlight = false;
        return true;
    }

    void SetAsideIfInFlight(std::unique_ptr<CIoRecord>& record) {
        if (record != nullptr && record->inFlight) {
            m_setAside.push_back(std::move(record));
        }
    }

    // Frees the set-aside transfers that have come back. One that a driver
    // never completes stays allocated for the life of the process: freeing
    // it would let the system write into freed memory.
    void ReapSetAside() {
        for (auto& record : m_setAside) {
            if (!Reaped(*record)) {
                (void)record.release();
            }
        }
        m_setAside.clear();
    }

    void FreeSetAsideThatCameBack() {
        m_setAside.erase(std::remove_if(m_setAside.begin(), m_setAside.end(),
                                        [](const std::unique_ptr<CIoRecord>& record) {
                                            return ::WaitForSingleObject(record->overlapped.hEvent,
                                                                         0) == WAIT_OBJECT_0;
                                        }),
                         m_setAside.end());
    }

    CString m_path;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    std::unique_ptr<CIoRecord> m_read;
    std::unique_ptr<CIoRecord> m_write;
    std::unique_ptr<CIoRecord> m_input;  // waits for input in the fast receive mode
    bool m_inputMaskSet = false;
    std::vector<std::unique_ptr<CIoRecord>> m_setAside;
    DCB m_dcb{};
    uint32_t m_lastError = 0;
};

}  // namespace

std::unique_ptr<CSerialPort> CreatePlatformSerialPort() {
    return std::make_unique<CWin32SerialPort>();
}

}  // namespace vorn
