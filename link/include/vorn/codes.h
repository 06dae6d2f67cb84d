/* SPDX-License-Identifier: MIT */
/* Every code of the link, with its name and a short English text: the one
 * table that the C++ header (vorn/error.h), the C interface (vorn/vorn.h,
 * vorn_error_text, vorn_error_name) and through it the Python package read.
 * Valid C and C++. Each row: X(code, C name after VORN_ERR_, C++ name after
 * kErr, short text). */
#ifndef VORN_CODES_H
#define VORN_CODES_H

#define VORN_LINK_CODES(X)                                                                        \
    X(-1001, OPEN_PORT, OpenPort, "the port could not be opened")                                 \
    X(-1002, SET_TIMEOUTS, SetTimeouts, "the port's time-outs could not be set")                  \
    X(-1003, SET_LINE_SETTINGS, SetLineSettings,                                                  \
      "the port's baud rate or number of bits could not be set")                                  \
    X(-1004, GET_LINE_SETTINGS, GetLineSettings, "the port's settings could not be read")         \
    X(-1005, CLOSE_PORT, ClosePort, "the port could not be closed properly")                      \
    X(-1006, WRITE_TIMEOUT, WriteTimeout, "the write timed out")                                  \
    X(-1007, WRITE_FAILED, WriteFailed, "the write failed")                                       \
    X(-1008, NOT_OPEN, NotOpen, "the link is not open")                                           \
    X(-1009, READ_TIMEOUT, ReadTimeout, "the read timed out")                                     \
    X(-1010, COMMAND_TOO_LONG, CommandTooLong, "the command is too long for a frame")             \
    X(-1011, READ_FAILED, ReadFailed, "the read failed")                                          \
    X(-1012, READ_REQUEST_FAILED, ReadRequestFailed, "the read request failed at once")           \
    X(-1013, FRAME_BYTE_IN_COMMAND, FrameByteInCommand,                                           \
      "the command holds a frame byte (STX, ETX or NUL)")                                         \
    X(-1014, NO_RESPONSE, NoResponse, "incomplete or no response")                                \
    X(-1015, LATE_TAIL, LateTail, "the device sent more after an answer than the link waits for") \
    X(-1016, CANCELLED, Cancelled, "cancelled")                                                   \
    X(-1017, QUEUE_FULL, QueueFull, "the hub's queue for the controller is full: ask again later")

#endif
