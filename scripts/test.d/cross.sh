#!/usr/bin/env bash
# Cross-builds everything for armhf and arm64 and runs the whole suite under
# qemu user-mode emulation: unit tests, and the tools against a cross-built
# simulated appliance. Any difference from the native run is a bug.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/cross.list

status=0
for p in armhf arm64; do
    echo "=== cross build: $p"
    if ! build_preset "$p"; then
        status=1
        continue
    fi
    echo "=== cross test: $p"
    ctest --preset "$p" || status=1
done
exit $status
