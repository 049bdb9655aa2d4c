# shellcheck shell=sh
# Sourced by the rig's init in a benchmark run (vmtest/run_vm.sh --bench),
# with init's primitives at hand: each tool and its floor program on the
# real kernel, the real hiddev and the board stand-in's GPIO lines.  For
# each scenario it first checks that the two give the same standard output,
# standard error, exit status and line writes (or UPS commands), then
# reports on the results channel:
#   BENCH STATUS SCENARIO PROGRAM S             (the checked run's exit status)
#   BENCH COUNT SCENARIO PROGRAM syscalls=N hwm_kb=K status=S   (syscount)
#   BENCH CALLS SCENARIO PROGRAM NR NR ...     (the calls counted, in order)
#   BENCH TIME SCENARIO PROGRAM runs=N ... median_us=M differing=D status=S
# PROGRAM is "tool" or "floor".  A COUNT line without syscalls= means that
# the count failed.  bench/run.sh holds each measured run's status against
# the checked run's: a run that failed early makes fewer calls.  The floor
# programs and syscount lie in /bench beside this script.

B=/bench
Q1='(230.0 230.0 230.0 012 50.0 13.6 25.0 00001000\r'
# The fan tools' lock may live under /run.
mkdir -p /run
# The loader finds libc through the cache, as on an installed system.
mkdir -p /etc && cp "$B/ld.so.cache" /etc/ld.so.cache

say "INFO kernel $(uname -r), programs see machine $(uname -m)"

# prepare SCENARIO: the state that each run of the scenario starts from.
prepare() {
    case $1 in
        ventstat_lines | ventctl_lines)
            board KRV2-PX
            [ -e /sys/class/gpio/gpio46/value ] || ventstat >/dev/null 2>&1 ;;
        ventctl_setup)
            board KRV2-PX
            gpio_clear ;;
        gridwatch) : >/tmp/ups.heard ;;
    esac
}

# capture SCENARIO LABEL PROGRAM ARGS...: one run from the prepared state,
# its output, status and what it did to the lines or the UPS in /tmp/b.LABEL.*
capture() {
    _sc=$1 _l=$2
    shift 2
    prepare "$_sc"
    fan_record_reset
    (cd /tmp/work && exec "$@" >"/tmp/b.$_l.out" 2>"/tmp/b.$_l.err" </dev/null)
    echo $? >"/tmp/b.$_l.rc"
    say "BENCH STATUS $_sc $_l $(cat "/tmp/b.$_l.rc")"
    if [ "$_sc" = gridwatch ]; then
        cat /tmp/ups.heard
    else
        fan_record
        for n in 42 45 46; do
            echo "$n $(cat /sys/class/gpio/gpio$n/direction 2>/dev/null) $(cat /sys/class/gpio/gpio$n/value 2>/dev/null)"
        done
    fi >"/tmp/b.$_l.rec"
}

# measure SCENARIO LABEL RUNS PROGRAM ARGS...
measure() {
    _sc=$1 _l=$2 _runs=$3
    shift 3
    prepare "$_sc"
    rm -f /tmp/b.count
    if (cd /tmp/work && "$B/syscount" -l /tmp/b.count "$@" >/dev/null 2>&1 </dev/null); then
        say "BENCH CALLS $_sc $_l $(sed -n 's/^call //p' /tmp/b.count 2>/dev/null | tr '\n' ' ')"
        say "BENCH COUNT $_sc $_l $(tail -1 /tmp/b.count 2>/dev/null)"
    else
        say "BENCH COUNT $_sc $_l trace failed"
    fi
    if [ "$_sc" = ventctl_setup ]; then
        # Each run needs the lines unexported: timed one at a time.
        _i=0
        : >/tmp/b.times
        : >/tmp/b.statuses
        while [ "$_i" -lt "$_runs" ]; do
            prepare "$_sc"
            _t=$(cd /tmp/work && stopwatch 1 "$@")
            echo "$_t" | sed -n 's/.*median_us=\([0-9]*\).*/\1/p' >>/tmp/b.times
            echo "$_t" | sed -n 's/.*status=\([0-9]*\)$/\1/p' >>/tmp/b.statuses
            _i=$((_i + 1))
        done
        _last=$(tail -1 /tmp/b.statuses)
        say "BENCH TIME $_sc $_l runs=$_runs median_us=$(sort -n /tmp/b.times | sed -n "$((_runs / 2 + 1))p")" \
            "differing=$(grep -cvx "$_last" /tmp/b.statuses)" "status=$_last"
    else
        say "BENCH TIME $_sc $_l $(cd /tmp/work && stopwatch "$_runs" "$@")"
    fi
}

# scenario NAME RUNS TOOL FLOOR ARGS...: checked, then measured.
bench_scenario() {
    _name=$1 _runs=$2 _tool=$3 _floor=$4
    shift 4
    capture "$_name" tool "/bin/$_tool" "$@"
    capture "$_name" floor "$B/$_floor" "$@"
    _why=
    for part in out err rc rec; do
        cmp -s "/tmp/b.tool.$part" "/tmp/b.floor.$part" || _why="$_why $part differs;"
    done
    if [ -z "$_why" ]; then
        pass "floor check $_name"
    else
        fail "floor check $_name" "$_why"
        for part in out err rc rec; do
            say "  tool $part: $(od -c "/tmp/b.tool.$part" | head -3 | tr '\n' ' ')"
            say "  floor $part: $(od -c "/tmp/b.floor.$part" | head -3 | tr '\n' ' ')"
        done
    fi
    measure "$_name" tool "$_runs" "/bin/$_tool" "$@"
    measure "$_name" floor "$_runs" "$B/$_floor" "$@"
}

gpio_clear
bench_scenario ventstat_lines 20 ventstat floor_ventstat_lines
bench_scenario ventctl_lines 20 ventctl floor_ventctl_lines FAN_MAX ON
bench_scenario ventctl_setup 5 ventctl floor_ventctl_setup FAN_MAX ON
ups "on Q1\\r=$Q1" 'on Bl ?\r=100\r'
bench_scenario gridwatch 3 gridwatch floor_gridwatch /dev/usb/hiddev0
