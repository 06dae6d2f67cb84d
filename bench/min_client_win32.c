/* SPDX-License-Identifier: MIT */
/* The least a Win32 client must do to talk to the controller, as the
 * yardstick of vorn-cmd.exe under Wine: commands from standard input, one a
 * line, each written as a frame to COMn (opened plainly, set to 115200 baud
 * and 8 bits, reads returning what has come) and its answer read up to the
 * ETX and printed. usage: vorn-min-client-win32 COMn */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vorn-min-client-win32 COMn\n");
        return 2;
    }
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\%s", argv[1]);
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open %s: %lu\n", path, GetLastError());
        return 1;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.fBinary = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    SetCommState(port, &dcb);
    /* A read returns at once with what has come: the client polls, which
     * no real program should, but which costs Wine the least. */
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 2000};
    SetCommTimeouts(port, &timeouts);
    char line[300];
    while (fgets(line, sizeof line, stdin) != NULL) {
        size_t length = strcspn(line, "\r\n");
        unsigned char frame[300];
        frame[0] = 2;
        memcpy(frame + 1, line, length);
        frame[length + 1] = 3;
        DWORD moved = 0;
        if (!WriteFile(port, frame, (DWORD)length + 2, &moved, NULL)) {
            return 1;
        }
        unsigned char answer[600];
        size_t have = 0;
        const ULONGLONG until = GetTickCount64() + 2000;
        while (have == 0 || answer[have - 1] != 3) {
            if (have == sizeof answer || GetTickCount64() > until ||
                !ReadFile(port, answer + have, (DWORD)(sizeof answer - have), &moved, NULL)) {
                fprintf(stderr, "no answer\n");
                return 1;
            }
            have += moved;
        }
        fwrite(answer + 1, 1, have - 2, stdout);
        fputc('\n', stdout);
    }
    CloseHandle(port);
    return 0;
}
