# SPDX-License-Identifier: MIT
"""The threads a test starts, fitted to the limits the mutation tool sets
(1 GB of address space): a thread the system refuses even so ends the case
as skipped, saying why, never half-run."""
import ctypes
import threading

# glibc reserves 64 MiB of address space for the malloc arena of each thread
# that allocates, and Python's threads take the 8 MiB stack of the process's
# limit: two dozen threads would fill 1 GB. Two arenas and small stacks cost
# these tests nothing.
_M_ARENA_MAX = -8
try:
    ctypes.CDLL(None).mallopt(_M_ARENA_MAX, 2)
except (OSError, AttributeError):
    pass
threading.stack_size(512 * 1024)


class Refused(Exception):
    """The system would not start one more thread."""


def start_all(threads, stop=None):
    """Starts every thread; where one is refused, sets `stop`, joins those
    started and raises Refused."""
    started = []
    try:
        for thread in threads:
            thread.start()
            started.append(thread)
    except RuntimeError as error:
        if stop is not None:
            stop.set()
        for thread in started:
            thread.join(10)
        raise Refused("cannot start thread %d of %d here (%s): a limit on memory or processes"
                      % (len(started) + 1, len(threads), error)) from error
