// SPDX-License-Identifier: MIT
// The Win32 calls the serial port makes, behind one interface: the system's
// own in the library, and a scripted one in the tests, which can make a
// transfer pend, a cancel never finish or an event fire with nothing to read.
#pragma once

#include <windows.h>

#include <memory>

#include "transport.h"

namespace vorn {

class CCommApi {
public:
    virtual ~CCommApi() = default;
    // CreateFileW's access, share mode and flags, as the port asks for them.
    struct OpenRequest {
        DWORD access;
        DWORD shareMode;
        DWORD flags;
    };
    virtual HANDLE Open(const wchar_t* path, const OpenRequest& request) = 0;
    // The lock that programs of ours hold on a port while they have it open,
    // whatever the system's sharing does (Wine lets a second open through):
    // a named mutex in the session's namespace. nullptr when another holds
    // it (LastError() is then ERROR_BUSY) or it could not be made.
    virtual HANDLE LockPort(const wchar_t* name) = 0;
    virtual void UnlockPort(HANDLE lock) = 0;
    // A manual-reset event for a transfer's record; nullptr when none could be made.
    virtual HANDLE NewEvent() = 0;
    virtual BOOL Close(HANDLE port) = 0;
    virtual BOOL SetTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL GetState(HANDLE port, DCB* dcb) = 0;
    virtual BOOL SetState(HANDLE port, DCB* dcb) = 0;
    virtual BOOL Setup(HANDLE port, DWORD inputBytes, DWORD outputBytes) = 0;
    virtual BOOL Purge(HANDLE port, DWORD flags) = 0;
    virtual BOOL ClearError(HANDLE port, DWORD* errors, COMSTAT* status) = 0;
    virtual BOOL SetMask(HANDLE port, DWORD mask) = 0;
    virtual BOOL WaitEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) = 0;
    virtual BOOL Read(HANDLE port, void* buffer, DWORD length, DWORD* count,
                      OVERLAPPED* overlapped) = 0;
    virtual BOOL Write(HANDLE port, const void* data, DWORD length, DWORD* count,
                       OVERLAPPED* overlapped) = 0;
    virtual BOOL Result(HANDLE port, OVERLAPPED* overlapped, DWORD* count, BOOL wait) = 0;
    virtual BOOL Cancel(HANDLE port, OVERLAPPED* overlapped) = 0;
    // Waits for a transfer's event (the event of an OVERLAPPED record).
    virtual DWORD WaitFor(HANDLE event, DWORD milliseconds) = 0;
    // As WaitFor, waking with WAIT_OBJECT_0 + 1 when `cancel` (which may be
    // null) is set first.
    virtual DWORD WaitForEither(HANDLE event, HANDLE cancel, DWORD milliseconds) {
        (void)cancel;
        return WaitFor(event, milliseconds);
    }
    virtual DWORD LastError() = 0;
    virtual void Pause(DWORD milliseconds) = 0;
};

// The system's calls.
CCommApi& SystemCommApi();

// A serial port on `api`; the api must outlive it.
std::unique_ptr<CTransport> CreateWin32SerialPort(CCommApi& api);

}  // namespace vorn
