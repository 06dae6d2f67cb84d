# SPDX-License-Identifier: MIT
# Ports on the loopback address for the network tests and benchmarks;
# sourced by them.
#
#   free_port             a TCP port of 127.0.0.1 that nothing listens on now
#   wait_listening PORT   waits (5 s at most) until something listens on PORT;
#                         false when nothing does by then
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
    for _ in $(seq 100); do
        ss -Hltn "sport = :$1" 2>/dev/null | grep -q . && return 0
        sleep 0.05
    done
    return 1
}
