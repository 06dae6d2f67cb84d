/* SPDX-License-Identifier: MIT */
/* The VORN controller link as a C interface (C99, also valid C++), for any
 * language with a C foreign-function interface: open a port, ask commands,
 * close. Bytes in, bytes out: no text is converted, and the answer is the
 * controller's own bytes. Nothing is thrown across it; every function checks
 * its pointers and says what went wrong in a vorn_error.
 *
 * Threads: a link is for one thread at a time (calls on one link from two
 * threads at once must be serialised by the caller); separate links may be
 * used on separate threads at once, one port each. The one exception is
 * vorn_cancel, which may come from any thread (and on POSIX from a signal
 * handler) while another call on the link is under way, and vorn_close:
 * from another thread during a call, it cancels that call, waits for it to
 * return, then closes; calls that begin meanwhile are refused with
 * VORN_ERR_NOT_OPEN. No call may begin once vorn_close has returned, and a
 * vorn_cancel must not overlap a vorn_close on another thread (the link is
 * freed as vorn_close ends). The listing and finding functions may run on
 * any thread.
 *
 * Callbacks: a trace callback must not call into the link it traces; such a
 * call is refused with VORN_IN_CALLBACK and does nothing (vorn_close in a
 * callback leaves the link open).
 *
 * Errors: functions that can fail return 0 or a negative code, and fill the
 * vorn_error given (which may be NULL when the caller does not want it):
 * the codes of vorn/codes.h, -1001 to -1017 (VORN_ERR_OPEN_PORT to
 * VORN_ERR_QUEUE_FULL: the link gives those to -1016, VORN_ERR_CANCELLED;
 * -1017 comes from vorn-hub alone), and VORN_BAD_ARGUMENT, VORN_TOO_SMALL, VORN_FAILED and
 * VORN_IN_CALLBACK of this interface.
 *
 * Versions: VORN_VERSION_MAJOR, _MINOR and _PATCH are the header's;
 * vorn_version() the library's. A program built against this header runs
 * on any library of the same major version. */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>

#include "vorn/codes.h"
#include "vorn/version.h"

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

/* The link's codes: VORN_ERR_NO_RESPONSE for -1014, and so on. */
enum vorn_link_code {
#define VORN_C_CODE(code, cName, cxxName, text) VORN_ERR_##cName = code,
    VORN_LINK_CODES(VORN_C_CODE)
#undef VORN_C_CODE
        VORN_OK = 0
};

/* The codes of this interface's own, beside the link's. */
#define VORN_BAD_ARGUMENT (-2001) /* a NULL pointer, or a value out of range */
#define VORN_TOO_SMALL (-2002)    /* the buffer given cannot hold the result */
#define VORN_FAILED (-2003)       /* the library itself failed (out of memory) */
#define VORN_IN_CALLBACK (-2004)  /* a call from the link's own trace callback */

typedef struct vorn_link vorn_link;

typedef struct vorn_error {
    int code;                   /* 0, or the negative code */
    unsigned long system_error; /* the system's number for it, 0 for none */
    char message[1024];         /* UTF-8: the link's whole text, "++ Error -1001: ..." */
} vorn_error;

/* The library's version, "1.0.0". */
VORN_C_API const char* vorn_version(void);

/* The size of one of this header's structs as the library was built with
 * it, for a binding that lays them out itself (ctypes, say) to check its
 * copy against: VORN_STRUCT_ERROR, _PORT or _FOUND; 0 for another. */
#define VORN_STRUCT_ERROR 1
#define VORN_STRUCT_PORT 2
#define VORN_STRUCT_FOUND 3
VORN_C_API size_t vorn_struct_size(int which);

/* A short English description of a code: "incomplete or no response", ...
 * ("" for 0, "unknown code" for one that is none of the above). */
VORN_C_API const char* vorn_error_text(int code);
/* The name of a code: "VORN_ERR_NO_RESPONSE", "VORN_BAD_ARGUMENT", ...
 * ("VORN_OK" for 0, NULL for one that is none of the above). */
VORN_C_API const char* vorn_error_name(int code);

/* Opens `port` (UTF-8): a number n for COMn, a port name, a device path, or
 * socket://HOST:PORT or rfc2217://HOST:PORT. The link waits for answers on
 * the controller's fixed schedule until vorn_set_receive_mode says
 * otherwise. NULL on failure, with the reason in `error`. */
VORN_C_API vorn_link* vorn_open(const char* port, vorn_error* error);

/* The two halves of vorn_open, for a caller that sets the link up (its
 * trace, say, which then hears the port open) or may cancel before the port
 * is open: vorn_new makes a link that is not open (NULL when out of
 * memory); vorn_connect opens it on `port`, as vorn_open does, and may be
 * ended by vorn_cancel or woken by vorn_poke. A link that failed to
 * connect may connect again, and is freed by vorn_close. */
VORN_C_API vorn_link* vorn_new(vorn_error* error);
VORN_C_API int vorn_connect(vorn_link* link, const char* port, vorn_error* error);

/* Sends `command` (`length` bytes, at most 253, no STX, ETX or NUL) as one
 * frame and waits for the answer frame: its text goes to `answer` (at most
 * `capacity` bytes; 511 always suffice) and its length to `answer_length`.
 * No terminating 0 is written. On -1014 the partial answer is given the
 * same way. 0, or the negative code. */
VORN_C_API int vorn_ask(vorn_link* link, const void* command, size_t length, void* answer,
                        size_t capacity, size_t* answer_length, vorn_error* error);

/* Ends the call under way on `link` (vorn_ask, vorn_open's connection)
 * within a few milliseconds: it returns VORN_ERR_CANCELLED (-1016). Safe
 * from any thread and, on POSIX, from a signal handler. A cancel with no
 * call under way has no effect on the next call; one that comes at any
 * point of a vorn_ask (before the command is written, between the command
 * and its answer, during the wait) ends that ask. The answer of an ask that
 * was cancelled is dropped by the next ask, never taken for its own. */
VORN_C_API void vorn_cancel(vorn_link* link);

/* Wakes the call under way on `link` (vorn_ask, vorn_connect) without
 * ending it: the thread in that call runs the interrupt callback, then
 * goes on waiting to the same deadlines. Safe from any thread and, on
 * POSIX, from a signal handler: for a program whose signals must be
 * handled on the thread that asks (an interpreter's, say). A poke with no
 * call under way has no effect on the next call. */
typedef void (*vorn_interrupt_fn)(void* context);
VORN_C_API void vorn_poke(vorn_link* link);
/* Sets the callback a poke runs (NULL for none). It may call vorn_cancel
 * to end the call; other calls into the link from it are refused with
 * VORN_IN_CALLBACK. */
VORN_C_API int vorn_set_interrupt(vorn_link* link, vorn_interrupt_fn interrupt, void* context,
                                  vorn_error* error);

/* What vorn_close does first, as a call of its own that vorn_cancel can end
 * and vorn_poke can wake: lets an answer the device still owes come and
 * drops it (not after an ask that was cancelled). 0, or VORN_ERR_CANCELLED;
 * nothing is owed after either. */
VORN_C_API int vorn_settle(vorn_link* link, vorn_error* error);

/* For a child process after fork(), whose parent goes on using the link:
 * lets go of the port's descriptors in this process without touching the
 * device, its settings or its lock, and frees the link. NULL is allowed. */
VORN_C_API void vorn_abandon(vorn_link* link);

/* Closes the link and frees it; NULL is allowed. An answer the device
 * still owes (after an ask that timed out) is let come and dropped first,
 * so that the next program on the port does not get it; not after an ask
 * that was cancelled. A call under way on another thread is cancelled and
 * waited for first. */
VORN_C_API void vorn_close(vorn_link* link);
/* As vorn_close, and says whether the system closed the port cleanly: 0,
 * or VORN_ERR_CLOSE_PORT (-1005) with the link freed all the same.
 * VORN_IN_CALLBACK, with the link left open, from its own trace callback. */
VORN_C_API int vorn_close_checked(vorn_link* link, vorn_error* error);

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
/* An answer that came after its ask had ended without it, dropped before the
 * next command: the count in `length`. */
#define VORN_TRACE_LATE_ANSWER 8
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

/* The machine's serial ports as a list that may gain fields: what
 * vorn_list_ports gives, read one field at a time. Texts are UTF-8, ""
 * where unknown; numbers 0 where unknown. NULL, with the reason in `error`,
 * on failure. The list is the caller's until vorn_port_list_free. */
typedef struct vorn_port_list vorn_port_list;
#define VORN_FIELD_KIND 1   /* number: VORN_PORT_... */
#define VORN_FIELD_NAME 2   /* what vorn_open takes */
#define VORN_FIELD_DEVICE 3 /* the device it stands for */
#define VORN_FIELD_DRIVER 4
#define VORN_FIELD_VENDOR_ID 5   /* number, USB only */
#define VORN_FIELD_PRODUCT_ID 6  /* number, USB only */
#define VORN_FIELD_SERIAL 7      /* the USB serial number */
#define VORN_FIELD_PRODUCT 8     /* what the device says it is */
#define VORN_FIELD_LINK_TARGET 9 /* where a link leads */
VORN_C_API vorn_port_list* vorn_port_list_get(vorn_error* error);
VORN_C_API size_t vorn_port_list_count(const vorn_port_list* list);
/* A text field of port `index`; "" for a field that is a number, is not
 * known here, or an index past the end. */
VORN_C_API const char* vorn_port_list_text(const vorn_port_list* list, size_t index, int field);
/* A number field of port `index`; 0 likewise. */
VORN_C_API unsigned long vorn_port_list_number(const vorn_port_list* list, size_t index, int field);
VORN_C_API void vorn_port_list_free(vorn_port_list* list);

#ifdef __cplusplus
}
#endif

#endif
