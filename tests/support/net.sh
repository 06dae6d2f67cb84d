# SPDX-License-Identifier: MIT
# Ports on the loopback address for the network tests and benchmarks;
# sourced by them.
#
#   free_port             a TCP port of 127.0.0.1 that nothing listens on now
#   wait_listening PORT   waits (5 s at most) until something listens on PORT;
#                         false when nothing does by then
#   bench_folder NAME     makes $work, a folder of the run's own with its own
#                         XDG_RUNTIME_DIR; at exit the programs whose process
#                         ids are in $pids end and the folder goes
#   wait_link PATH        waits (5 s at most) for an emulator's link at PATH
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

bench_folder() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-$1.XXXXXX")
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
}

wait_link() {
    for _ in $(seq 100); do [ -L "$1" ] && return 0; sleep 0.05; done
    return 1
}
