#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fleet on one MQTT broker (bench/mqtt_fleet.cpp): mosquitto on a loopback
# port, 10 vorn-hubs of 20 emulated controllers each, one client asking
# every controller with 2 requests in flight for 10 s; then the same with
# the broker restarted halfway; then one requester asking one at a time, on
# a stock broker and on one with set_tcp_nodelay (a stock mosquitto holds a
# small packet back while one is unacknowledged, which a requester that
# waits for each answer feels, and a busy fleet never does). Builds the
# Release build of tools/bench.sh (build/bench) first. VORN_FLEET_*
# override the sizes. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || { echo "mosquitto is needed (apt-get install mosquitto libmosquitto-dev)"; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target vorn-mqtt-fleet vorn-hub vorn-sim >/dev/null
fleet=(build/bench/bench/vorn-mqtt-fleet --mosquitto "$mosquitto" --hub build/bench/hub/vorn-hub
    --sim build/bench/sim/vorn-sim --hubs "${VORN_FLEET_HUBS:-10}"
    --controllers "${VORN_FLEET_CONTROLLERS:-20}" --in-flight "${VORN_FLEET_IN_FLIGHT:-2}"
    --seconds "${VORN_FLEET_SECONDS:-10}")
echo "== steady"
"${fleet[@]}"
echo "== the broker restarted halfway"
"${fleet[@]}" --restart-at "$(( ${VORN_FLEET_SECONDS:-10} / 2 ))"
echo "== one requester asking one at a time, a stock broker"
"${fleet[@]:0:7}" --hubs 1 --controllers 1 --in-flight 1 --seconds 5
echo "== one requester asking one at a time, the broker with set_tcp_nodelay true"
"${fleet[@]:0:7}" --hubs 1 --controllers 1 --in-flight 1 --seconds 5 --nodelay 1
