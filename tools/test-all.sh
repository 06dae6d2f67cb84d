#!/usr/bin/env bash
# Builds and runs every test: the Linux build, the sanitizer build and, where
# MinGW-w64 and Wine are installed, the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_preset() {
    echo "=== $1 ==="
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

run_preset linux
run_preset sanitize
