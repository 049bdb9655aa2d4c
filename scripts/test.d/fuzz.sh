#!/usr/bin/env bash
# A brief run of every fuzz target, so that they keep building, their
# seeds and past findings keep passing, and a crash fails the test command.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
