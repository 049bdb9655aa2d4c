#!/usr/bin/env bash
# Self-check of bench/run.sh's failure paths for the instruction counts, on
# amd64 without the VM (about 30 s): callgrind is replaced, for the floor
# programs only, by a wrapper that goes wrong in one way per case. Each case
# must print FAILED on every floor line, never a ratio, and exit 1; with a
# wrapper that changes nothing, the run passes.
#
#   bash bench/selfcheck.sh
set -euo pipefail
cd "$(dirname "$0")/.."
real=$(command -v valgrind) || { echo "selfcheck: valgrind is needed (bench/deps.list)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wrapper CASE: a valgrind that does its CASE wrong when it runs a floor.
#   sound     nothing wrong
#   fails     exits 1 before the program runs, as a broken valgrind does
#   status    counts the run, then exits 1 as a run that failed would
#   no-count  runs the floor without callgrind: the right status, no counts
#   no-total  runs it, but leaves a count file without a total
wrapper() {
    mkdir -p "$work/$1"
    cat >"$work/$1/valgrind" <<EOF
#!/usr/bin/env bash
prog= out=
for a in "\$@"; do
    case \$a in
        --callgrind-out-file=*) out=\${a#*=} ;;
        -*) ;;
        *) [ -n "\$prog" ] || prog=\$a ;;
    esac
done
case \$prog in
    */floor_*) ;;
    *) exec "$real" "\$@" ;;
esac
case $1 in
    sound) exec "$real" "\$@" ;;
    fails) exit 1 ;;
    status) "$real" "\$@"; exit 1 ;;
    no-count) while [ "\$1" != "\$prog" ]; do shift; done; exec "\$@" ;;
    no-total) echo "events: Ir" >"\$out"; while [ "\$1" != "\$prog" ]; do shift; done; exec "\$@" ;;
esac
EOF
    chmod +x "$work/$1/valgrind"
}

fail=0
wrapper sound
if PATH=$work/sound:$PATH bash bench/run.sh --arch amd64 --no-vm >"$work/sound.out" 2>"$work/sound.err" &&
    [ "$(grep -c '^floor .* instructions [0-9.]*$' "$work/sound.out")" = 4 ]; then
    echo "ok   sound: exit 0, every instruction figure given"
else
    echo "FAIL sound: the run with a sound callgrind did not pass"
    tail -15 "$work/sound.out" "$work/sound.err"
    fail=1
fi
for c in fails status no-count no-total; do
    wrapper "$c"
    rc=0
    PATH=$work/$c:$PATH bash bench/run.sh --arch amd64 --no-vm >"$work/$c.out" 2>"$work/$c.err" || rc=$?
    lines=$(grep -c '^floor .* instructions FAILED$' "$work/$c.out" || true)
    if [ "$rc" = 1 ] && [ "$lines" = 4 ] && ! grep -q '^floor .* instructions [0-9]' "$work/$c.out"; then
        echo "ok   $c: exit 1, every instruction figure FAILED"
    else
        echo "FAIL $c: exit $rc, $lines of 4 instruction figures FAILED"
        tail -15 "$work/$c.out"
        fail=1
    fi
done
exit "$fail"
