#!/usr/bin/env bash
# Builds the release and asan presets and runs the whole suite under both,
# after the cross, static and package checks of scripts/test.d. The last
# line names every step that failed, so that the tail of a long log is
# enough to tell where to look.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages scripts/deps/*.list

presets=(release asan)
for p in "${presets[@]}"; do
    echo "=== build: $p"
    build_preset "$p"
done
failed=()
for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    echo "=== $extra"
    bash "$extra" || failed+=("${extra##*/}")
done
for p in "${presets[@]}"; do
    echo "=== test: $p"
    ctest --preset "$p" || failed+=("ctest $p")
done
if [ ${#failed[@]} -gt 0 ]; then
    printf '=== FAILED:'; printf ' [%s]' "${failed[@]}"; echo
    exit 1
fi
echo "=== all steps passed"
