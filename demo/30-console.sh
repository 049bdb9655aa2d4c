#!/usr/bin/env bash
# gridwatch-console on a terminal against two simulated UPS units: the list,
# a command and its reply, an empty line, leaving the unit, and the command log.
# Usage: demo/30-console.sh BUILD_DIR   (e.g. build/release)
set -euo pipefail
. "$(dirname "$0")/common.sh"
demo_init "${1:-}" ups/gridwatch-console
console="$build/ups/gridwatch-console"
command -v script >/dev/null || { echo "script (bsdutils) is needed to give the console a terminal" >&2; exit 1; }
mkdir -p "$sandbox/fs/var/lock" "$sandbox/work"
echo "1796607886" >"$sandbox/clock"   # a fixed date for the log

# Units on hiddev2 and hiddev5 (so the list shows HID USB3 and HID USB6).
ups_node hiddev2 0 100
ups_node hiddev5 1 063

# The operator's keystrokes, with pauses so each answer shows before the next line.
type_session() {
    for line in 2 "Bl ?" "" exit 0; do
        sleep 0.5
        printf '%s\n' "$line"
    done
    sleep 0.5
}

echo "== gridwatch-console (typed: 2, Bl ?, an empty line, exit, 0)"
status=0
# script gives the console a terminal; the pty's CR before each line feed is
# dropped, and a UPS reply's own CR is shown as \r.
type_session | (cd "$sandbox/work" && TZ=UTC SIM_ROOT="$sandbox" LD_PRELOAD="$preload" \
    script -qec "$console" /dev/null) | sed -e 's/\r$//' -e 's/\r/\\r/g' || status=$?
echo
echo "(exit status $status)"
echo
echo "== ./CmdLogFile it wrote (CR shown as \\r)"
sed -e 's/\r/\\r/g' "$sandbox/work/CmdLogFile"
exit $status
