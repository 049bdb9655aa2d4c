#!/usr/bin/env bash
# Builds the release tools and runs them against the simulated appliance.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list
build_preset release >/dev/null
for part in demo/[0-9]*.sh; do
    [ -e "$part" ] || continue
    bash "$part" build/release
done
