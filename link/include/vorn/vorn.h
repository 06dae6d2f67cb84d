/* SPDX-License-Identifier: MIT */
/* The VORN controller link as a C interface (C99, also valid C++), for any
 * language with a C foreign-function interface: open a port, ask commands,
 * close. Bytes in, bytes out: no text is converted, and the answer is the
 * controller's own bytes. Nothing is thrown across it; every function checks
 * its pointers and says what went wrong in a vorn_error.
 *
 * Threads: a link is for one thread at a time (calls on one link from two
 * threads at once must be serialised by the caller); separate links may be
 * used on separate threads at once, one port each. The listing and finding
 * functions may run on any thread.
 *
 * Errors: functions that can fail return 0 or a negative code, and fill the
 * vorn_error given (which may be NULL when the caller does not want it):
 * the link's codes -1001 to -1015 (vorn/error.h), and VORN_BAD_ARGUMENT,
 * VORN_TOO_SMALL and VORN_FAILED of this interface. */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>

#if defined(_WIN32)
#if defined(VORN_C_BUILDING)
#define VORN_C_API __declspec(dllexport)
#else
#define VORN_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VORN_C_API __attribute__((visibility("default")))
#else
#define VORN_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The codes of this interface's own, beside the link's. */
#define VORN_BAD_ARGUMENT (-2001) /* a NULL pointer, or a value out of range */
#define VORN_TOO_SMALL (-2002)    /* the buffer given cannot hold the result */
#define VORN_FAILED (-2003)       /* the library itself failed (out of memory) */

typedef struct vorn_link vorn_link;

typedef struct vorn_error {
    int code;                   /* 0, or the negative code */
    unsigned long system_error; /* the system's number for it, 0 for none */
    char message[1024];         /* UTF-8: the link's whole text, "++ Error -1001: ..." */
} vorn_error;

/* The library's version, "1.0.0". */
VORN_C_API const char* vorn_version(void);

/* A short English description of a code: "no response", ... ("" for 0,
 * "unknown code" for one that is none of the above). */
VORN_C_API const char* vorn_error_text(int code);

/* Opens `port` (UTF-8): a number n for COMn, a port name, a device path, or
 * socket://HOST:PORT or rfc2217://HOST:PORT. The link waits for answers on
 * the controller's fixed schedule until vorn_set_receive_mode says
 * otherwise. NULL on failure, with the reason in `error`. */
VORN_C_API vorn_link* vorn_open(const char* port, vorn_error* error);

/* Sends `command` (`length` bytes, at most 253, no STX, ETX or NUL) as one
 * frame and waits for the answer frame: its text goes to `answer` (at most
 * `capacity` bytes; 511 always suffice) and its length to `answer_length`.
 * No terminating 0 is written. On -1014 the partial answer is given the
 * same way. 0, or the negative code. */
VORN_C_API int vorn_ask(vorn_link* link, const void* command, size_t length, void* answer,
                        size_t capacity, size_t* answer_length, vorn_error* error);

/* Closes the link and frees it; NULL is allowed. */
VORN_C_API void vorn_close(vorn_link* link);

/* How the link waits for an answer: VORN_RECEIVE_FIXED, the controller's
 * schedule (a 100 ms pause before the first poll and after each empty one,
 * 50 empty polls at most), or VORN_RECEIVE_AS_SOON_AS_COMPLETE, which
 * returns the moment the answer's ETX is in. */
#define VORN_RECEIVE_FIXED 0
#define VORN_RECEIVE_AS_SOON_AS_COMPLETE 1
VORN_C_API int vorn_set_receive_mode(vorn_link* link, int mode, vorn_error* error);

/* How long the fast mode waits with nothing arriving before it gives up, in
 * milliseconds (1 or more; 5100 by default). */
VORN_C_API int vorn_set_quiet_budget(vorn_link* link, unsigned long milliseconds,
                                     vorn_error* error);

/* For a device that sends more after an answer up to `milliseconds` later:
 * wait that long after each answer before the next command (0 to 5100). */
VORN_C_API int vorn_set_tail_wait(vorn_link* link, unsigned long milliseconds, vorn_error* error);

/* Every byte that crosses the port, as it happens: `event` says what, and
 * `bytes` / `length` carry the bytes of VORN_TRACE_SENT and
 * VORN_TRACE_RECEIVED, the device for VORN_TRACE_OPENED (UTF-8), and for
 * VORN_TRACE_TAIL_DROPPED the count in `length` (and a non-NULL `bytes`
 * when the tail came later than the link watches for). The callback runs
 * on the thread that called into the link; NULL stops the trace. */
#define VORN_TRACE_OPENED 1
#define VORN_TRACE_PURGED 2
#define VORN_TRACE_SENT 3
#define VORN_TRACE_RECEIVED 4
#define VORN_TRACE_NOTHING_WAITING 5
#define VORN_TRACE_TAIL_DROPPED 6
#define VORN_TRACE_CLOSED 7
typedef void (*vorn_trace_fn)(void* context, int event, const void* bytes, size_t length);
VORN_C_API int vorn_set_trace(vorn_link* link, vorn_trace_fn trace, void* context,
                              vorn_error* error);

/* A serial port of this machine. Texts are UTF-8, "" where unknown. */
#define VORN_PORT_SERIAL 0
#define VORN_PORT_USB 1
#define VORN_PORT_LINK 2
#define VORN_PORT_NETWORK 3
typedef struct vorn_port {
    int kind;         /* VORN_PORT_... */
    char name[256];   /* what vorn_open takes */
    char device[256]; /* the device it stands for */
    char driver[64];
    unsigned int vendor_id;  /* USB only, else 0 */
    unsigned int product_id; /* USB only, else 0 */
    char serial[128];        /* the USB serial number */
    char product[256];       /* what the device says it is */
    char link_target[256];   /* where a link leads */
} vorn_port;

/* The machine's serial ports: up to `capacity` of them into `ports` (which
 * may be NULL when `capacity` is 0), and how many there are into `count`.
 * VORN_TOO_SMALL when there are more than `capacity`; those that fit are
 * filled in. */
VORN_C_API int vorn_list_ports(vorn_port* ports, size_t capacity, size_t* count, vorn_error* error);

/* A port that answered VR, and its answer's bytes. */
typedef struct vorn_found {
    char port[256];
    unsigned char answer[512];
    size_t answer_length;
} vorn_found;

/* Sends VR to every listed port that is free (never the system console,
 * never a port another program holds) and waits up to `timeout_ms` of quiet
 * for each answer. The ports that answered go to `found`, as vorn_list_ports
 * does. This sends bytes to devices that may be no controller. */
VORN_C_API int vorn_find(unsigned long timeout_ms, vorn_found* found, size_t capacity,
                         size_t* count, vorn_error* error);

#ifdef __cplusplus
}
#endif

#endif
