// SPDX-License-Identifier: MIT
// The Win32 port itself: the device path, the system number kept from the
// call that failed, and its dealings with the driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "named_case.h"
#include "transport.h"
#include "vorn/serio.h"
#include "win32/comm_api.h"

namespace {

const vorn::LineSettings kLine{115200, 8, 10000};

TEST(Win32Port, DevicePathIsTheNameBehindTheDevicePrefix) {
    const auto port = vorn::CreatePlatformSerialPort();
    EXPECT_EQ(port->DevicePath(L"COM3").Str(), L"\\\\.\\COM3");
    EXPECT_EQ(port->DevicePath(L"COM12").Str(), L"\\\\.\\COM12");
    EXPECT_EQ(port->DevicePath(L"").Str(), L"\\\\.\\");
    // A device path is used as it is.
    EXPECT_EQ(port->DevicePath(L"\\\\.\\COM12").Str(), L"\\\\.\\COM12");
    EXPECT_EQ(port->DevicePath(L"\\\\?\\GLOBALROOT\\Device\\Serial0").Str(),
              L"\\\\?\\GLOBALROOT\\Device\\Serial0");
}

TEST(Win32Port, KeepsTheNumberOfTheCallThatFailed) {
    const auto port = vorn::CreatePlatformSerialPort();
    const vorn::OpenOutcome outcome = port->Open(port->DevicePath(L"COM77"), kLine);
    EXPECT_EQ(outcome.failedStep, vorn::OpenOutcome::kOpen);
    EXPECT_EQ(outcome.systemError, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(port->IsOpen());
}

}  // namespace

// The Win32 port over a scripted set of Win32 calls: what only a real
// driver does (a transfer that pends, a cancel that never finishes, an input
// event for characters read long ago, a setting refused), on demand.
namespace {

using vorn::CCommApi;

const HANDLE kPort = reinterpret_cast<HANDLE>(0x4711);

class CScriptedComm final : public CCommApi {
public:
    // --- the script ---
    std::map<std::string, DWORD> failures;  // by call, the number it fails with
    DCB found{};                            // the settings the last owner left
    DWORD queued = 0;                       // bytes ClearCommError reports waiting
    bool eventsPend = true;                 // WaitCommEvent pends (else ends at once)
    int eventFiresAfter = -1;   // a pending event wait is signalled at this wait, and so on
    bool writesPend = false;    // WriteFile pends and never finishes
    bool cancelsFinish = true;  // a cancelled or ended transfer comes back

    // --- what happened ---
    std::set<std::wstring> locks;  // the port locks held
    DCB set{};
    OpenRequest opened{};
    COMMTIMEOUTS timeouts{};
    std::pair<DWORD, DWORD> queueSizes{};
    std::vector<DWORD> purgeFlags;
    std::vector<std::string> calls;
    int eventWaitsStarted = 0;
    int cancels = 0;
    DWORD pausedMs = 0;

    CScriptedComm() {
        found.DCBlength = sizeof(DCB);
        found.BaudRate = 9600;
        found.ByteSize = 7;
        found.Parity = EVENPARITY;
        found.fBinary = FALSE;
        found.fOutX = TRUE;
        found.fInX = TRUE;
        found.fNull = TRUE;
        found.fAbortOnError = TRUE;
        found.fErrorChar = TRUE;
        found.fDsrSensitivity = TRUE;
        found.fOutxCtsFlow = TRUE;
        found.fOutxDsrFlow = TRUE;
        found.fRtsControl = RTS_CONTROL_HANDSHAKE;
        found.fDtrControl = DTR_CONTROL_HANDSHAKE;
    }

    HANDLE LockPort(const wchar_t* name) override {
        Call("lock");
        if (!locks.insert(name).second) {
            m_error = ERROR_BUSY;
            return nullptr;
        }
        return reinterpret_cast<HANDLE>(new std::wstring(name));
    }
    void UnlockPort(HANDLE lock) override {
        Call("unlock");
        auto* name = reinterpret_cast<std::wstring*>(lock);
        locks.erase(*name);
        delete name;
    }
    HANDLE Open(const wchar_t*, const OpenRequest& request) override {
        opened = request;
        return Call("open") ? kPort : INVALID_HANDLE_VALUE;
    }
    HANDLE NewEvent() override {
        return Call("create event") ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    }
    BOOL Close(HANDLE) override { return Call("close"); }
    BOOL SetTimeouts(HANDLE, COMMTIMEOUTS* given) override {
        timeouts = *given;
        return Call("timeouts");
    }
    BOOL GetState(HANDLE, DCB* dcb) override {
        *dcb = found;
        return Call("get state");
    }
    BOOL SetState(HANDLE, DCB* dcb) override {
        set = *dcb;
        return Call("set state");
    }
    BOOL Setup(HANDLE, DWORD inputBytes, DWORD outputBytes) override {
        queueSizes = {inputBytes, outputBytes};
        return Call("setup");
    }
    BOOL Purge(HANDLE, DWORD flags) override {
        purgeFlags.push_back(flags);
        return Call("purge");
    }
    BOOL ClearError(HANDLE, DWORD* errors, COMSTAT* status) override {
        *errors = 0;
        *status = COMSTAT{};
        status->cbInQue = queued;
        return Call("clear error");
    }
    BOOL SetMask(HANDLE, DWORD mask) override {
        if (mask == 0 && m_eventWait != nullptr && cancelsFinish) {
            Finish(m_eventWait);
        }
        return Call(mask == 0 ? "mask none" : "mask input");
    }
    BOOL WaitEvent(HANDLE, DWORD* mask, OVERLAPPED* overlapped) override {
        ++eventWaitsStarted;
        Call("wait event");
        if (!eventsPend) {
            *mask = EV_RXCHAR;
            return TRUE;
        }
        m_eventWait = overlapped;
        m_pending[overlapped->hEvent] = overlapped;
        m_error = ERROR_IO_PENDING;
        return FALSE;
    }
    BOOL Read(HANDLE, void*, DWORD, DWORD* count, OVERLAPPED*) override {
        *count = 0;
        return Call("read");
    }
    BOOL Write(HANDLE, const void*, DWORD length, DWORD* count, OVERLAPPED* overlapped) override {
        Call("write");
        if (!writesPend) {
            *count = length;
            return TRUE;
        }
        *count = 0;
        m_pending[overlapped->hEvent] = overlapped;
        m_error = ERROR_IO_PENDING;
        return FALSE;
    }
    BOOL Result(HANDLE, OVERLAPPED*, DWORD* count, BOOL) override {
        *count = 0;
        return TRUE;
    }
    BOOL Cancel(HANDLE, OVERLAPPED* overlapped) override {
        ++cancels;
        if (cancelsFinish) {
            Finish(overlapped);
        }
        return Call("cancel");
    }
    DWORD WaitFor(HANDLE event, DWORD milliseconds) override {
        if (m_finished.count(event) != 0) {
            return WAIT_OBJECT_0;
        }
        const auto pending = m_pending.find(event);
        if (pending != m_pending.end() && pending->second == m_eventWait && eventFiresAfter >= 0 &&
            m_eventWaits++ >= eventFiresAfter) {
            m_pending.erase(pending);
            m_eventWait = nullptr;
            return WAIT_OBJECT_0;  // fired: for characters that came and went
        }
        ::Sleep(std::min<DWORD>(milliseconds, 20));
        m_error = WAIT_TIMEOUT;
        return WAIT_TIMEOUT;
    }
    DWORD LastError() override { return m_error; }
    void Pause(DWORD milliseconds) override {
        pausedMs += milliseconds;
        ::Sleep(std::min<DWORD>(milliseconds, 20));
    }

private:
    BOOL Call(const char* name) {
        calls.emplace_back(name);
        const auto failure = failures.find(name);
        if (failure == failures.end()) {
            return TRUE;
        }
        m_error = failure->second;
        return FALSE;
    }
    void Finish(OVERLAPPED* overlapped) {
        m_finished[overlapped->hEvent] = true;
        m_pending.erase(overlapped->hEvent);
        if (overlapped == m_eventWait) {
            m_eventWait = nullptr;
        }
    }

    DWORD m_error = 0;
    OVERLAPPED* m_eventWait = nullptr;
    int m_eventWaits = 0;
    std::map<HANDLE, OVERLAPPED*> m_pending;
    std::map<HANDLE, bool> m_finished;
};

class Win32PortTest : public ::testing::Test {
protected:
    CScriptedComm comm;
    std::unique_ptr<vorn::CTransport> port = vorn::CreateWin32SerialPort(comm);

    void OpenThroughTheLink(int32_t expected = 0) {
        vorn::test::CLinkOn link(vorn::CreateWin32SerialPort(comm));
        EXPECT_EQ(link.Open(L"COM3"), expected) << vorn::ToAnsiBytes(link.LastErrorText());
    }
    void Open() {
        ASSERT_EQ(port->Open(port->DevicePath(L"COM3"), kLine).failedStep,
                  vorn::OpenOutcome::kOpened);
    }
    void Close() {
        uint32_t error = 0;
        EXPECT_TRUE(port->Close(error));
    }
};

// A line a program left with software flow control on would delete XON and
// XOFF from the answers: the link turns off what would change an answer's
// bytes, and clears what the last owner left before the first transfer.
// Parity, stop bits, hardware flow control and the modem lines stay.
TEST_F(Win32PortTest, SetsTheLineWholeAndClearsItsErrors) {
    OpenThroughTheLink();
    EXPECT_EQ(comm.set.BaudRate, 115200u);
    EXPECT_EQ(comm.set.ByteSize, 8);
    EXPECT_EQ(comm.set.Parity, EVENPARITY);
    EXPECT_TRUE(comm.set.fBinary);
    EXPECT_FALSE(comm.set.fOutX);
    EXPECT_FALSE(comm.set.fInX);
    EXPECT_FALSE(comm.set.fNull);
    EXPECT_FALSE(comm.set.fAbortOnError);
    EXPECT_FALSE(comm.set.fErrorChar);
    // Hardware flow control and the modem lines stay as the driver has them.
    EXPECT_TRUE(comm.set.fOutxCtsFlow);
    EXPECT_TRUE(comm.set.fOutxDsrFlow);
    EXPECT_TRUE(comm.set.fDsrSensitivity);
    EXPECT_EQ(comm.set.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(comm.set.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
    const auto setup = std::find(comm.calls.begin(), comm.calls.end(), "setup");
    ASSERT_NE(setup, comm.calls.end());
    EXPECT_EQ(*(setup + 1), "clear error");
}

// Two ports of ours never hold one port at once, whatever the system's own
// sharing lets through, however the name is written; closing lets it go,
// and so does a failed open.
TEST_F(Win32PortTest, TwoLinksOfOursNeverHoldOnePort) {
    Open();
    auto second = vorn::CreateWin32SerialPort(comm);
    const vorn::OpenOutcome refused = second->Open(second->DevicePath(L"com3"), kLine);
    EXPECT_EQ(refused.failedStep, vorn::OpenOutcome::kOpen);
    EXPECT_EQ(refused.systemError, static_cast<uint32_t>(ERROR_BUSY));
    EXPECT_EQ(std::count(comm.calls.begin(), comm.calls.end(), "open"), 1);
    Close();
    EXPECT_TRUE(comm.locks.empty());
    ASSERT_EQ(second->Open(second->DevicePath(L"COM3"), kLine).failedStep,
              vorn::OpenOutcome::kOpened);
    uint32_t error = 0;
    EXPECT_TRUE(second->Close(error));
    comm.failures["open"] = ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(second->Open(second->DevicePath(L"COM3"), kLine).failedStep,
              vorn::OpenOutcome::kOpen);
    EXPECT_TRUE(comm.locks.empty());
}

// What the port asks of the system in numbers: the handle shared with
// nobody, reads that return at once with what is there, a write bound, the
// queues' sizes and both queues purged.
TEST_F(Win32PortTest, AsksTheSystemForWhatTheLinkNeeds) {
    vorn::test::CLinkOn link(vorn::CreateWin32SerialPort(comm));
    ASSERT_EQ(link.Open(L"COM3"), 0) << vorn::ToAnsiBytes(link.LastErrorText());
    EXPECT_EQ(comm.opened.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(comm.opened.shareMode, 0u);
    EXPECT_NE(comm.opened.flags & FILE_FLAG_OVERLAPPED, 0u);
    EXPECT_EQ(comm.timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(comm.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(comm.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(comm.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(comm.timeouts.WriteTotalTimeoutConstant, 4000u);
    EXPECT_EQ(comm.queueSizes, std::make_pair(DWORD{10000}, DWORD{10000}));
    link.SendCmd(L"VR");
    ASSERT_FALSE(comm.purgeFlags.empty());
    EXPECT_EQ(comm.purgeFlags.back(), static_cast<DWORD>(PURGE_RXCLEAR | PURGE_TXCLEAR));
}

// The steps of opening in their order, each failing in turn: the link's
// code for it, and everything taken so far given back.
struct Win32OpenCase : vorn::test::NamedCase {
    const char* failingCall;
    DWORD error;
    int32_t code;
    std::vector<std::string> calls;
};

const Win32OpenCase kWin32OpenCases[] = {
    {{"Opens"},
     "",
     0,
     0,
     {"lock", "open", "timeouts", "create event", "create event", "get state", "set state", "setup",
      "clear error"}},
    {{"NoSuchPort"}, "open", ERROR_FILE_NOT_FOUND, -1001, {"lock", "open", "unlock"}},
    {{"TimeoutsRefused"},
     "timeouts",
     ERROR_INVALID_PARAMETER,
     -1002,
     {"lock", "open", "timeouts", "close", "unlock"}},
    {{"SettingsUnreadable"},
     "get state",
     ERROR_IO_DEVICE,
     -1004,
     {"lock", "open", "timeouts", "create event", "create event", "get state", "close", "unlock"}},
    {{"SettingsRefused"},
     "set state",
     ERROR_INVALID_PARAMETER,
     -1003,
     {"lock", "open", "timeouts", "create event", "create event", "get state", "set state", "close",
      "unlock"}},
    {{"QueuesRefused"},
     "setup",
     ERROR_ACCESS_DENIED,
     -1003,
     {"lock", "open", "timeouts", "create event", "create event", "get state", "set state", "setup",
      "close", "unlock"}},
    // The events of the transfers are checked once the line is set: a port
    // without them cannot transfer, and counts as not set up.
    {{"NoEvents"},
     "create event",
     ERROR_NOT_ENOUGH_MEMORY,
     -1003,
     {"lock", "open", "timeouts", "create event", "create event", "get state", "set state", "setup",
      "clear error", "close", "unlock"}},
};

class Win32OpenTest : public ::testing::TestWithParam<Win32OpenCase> {};

TEST_P(Win32OpenTest, TakesTheStepsInOrderAndGivesBackOnFailure) {
    const Win32OpenCase& c = GetParam();
    CScriptedComm comm;
    if (c.error != 0) {
        comm.failures[c.failingCall] = c.error;
    }
    vorn::test::CLinkOn link(vorn::CreateWin32SerialPort(comm));
    EXPECT_EQ(link.Open(L"COM3"), c.code);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(c.error));
    EXPECT_EQ(comm.calls, c.calls);
    EXPECT_EQ(link.IsOpen(), c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(Win32Port, Win32OpenTest, ::testing::ValuesIn(kWin32OpenCases),
                         vorn::test::CaseName);

TEST_F(Win32PortTest, ARefusedSettingFailsTheOpenWithItsNumber) {
    comm.failures["set state"] = ERROR_INVALID_PARAMETER;
    vorn::test::CLinkOn link(vorn::CreateWin32SerialPort(comm));
    EXPECT_EQ(link.Open(L"COM3"), -1003);
    EXPECT_EQ(link.SystemError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(comm.calls.back(), "unlock");
    EXPECT_EQ(comm.calls[comm.calls.size() - 2], "close");
}

// The driver reports characters that came before the wait began and have
// been read since: the event is a hint, and the queue decides.
TEST_F(Win32PortTest, AnEventWithNothingQueuedIsNoInput) {
    Open();
    comm.eventFiresAfter = 0;
    uint32_t waited = 0;
    EXPECT_FALSE(port->WaitForInput(60000, waited));
    EXPECT_GE(waited, 60000u);
    comm.queued = 3;
    EXPECT_TRUE(port->WaitForInput(60000, waited));
}

// One event wait stays under way across slices of quiet, never cancelled
// for them; Close ends it by changing the mask.
TEST_F(Win32PortTest, OneEventWaitAcrossSlicesEndedAtClose) {
    Open();
    uint32_t waited = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(port->WaitForInput(250000, waited));
    }
    EXPECT_EQ(comm.eventWaitsStarted, 1);
    EXPECT_EQ(comm.cancels, 0);
    Close();
    EXPECT_NE(std::find(comm.calls.begin(), comm.calls.end(), "mask none"), comm.calls.end());
    EXPECT_EQ(comm.cancels, 0);
}

// A driver that never gives an ended event wait back: its record is set
// aside, never freed while the system may write into it, and transfers go on.
TEST_F(Win32PortTest, EventWaitsNeverGivenBackNeverFailATransfer) {
    comm.cancelsFinish = false;
    for (int i = 0; i < 5; ++i) {
        Open();
        uint32_t waited = 0;
        port->WaitForInput(30000, waited);
        Close();
    }
    EXPECT_EQ(comm.eventWaitsStarted, 5);
    Open();
    const uint8_t frame[] = {0x02, 'V', 'R', 0x03};
    EXPECT_EQ(port->Write(frame, 4, 1000).status, vorn::IoOutcome::kDone);
}

// Event waits that end at once with nothing to read are noise: after three
// the port pauses between looks at the queue instead, never spinning.
TEST_F(Win32PortTest, EventsThatEndAtOnceWithNothingQueuedGivePauses) {
    Open();
    comm.eventsPend = false;
    uint32_t waited = 0;
    EXPECT_FALSE(port->WaitForInput(60000, waited));
    EXPECT_EQ(comm.eventWaitsStarted, 3);
    EXPECT_GE(comm.pausedMs, 50u);
}

// A write that pends past its bound is cancelled; one the driver never gives
// back costs its record, and after four the line counts as broken.
TEST_F(Win32PortTest, WritesNeverGivenBackBreakTheLineAfterFour) {
    Open();
    comm.writesPend = true;
    comm.cancelsFinish = false;
    const uint8_t frame[] = {0x02, 'V', 'R', 0x03};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(port->Write(frame, 4, 10).status, vorn::IoOutcome::kTimedOut);
    }
    EXPECT_EQ(comm.cancels, 4);
    const vorn::IoOutcome refused = port->Write(frame, 4, 10);
    EXPECT_EQ(refused.status, vorn::IoOutcome::kRefused);
    EXPECT_EQ(refused.systemError, static_cast<uint32_t>(ERROR_GEN_FAILURE));
}

}  // namespace
