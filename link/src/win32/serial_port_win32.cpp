// The serial port on Win32 overlapped I/O.
#include <windows.h>

#include "vorn/serial_port.h"

namespace vorn {
namespace {

class CWin32SerialPort final : public CSerialPort {
public:
    ~CWin32SerialPort() override {
        ReleaseIoEvents();
        if (HasHandle()) {
            ::CloseHandle(m_hPort);
        }
    }

    CString BuildDevicePath(const CString& portName) override {
        m_path = CString::Formatted(L"\\\\.\\%s", portName);
        return m_path;
    }

    bool OpenExclusive() override {
        m_hPort = ::CreateFileW(
            m_path.GetString(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
        return HasHandle();
    }

    bool HasHandle() const override {
        return m_hPort != nullptr && m_hPort != INVALID_HANDLE_VALUE;
    }

    bool ClosePort() override {
        if (!::CloseHandle(m_hPort)) {
            return false;
        }
        m_hPort = INVALID_HANDLE_VALUE;
        return true;
    }

    bool SetImmediateReadTimeouts() override {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 4000;
        return ::SetCommTimeouts(m_hPort, &timeouts) != FALSE;
    }

    void CreateIoEvents() override {
        ZeroMemory(&m_ovRead, sizeof m_ovRead);
        ZeroMemory(&m_ovWrite, sizeof m_ovWrite);
        m_ovRead.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_ovWrite.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    bool HasIoEvents() const override {
        return m_ovRead.hEvent != nullptr && m_ovWrite.hEvent != nullptr;
    }

    void ReleaseIoEvents() override {
        for (OVERLAPPED* record : {&m_ovRead, &m_ovWrite}) {
            if (record->hEvent != nullptr) {
                ::CloseHandle(record->hEvent);
                record->hEvent = nullptr;
            }
        }
    }

    bool ReadLineSettings() override {
        ZeroMemory(&m_dcb, sizeof m_dcb);
        m_dcb.DCBlength = sizeof(DCB);
        return ::GetCommState(m_hPort, &m_dcb) != FALSE;
    }

    void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) override {
        m_dcb.BaudRate = baud;
        m_dcb.ByteSize = static_cast<BYTE>(dataBits);
    }

    bool WriteLineSettings() override { return ::SetCommState(m_hPort, &m_dcb) != FALSE; }

    bool SetQueueSizes(uint32_t inputBytes, uint32_t outputBytes) override {
        return ::SetupComm(m_hPort, inputBytes, outputBytes) != FALSE;
    }

    void Purge() override { ::PurgeComm(m_hPort, PURGE_RXCLEAR | PURGE_TXCLEAR); }

    bool BytesWaiting(uint32_t& count) override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(m_hPort, &errors, &status)) {
            return false;
        }
        count = status.cbInQue;
        return true;
    }

    IoStart StartWrite(const uint8_t* data, uint32_t length, uint32_t& written) override {
        DWORD count = 0;
        const BOOL done = ::WriteFile(m_hPort, data, length, &count, &m_ovWrite);
        written = count;
        return Started(done);
    }

    bool WaitWrite(uint32_t milliseconds) override { return Wait(m_ovWrite, milliseconds); }

    bool GetWriteResult(uint32_t& written) override { return Result(m_ovWrite, written); }

    void AbandonWrite() override {
        // The system may still be reading the frame; cancel the write and
        // wait until it has let go, so that neither frame nor record is
        // still in use when the next write starts.
        const DWORD error = ::GetLastError();
        ::CancelIoEx(m_hPort, &m_ovWrite);
        DWORD count = 0;
        ::GetOverlappedResult(m_hPort, &m_ovWrite, &count, TRUE);
        ::SetLastError(error);
    }

    IoStart StartRead(uint8_t* buffer, uint32_t length, uint32_t& read) override {
        DWORD count = 0;
        const BOOL done = ::ReadFile(m_hPort, buffer, length, &count, &m_ovRead);
        read = count;
        return Started(done);
    }

    bool WaitRead(uint32_t milliseconds) override { return Wait(m_ovRead, milliseconds); }

    bool GetReadResult(uint32_t& read) override { return Result(m_ovRead, read); }

    void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    uint32_t LastSystemError() const override { return ::GetLastError(); }

    bool DescribeSystemError(uint32_t error, CString& text) override {
        LPWSTR buffer = nullptr;
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                             error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        if (length == 0 || buffer == nullptr) {
            return false;
        }
        text = CString(buffer);
        ::LocalFree(buffer);
        return true;
    }

private:
    static bool Wait(const OVERLAPPED& record, uint32_t milliseconds) {
        return ::WaitForSingleObject(record.hEvent, milliseconds) == WAIT_OBJECT_0;
    }

    // The finished transfer's byte count, fetched without waiting.
    bool Result(OVERLAPPED& record, uint32_t& transferred) {
        DWORD count = 0;
        const BOOL ok = ::GetOverlappedResult(m_hPort, &record, &count, FALSE);
        transferred = count;
        return ok != FALSE;
    }

    static IoStart Started(BOOL done) {
        if (done) {
            return IoStart::kCompleted;
        }
        return ::GetLastError() == ERROR_IO_PENDING ? IoStart::kPending : IoStart::kFailed;
    }

    CString m_path;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    OVERLAPPED m_ovRead{};
    OVERLAPPED m_ovWrite{};
    DCB m_dcb{};
};

}  // namespace

std::unique_ptr<CSerialPort> CreatePlatformSerialPort() {
    return std::make_unique<CWin32SerialPort>();
}

}  // namespace vorn
