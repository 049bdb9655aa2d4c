#!/usr/bin/env bash
# Builds the release and asan presets and runs the whole suite under both,
# after the cross, static and package checks of scripts/test.d, so that the
# run ends with CTest's own summary.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages scripts/deps/*.list

presets=(release asan)
for p in "${presets[@]}"; do
    echo "=== build: $p"
    build_preset "$p"
done
status=0
for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    echo "=== $extra"
    bash "$extra" || status=1
done
for p in "${presets[@]}"; do
    echo "=== test: $p"
    ctest --preset "$p" || status=1
done
exit $status
