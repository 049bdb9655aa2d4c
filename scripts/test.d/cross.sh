#!/usr/bin/env bash
# Cross-builds everything for armhf and arm64 and runs the whole suite under
# qemu user-mode emulation: unit tests, and the tools against a cross-built
# simulated appliance. Any difference from the native run is a bug.
#
# Each suite also has the real-kernel rig (label vm) on Debian's kernel of
# its architecture; the armhf suite boots the arm64 kernel as well. The unit
# tests run first, one suite at a time, as some bound their wall time; then
# the VMs of both suites run side by side, as they spend much of their time
# in the tools' own waits.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/cross.list scripts/deps/vmtest.list

status=0
built=()
for p in armhf arm64; do
    echo "=== cross build: $p"
    if build_preset "$p"; then built+=("$p"); else status=1; fi
done
for p in "${built[@]}"; do
    echo "=== cross test: $p"
    ctest --preset "$p" -LE vm || status=1
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for p in "${built[@]}"; do
    ctest --preset "$p" -L vm >"$logs/$p" 2>&1 &
    pids+=($!)
done
for i in "${!built[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    echo "=== cross test, real kernel: ${built[$i]}"
    cat "$logs/${built[$i]}"
    [ "$rc" -eq 0 ] || status=1
done
exit $status
