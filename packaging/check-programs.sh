#!/usr/bin/env bash
# What every released program promises, whatever the build type and the
# compiler: libc as its only needed library, a GOT that is read-only from
# start-up (RELRO and BIND_NOW), and, when the build optimises and the
# compiler is GCC, libc calls checked against buffer sizes (__*_chk).
# (glibc before 2.40 fortifies no printf-family call under clang, and the
# programs' fortifiable calls are those, so clang builds are not asked for.)
#
#   check-programs.sh READELF FORTIFIED(0|1) PROGRAM...
set -euo pipefail
readelf=$1 fortified=$2
shift 2
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for bin in "$@"; do
    name=$(basename "$bin")
    # Whole outputs first: grep -q ending a pipe early fails it under pipefail.
    dynamic=$("$readelf" -dW "$bin")
    segments=$("$readelf" -lW "$bin")
    symbols=$("$readelf" --dyn-syms -W "$bin")
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
    [ "$needed" = "libc.so.6 " ] || bad "$name needs: $needed"
    grep -q GNU_RELRO <<<"$segments" || bad "$name has no RELRO segment"
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || bad "$name binds lazily"
    if [ "$fortified" = 1 ]; then
        grep -q ' __[a-z0-9_]*_chk' <<<"$symbols" || bad "$name calls no fortified libc function"
    fi
    [ "$fail" = 1 ] || echo "$name: needs $needed; RELRO, BIND_NOW$([ "$fortified" = 1 ] && echo ", fortified")"
done
exit $fail
