# SPDX-License-Identifier: MIT
# Starts vorn-sim and waits for its listening line; sourced by the test and
# tool scripts. SIM names the emulator: the Linux build answers on a
# pseudo-terminal linked where it is told; the Windows build (a .exe, run
# under Wine) answers on a COM port, one end of a socat null-modem pair
# whose other end is the port the program under test opens.
#
#   sim_start PORT LOG [OPTIONS...]   PORT: a path for the link, or wine:comN
#   sim_stop
sim_pids=()

sim_start() {
    local port=$1 log=$2
    shift 2
    local out
    out=$(mktemp "${TMPDIR:-/tmp}/vorn-sim-out.XXXXXX")
    if [ "${port#wine:}" != "$port" ]; then
        : "${WINEPREFIX:?set WINEPREFIX (ctest --preset windows does)}"
        port="$WINEPREFIX/dosdevices/${port#wine:}"
    fi
    case "$SIM" in
    *.exe)
        # The emulator's end of the pair is the port 100 above the program's.
        local number=${port##*com}
        local far
        far="$(dirname "$port")/com$((number + 100))"
        rm -f "$port" "$far"
        socat "pty,raw,echo=0,link=$port" "pty,raw,echo=0,link=$far" </dev/null >/dev/null 2>&1 &
        sim_pids+=($!)
        for _ in $(seq 50); do [ -L "$port" ] && [ -L "$far" ] && break; sleep 0.1; done
        "${SIM_RUNNER:?}" "$SIM" --com $((number + 100)) --log "$log" "$@" </dev/null >"$out" 2>&1 &
        ;;
    *)
        "$SIM" --link "$port" --log "$log" "$@" </dev/null >"$out" 2>&1 &
        ;;
    esac
    sim_pids+=($!)
    for _ in $(seq 100); do
        if grep -q "listening on" "$out"; then
            rm -f "$out"
            return 0
        fi
        kill -0 "${sim_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "the emulator did not start: $(cat "$out")"
    rm -f "$out"
    return 1
}

sim_stop() {
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    sim_pids=()
}
