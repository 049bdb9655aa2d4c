# Scenarios run in order on both sides of the rig: in the VM against the real
# kernel, and on the host against the simulated appliance.  Each side defines
# the primitives before sourcing this file (POSIX sh: busybox ash reads it):
#
#   ups LINE...          a UPS freshly plugged in as /dev/usb/hiddev0 (its
#                        input values all zero) answers as the "on" lines
#                        say, in the simulated appliance's description format
#   small_ups plug|unplug
#                        a unit of the vendor as /dev/usb/hiddev2 whose
#                        output report holds 8 values, fewer than a send sets
#   board TEXT           first line of /proc/sysboard/boardmodel
#   fan_int 0|1          level that line 42 reads as an input
#   gpio_clear           lines 42, 45 and 46 not exported
#   lockdir present|missing
#   lockfile_remove      /var/lock/pwrd.lock gone, /var/lock kept
#   lock_held_briefly    another process holds the lock for a moment when
#                        the next scenario starts (the VM: until the first
#                        refusal; the simulation: 3 refusals); repeated
#                        "gridwatch:LOCK WAIT" lines count as one there
#   exported_as_input N  line N exported by someone else, as an input
#                        that reads low
#   gpio_unexport N      line N unexported by someone else; the chip keeps
#                        its direction and level, which the next export
#                        shows again (the simulation keeps them likewise)
#   gpio_restart         the board as after a system start: no line ever
#                        exported, every line an input (the VM loads the
#                        chip's module afresh)
#   scenario NAME STATUS STDOUT STDERR -- TOOL ARGS...
#                        run TOOL, expect the exit status and the bytes
#                        (printf %b escapes) and record what happened; a
#                        STATUS of - expects nothing: the run is only
#                        compared across sides
#   gridwatch_together NAME COUNT STDOUT
#                        COUNT runs of gridwatch on /dev/usb/hiddev0 started
#                        at once; each must exit 0 and print STDOUT, with
#                        nothing but lock-wait lines on stderr, and the UPS
#                        must receive each run's queries one after the
#                        other (checked in the VM); the record holds the
#                        stdouts in turn and the stderrs without those lines
#   in_vm                true in the VM, false on the simulation's side:
#                        what only a real kernel can show is checked there
#   mode_is NAME PATH OCTAL
#                        the file's permission bits
#   console NAME SCRIPT  a session of gridwatch-console on a terminal (see
#                        vmhelper ptyrun); its output is compared across
#                        sides only
#   ups_heard NAME CMD...
#                        the commands that the UPS of the last `ups` has
#                        received, in order, each C-escaped as the
#                        simulated appliance's trace writes it ('Q1\r')
#   start_run BASE TOOL ARGS...
#                        TOOL started in the background, stdout to BASE.out
#                        and stderr to BASE.err; LAST_PID is its process
#   fan_level N          prints the level line N's value file reads (0 or 1)
#   verdict NAME WHY     a check of this file's own: passes when WHY is empty
#   fan_record_reset     empties the record of lines 45 and 46
#   fan_record           prints that record: one word for each direction or
#                        level that the chip was asked for, in order: o45=1
#                        (made an output at that level), s45=0 (level set),
#                        i45 (made an input); in the simulation, the
#                        accepted writes of its trace in those words
#   fan_drive N LEVEL    line N, an output, set to LEVEL by someone else
#   output_blocked NAME FD BYTES RUN REQUEST...
#                        RUN (a tool and its words as one argument) with its
#                        descriptor FD (1 or 2) on a full pipe that nobody
#                        reads; while it is blocked writing there, ventctl
#                        runs each REQUEST (its two words as one argument)
#                        and must end with status 0 well within the fan
#                        lock's 5 s wait; then the pipe is read and RUN must
#                        have written BYTES there (printf %b escapes) and
#                        nothing on the other descriptor, with status 0
#                        (all checked in the VM); the simulation runs RUN to
#                        its end first, then the requests, and compares
#                        RUN's output
#
# A state of the appliance carries over from one scenario to the next.

# retries FORMAT COUNT: FORMAT (with one %d) for tries 0 .. COUNT-1.
retries() {
    _i=0
    while [ "$_i" -lt "$2" ]; do
        printf "$1" "$_i"
        _i=$((_i + 1))
    done
}

Q1_MAINS='(230.0 230.0 230.0 020 50.0 2.25 25.0 00001001\r'
Q1_BATTERY='(000.0 000.0 230.0 020 50.0 2.05 25.0 10001001\r'
Q1_UNKNOWN='(230.0 230.0 230.0 020 50.0 2.25 25.0 X0001001\r'
Q1_LONG='(230.0 230.0 230.0 020 50.0 2.25 25.0 000010011\r'
Q1_SHORT='(230.0 230.0 230.0 020 50.0 2.25 25.0 0001001\r'
CHARGE='on Bl ?\r=100\r'
REPORT_MAINS='STATUS : ONLINE\nBCHARGE : 100\r\n'

# ---- gridwatch ---------------------------------------------------------

lockdir present
lockfile_remove
ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
scenario gw_mains 0 "$REPORT_MAINS" '' -- gridwatch /dev/usb/hiddev0
mode_is gw_lockfile_created /var/lock/pwrd.lock 644

ups "on Q1\\r=$Q1_BATTERY" 'on Bl ?\r=042\r'
scenario gw_battery 0 'STATUS : ONBATTERY\nBCHARGE : 042\r\n' '' -- gridwatch /dev/usb/hiddev0 extra args

ups "on Q1\\r=$Q1_UNKNOWN" "$CHARGE"
scenario gw_unknown_status 0 'STATUS : UNKNOWN\nBCHARGE : 100\r\n' '' -- gridwatch /dev/usb/hiddev0

# One reply too long, one too short, then the right one.
ups "on Q1\\r=$Q1_LONG" "on Q1\\r=$Q1_SHORT" "on Q1\\r=$Q1_MAINS" "$CHARGE"
scenario gw_wrong_length 0 "$REPORT_MAINS" \
    'Data length mismatch - retry(0)!!\nData length mismatch - retry(1)!!\n' \
    -- gridwatch /dev/usb/hiddev0

# The charge query unanswered: the kernel still holds the status reply,
# so every try collects 47 bytes where 4 are wanted.
ups "on Q1\\r=$Q1_MAINS" 'on Bl ?\r=silent'
scenario gw_charge_silent 1 'STATUS : ONLINE\n' \
    "$(retries 'Data length mismatch - retry(%d)!!\\n' 20)" \
    -- gridwatch /dev/usb/hiddev0

# Nothing ever answered: the input values stay zero, no CR is found.
ups 'on Q1\r=silent'
scenario gw_silent 1 '' \
    "$(retries "Error : can't receive data - retry(%d)!!\\\\n" 20)" \
    -- gridwatch /dev/usb/hiddev0

# Zero values are no reply bytes, and what follows the last CR is dropped.
ups "on Q1\\r=$Q1_MAINS" 'on Bl ?\r=1\x000\x000\rXY'
scenario gw_reply_gaps 0 "$REPORT_MAINS" '' -- gridwatch /dev/usb/hiddev0

# The kernel refuses values past the output field's end: no send succeeds,
# and no try waits for a reply.
small_ups plug
scenario gw_send_refused 1 '' \
    "$(retries "Error : can't send command Q1\\\\r - retry(%d)!!\\\\n" 20)" \
    -- gridwatch /dev/usb/hiddev2
small_ups unplug

scenario gw_other_vendor 1 '' "Error : can't open /dev/usb/hiddev1!!\n" -- gridwatch /dev/usb/hiddev1
scenario gw_missing_node 1 '' "Error : can't open /dev/usb/hiddev7!!\n" -- gridwatch /dev/usb/hiddev7
scenario gw_not_hiddev 1 '' "Error : can't open /dev/null!!\n" -- gridwatch /dev/null
scenario gw_no_target 1 '' 'Error : no target!!\n' -- gridwatch

ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
lock_held_briefly
scenario gw_lock_wait 0 "$REPORT_MAINS" 'gridwatch:LOCK WAIT\n' -- gridwatch /dev/usb/hiddev0

# Runs started together take turns through the lock, each with the right report.
ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
gridwatch_together gw_together 3 "$REPORT_MAINS"

lockdir missing
scenario gw_lockdir_missing 1 '' 'Error : can'"'"'t open /var/lock/pwrd.lock\n' -- gridwatch /dev/usb/hiddev0
lockdir present

# ---- gridwatch-console on a terminal --------------------------------------

# An illegal selection, a query, an empty line, a cycle stopped by a key
# typed ahead, leaving the unit and the console.
ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
console con_session session

# Text after the chosen number on its line is no command, and an arrow key
# typed ahead stops the cycle as a whole key: the UPS hears only the one
# command typed at the prompt, not "Q1" from the selection line nor "[A"
# in front of "exit".
ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
console con_selection_rest_and_arrow_key selection_rest
ups_heard con_only_typed_commands_sent 'Q1\r'

# Units on hiddev0 and hiddev2 with another vendor's between them: both are
# listed, and a command to the one whose output report is too small is not
# sent (nothing printed, the next prompt follows).
small_ups plug
console con_gap_in_nodes gaps
small_ups unplug

# ---- fan tools: single-fan board ---------------------------------------

board KRV-PX
fan_int 1
gpio_clear
scenario fan1_first_stat 0 'FAN_MAX: ON\n' '' -- ventstat
scenario fan1_max_off 0 '' '' -- ventctl FAN_MAX OFF
scenario fan1_stat_off 0 'FAN_MAX: OFF\n' '' -- ventstat ignored args
scenario fan1_min_refused 255 '' 'ERROR: Does not support FAN_MIN for KRV-PX.\n' -- ventctl FAN_MIN ON
scenario fan1_min_bad_word 0 '' 'Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n' -- ventctl FAN_MIN on
scenario fan1_usage 0 '' 'Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n' -- ventctl FAN_MAX
scenario fan1_prefix_words 0 '' '' -- ventctl FAN_MAXIMUM ONWARD
scenario fan1_stat_on 0 'FAN_MAX: ON\n' '' -- ventstat

# ---- fan tools: two-fan board ------------------------------------------

board KRV2-PX
gpio_clear
scenario fan2_first_stat 0 'FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n' '' -- ventstat
scenario fan2_min_off 0 '' '' -- ventctl FAN_MIN OFF
scenario fan2_stat_min_off 0 'FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n' '' -- ventstat
fan_int 0
scenario fan2_max_off 0 '' '' -- ventctl FAN_MAX OFFSET
scenario fan2_stat_max_off 0 'FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n' '' -- ventstat
scenario fan2_usage 0 '' 'Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n' -- ventctl
scenario fan2_three_args 0 '' 'Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n' -- ventctl FAN_MAX ON now

# Levels survive a change of board: the lines are already set up.
board KRV-PX
scenario fan1_after_fan2 0 'FAN_MAX: OFF\n' '' -- ventstat

# Line 45 left behind as an input by another program: it is not in place
# until its direction reads out, so the first run makes it an output again,
# with its initial level, and later runs switch it.
gpio_clear
exported_as_input 45
scenario fan1_input_line_stat 0 'FAN_MAX: ON\n' '' -- ventstat
scenario fan1_input_line_set 0 '' '' -- ventctl FAN_MAX OFF
scenario fan1_input_line_after 0 'FAN_MAX: OFF\n' '' -- ventstat
mode_is fan_lockfile_created /run/fangpio.lock 600

# ---- fan tools: runs started together --------------------------------------

# fan_race NAME ROUNDS RUNS: ROUNDS times, RUNS runs of ventctl and ventstat
# with pseudo-random words started together on the two-fan board (every
# third round on a fresh board). Each run gives one of its valid outputs,
# and afterwards exactly one of lines 45 and 46 is at 1, as one of the
# round's switches left it.
fan_race() {
    fr_name=$1 fr_rounds=$2 fr_runs=$3 fr_seed=12345 fr_why= fr_r=0
    board KRV2-PX
    fan_int 1
    printf 'FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n' >"$SCRATCH/race.max"
    printf 'FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n' >"$SCRATCH/race.min"
    : >"$SCRATCH/race.none"
    while [ "$fr_r" -lt "$fr_rounds" ]; do
        if [ $((fr_r % 3)) = 0 ]; then gpio_clear; fi
        fr_pids= fr_kinds= fr_ends= fr_i=0
        while [ "$fr_i" -lt "$fr_runs" ]; do
            fr_seed=$(((fr_seed * 1103515245 + 12345) % 2147483648))
            case $(((fr_seed / 65536) % 5)) in
            0) start_run "$SCRATCH/race.$fr_i" ventctl FAN_MAX ON; fr_ends="$fr_ends 10" ;;
            1) start_run "$SCRATCH/race.$fr_i" ventctl FAN_MAX OFF; fr_ends="$fr_ends 01" ;;
            2) start_run "$SCRATCH/race.$fr_i" ventctl FAN_MIN ON; fr_ends="$fr_ends 01" ;;
            3) start_run "$SCRATCH/race.$fr_i" ventctl FAN_MIN OFF; fr_ends="$fr_ends 10" ;;
            *) start_run "$SCRATCH/race.$fr_i" ventstat ;;
            esac
            fr_pids="$fr_pids $LAST_PID"
            fr_i=$((fr_i + 1))
        done
        fr_i=0
        for fr_p in $fr_pids; do
            fr_rc=0
            wait "$fr_p" || fr_rc=$?
            fr_f=$SCRATCH/race.$fr_i
            [ "$fr_rc" = 0 ] || fr_why="$fr_why round $fr_r run $fr_i: status $fr_rc;"
            cmp -s "$fr_f.err" "$SCRATCH/race.none" || fr_why="$fr_why round $fr_r run $fr_i: stderr;"
            cmp -s "$fr_f.out" "$SCRATCH/race.none" || cmp -s "$fr_f.out" "$SCRATCH/race.max" ||
                cmp -s "$fr_f.out" "$SCRATCH/race.min" || fr_why="$fr_why round $fr_r run $fr_i: report;"
            fr_i=$((fr_i + 1))
        done
        fr_levels=$(fan_level 45)$(fan_level 46)
        case $fr_levels in
        10 | 01) ;;
        *) fr_why="$fr_why round $fr_r: lines 45 and 46 at $fr_levels;" ;;
        esac
        case "$fr_ends " in
        '' | ' ' | *" $fr_levels "*) ;;
        *) fr_why="$fr_why round $fr_r: $fr_levels is none of the switches$fr_ends;" ;;
        esac
        fr_r=$((fr_r + 1))
    done
    verdict "$fr_name" "$fr_why"
}

lockdir present
fan_race fan_race_invariant 6 8

# ---- unknown boards ------------------------------------------------------

board KRV3-PX
scenario fan_unknown_stat 255 '' 'ERROR: Failed to get board model.\n' -- ventstat
scenario fan_unknown_ctl 255 '' 'ERROR: Failed to get board model.\n' -- ventctl FAN_MAX ON
board krv-px
scenario fan_lowercase_model 255 '' 'ERROR: Failed to get board model.\n' -- ventctl
board ''
scenario fan_empty_model 255 '' 'ERROR: Failed to get board model.\n' -- ventstat

# ---- fan tools: the levels on the way ---------------------------------------

# fan_replay LEVELS RECORD: the levels of lines 45 and 46 (LEVELS, e.g. 10:
# 45 high, 46 low; - for an input) word by word through RECORD (fan_record's
# words). Sets FR_END to the last pair, FR_BOTH_LOW to the words after which
# both were driven low, FR_ODD to words that are no step of these lines.
fan_replay() {
    FR_END=$1 FR_BOTH_LOW='' FR_ODD=''
    for fr_word in $2; do
        fr_45=${FR_END%?} fr_46=${FR_END#?}
        case $fr_word in
        [os]45=[01]) fr_45=${fr_word#*=} ;;
        [os]46=[01]) fr_46=${fr_word#*=} ;;
        i45) fr_45=- ;;
        i46) fr_46=- ;;
        *) FR_ODD="$FR_ODD $fr_word" ;;
        esac
        FR_END=$fr_45$fr_46
        if [ "$FR_END" = 00 ]; then FR_BOTH_LOW="$FR_BOTH_LOW $fr_word"; fi
    done
}

# fan_run BASE TOOL ARGS...: the tool to its end; FR_RC is its status.
fan_run() {
    start_run "$@"
    FR_RC=0
    wait "$LAST_PID" || FR_RC=$?
}

# fan_switch_levels NAME: on the two-fan board with its lines in place, each
# request from each state a run can leave (either fan running, or both lines
# high, as a switch passes through) ends in the state asked for, and at no
# step are lines 45 and 46 both low: a run stopped between its two writes
# would leave the appliance without cooling.
fan_switch_levels() {
    fs_name=$1 fs_why=
    board KRV2-PX
    fan_int 1
    gpio_clear
    : >"$SCRATCH/fs.none"
    for fs_from in 10 01 11; do
        for fs_case in 'FAN_MAX ON 10' 'FAN_MAX OFF 01' 'FAN_MIN ON 01' 'FAN_MIN OFF 10'; do
            fs_fan=${fs_case%% *} fs_to=${fs_case##* }
            fs_state=${fs_case#* }
            fs_state=${fs_state% *}
            case $fs_from in
            01) fan_run "$SCRATCH/fs" ventctl FAN_MIN ON ;;
            *) fan_run "$SCRATCH/fs" ventctl FAN_MAX ON ;;
            esac
            if [ "$fs_from" = 11 ]; then fan_drive 46 1; fi
            fs_at="from $fs_from, $fs_fan $fs_state"
            fs_levels=$(fan_level 45)$(fan_level 46)
            if [ "$fs_levels" != "$fs_from" ]; then
                fs_why="$fs_why $fs_at: lines at $fs_levels before the switch;"
                continue
            fi
            fan_record_reset
            fan_run "$SCRATCH/fs" ventctl "$fs_fan" "$fs_state"
            fs_record=$(fan_record)
            fan_replay "$fs_from" "$fs_record"
            [ "$FR_RC" = 0 ] || fs_why="$fs_why $fs_at: status $FR_RC;"
            cmp -s "$SCRATCH/fs.out" "$SCRATCH/fs.none" || fs_why="$fs_why $fs_at: stdout;"
            cmp -s "$SCRATCH/fs.err" "$SCRATCH/fs.none" || fs_why="$fs_why $fs_at: stderr;"
            [ -z "$FR_ODD" ] || fs_why="$fs_why $fs_at: record '$fs_record';"
            [ -z "$FR_BOTH_LOW" ] || fs_why="$fs_why $fs_at: both low after$FR_BOTH_LOW of '$fs_record';"
            fs_levels=$(fan_level 45)$(fan_level 46)
            [ "$FR_END" = "$fs_to" ] && [ "$fs_levels" = "$fs_to" ] ||
                fs_why="$fs_why $fs_at: ends at $fs_levels (record '$fs_record'), wanted $fs_to;"
        done
    done
    verdict "$fs_name" "$fs_why"
}

# fan_setup_levels NAME: a first set-up, by either tool, on either board,
# of a line not exported or left exported as an input, never drives the
# line that starts high low on its way there (line 45 on the single-fan
# board, line 46 on the two-fan board), and leaves it high.
fan_setup_levels() {
    fu_name=$1 fu_why=
    fan_int 1
    for fu_case in 'KRV-PX 45 ventstat' 'KRV-PX 45 ventctl' 'KRV2-PX 46 ventstat' 'KRV2-PX 46 ventctl' \
        'KRV-PX 45 ventstat input' 'KRV2-PX 46 ventctl input'; do
        fu_board=${fu_case%% *} fu_rest=${fu_case#* }
        fu_line=${fu_rest%% *} fu_rest=${fu_rest#* }
        fu_tool=${fu_rest%% *}
        board "$fu_board"
        gpio_clear
        case $fu_case in *input) exported_as_input "$fu_line" ;; esac
        fan_record_reset
        # ventctl without words only sets the board up (and prints its usage).
        fan_run "$SCRATCH/fu" "$fu_tool"
        fu_record=$(fan_record)
        fu_at="$fu_case"
        [ "$FR_RC" = 0 ] || fu_why="$fu_why $fu_at: status $FR_RC;"
        case " $fu_record " in
        *" o$fu_line="* | *" s$fu_line="*) ;;
        *) fu_why="$fu_why $fu_at: line $fu_line not set up (record '$fu_record');" ;;
        esac
        case " $fu_record " in
        *"$fu_line=0 "*) fu_why="$fu_why $fu_at: line $fu_line driven low: '$fu_record';" ;;
        esac
        [ "$(fan_level "$fu_line")" = 1 ] || fu_why="$fu_why $fu_at: line $fu_line ends low;"
    done
    verdict "$fu_name" "$fu_why"
}

fan_switch_levels fan2_switch_never_both_low
fan_setup_levels fan_setup_keeps_high_line_high

# A run whose output can't be written yet (a full pipe, a terminal whose
# output is suspended) holds nothing that others wait for: neither ventstat
# with its report, nor ventctl with its usage text.
board KRV2-PX
fan_int 1
gpio_clear
scenario fan2_blocked_setup 0 '' '' -- ventctl FAN_MAX ON
output_blocked fan2_ventstat_blocked_ctl_runs 1 'FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n' ventstat \
    'FAN_MIN ON' 'FAN_MAX ON'
output_blocked fan2_ventctl_usage_blocked_ctl_runs 2 'Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n' \
    'ventctl FAN_MAX' 'FAN_MIN ON'
scenario fan2_after_blocked 0 'FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n' '' -- ventstat

# Line 45 unexported by something else while FAN_MAX runs (46 at 0): the
# next ventstat sets it up again high, not at its starting 0 beside a low
# line 46, which would stop both fans.
board KRV2-PX
fan_int 1
gpio_clear
scenario fan2_partner_setup 0 '' '' -- ventctl FAN_MAX ON
gpio_unexport 45
fan_record_reset
scenario fan2_partner_low_stat 0 'FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n' '' -- ventstat
fan_replay -0 "$(fan_record)"
verdict fan2_partner_never_both_low "${FR_BOTH_LOW:+both low after$FR_BOTH_LOW}${FR_ODD:+ odd:$FR_ODD}"

# ---- fan tools: the lock against a stuck run and other users ----------------
# Kernel only: a chip that keeps its writer waiting, another user and the
# kernel's protection of sticky directories exist only in the VM; the fan
# lock tests cover the same on the simulated appliance.

FAN_LOCK_BUSY='ERROR: Fan lock /run/fangpio.lock is held by another run.'

# proc_state PID: the state letter of a process (T: stopped).
proc_state() { sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null; }

# fan_stuck_holder NAME: a ventctl FAN_MAX ON whose first level write (line
# 45 high) keeps it in the kernel is stopped there with SIGSTOP, holding the
# lock between its two writes. Four runs of every request started then give
# up after the lock's wait: status 255, the lock's line, nothing written.
# Continued, the holder finishes its switch; the pair is never both low.
fan_stuck_holder() {
    fh_why=
    if in_vm; then
        board KRV2-PX
        fan_int 1
        gpio_clear
        fan_run "$SCRATCH/fh" ventctl FAN_MIN ON
        fan_record_reset
        echo 45 >/sys/module/vmboard/parameters/slow_line
        echo 3000 >/sys/module/vmboard/parameters/slow_ms
        start_run "$SCRATCH/fh.holder" ventctl FAN_MAX ON
        fh_holder=$LAST_PID
        fh_n=0
        until [ "$(fan_record)" = s45=1 ] || [ "$fh_n" -gt 200 ]; do
            fh_n=$((fh_n + 1))
            usleep 20000
        done
        kill -STOP "$fh_holder"
        echo 0 >/sys/module/vmboard/parameters/slow_ms
        echo -1 >/sys/module/vmboard/parameters/slow_line
        fh_n=0
        until [ "$(proc_state "$fh_holder")" = T ] || [ "$fh_n" -gt 400 ]; do
            fh_n=$((fh_n + 1))
            usleep 20000
        done
        [ "$(proc_state "$fh_holder")" = T ] || fh_why="holder not stopped ($(proc_state "$fh_holder"));"
        fh_pids= fh_i=0
        for fh_req in 'FAN_MAX OFF' 'FAN_MIN ON' 'FAN_MIN OFF' 'FAN_MAX ON'; do
            # shellcheck disable=SC2086 # the request's two words
            start_run "$SCRATCH/fh.$fh_i" ventctl $fh_req
            fh_pids="$fh_pids $LAST_PID"
            fh_i=$((fh_i + 1))
        done
        printf '%s\n' "$FAN_LOCK_BUSY" >"$SCRATCH/fh.busy"
        fh_i=0
        for fh_p in $fh_pids; do
            fh_rc=0
            wait "$fh_p" || fh_rc=$?
            [ "$fh_rc" = 255 ] || fh_why="$fh_why run $fh_i: status $fh_rc;"
            cmp -s "$SCRATCH/fh.$fh_i.err" "$SCRATCH/fh.busy" ||
                fh_why="$fh_why run $fh_i: stderr '$(cat "$SCRATCH/fh.$fh_i.err")';"
            [ -s "$SCRATCH/fh.$fh_i.out" ] && fh_why="$fh_why run $fh_i: stdout;"
            fh_i=$((fh_i + 1))
        done
        fh_mid=$(fan_record)
        [ "$fh_mid" = s45=1 ] || fh_why="$fh_why written while the holder was stopped: '$fh_mid';"
        kill -CONT "$fh_holder"
        fh_rc=0
        wait "$fh_holder" || fh_rc=$?
        [ "$fh_rc" = 0 ] || fh_why="$fh_why holder: status $fh_rc;"
        fh_record=$(fan_record)
        fan_replay 01 "$fh_record"
        [ -z "$FR_BOTH_LOW$FR_ODD" ] || fh_why="$fh_why record '$fh_record';"
        [ "$FR_END" = 10 ] && [ "$(fan_level 45)$(fan_level 46)" = 10 ] ||
            fh_why="$fh_why ends at $(fan_level 45)$(fan_level 46) (record '$fh_record');"
        say "INFO $1: record '$fh_record'"
    fi
    verdict "$1" "$fh_why"
}

# fan_lock_other_users NAME: with /var/lock world-writable and sticky and
# the kernel's protection of FIFOs and files there on, another user's FIFO
# or held lock file at the old lock path /var/lock/fangpio.lock changes
# nothing: ventctl switches at its normal speed. That user can't open the
# lock in /run at all.
fan_lock_other_users() {
    fo_why=
    if in_vm; then
        board KRV2-PX
        fan_int 1
        gpio_clear
        fan_run "$SCRATCH/fo" ventctl FAN_MIN ON
        mkdir -p /var/lock
        chmod 1777 /var/lock
        fo_fifos=$(cat /proc/sys/fs/protected_fifos) fo_regular=$(cat /proc/sys/fs/protected_regular)
        echo 1 >/proc/sys/fs/protected_fifos
        echo 1 >/proc/sys/fs/protected_regular
        for fo_kind in fifo held; do
            rm -f /var/lock/fangpio.lock /tmp/fo.locked
            : >/tmp/fo.done
            fo_holder=
            if [ "$fo_kind" = fifo ]; then
                vmhelper asuser 65534 /bin/mkfifo /var/lock/fangpio.lock || fo_why="$fo_why mkfifo failed;"
            else
                vmhelper asuser 65534 /bin/vmhelper holdlock /var/lock/fangpio.lock /tmp/fo.locked /tmp/fo.done &
                fo_holder=$!
                wait_for /tmp/fo.locked || fo_why="$fo_why the other user got no lock;"
            fi
            for fo_req in 'FAN_MAX ON' 'FAN_MIN ON'; do
                # shellcheck disable=SC2086 # the request's two words
                fo_t=$(cd /tmp/work && stopwatch 1 /bin/ventctl $fo_req)
                fo_us=$(echo "$fo_t" | sed -n 's/.*max_us=\([0-9]*\).*/\1/p')
                fo_st=$(echo "$fo_t" | sed -n 's/.*status=\([0-9]*\)$/\1/p')
                say "INFO $1: ventctl $fo_req took $fo_us us beside another user's $fo_kind"
                [ "$fo_st" = 0 ] || fo_why="$fo_why $fo_kind, $fo_req: status $fo_st;"
                [ "${fo_us:-$VENTCTL_BOUND_US}" -lt "$VENTCTL_BOUND_US" ] || fo_why="$fo_why $fo_kind, $fo_req took $fo_us us;"
            done
            echo done >/tmp/fo.done
            [ -n "$fo_holder" ] && wait "$fo_holder"
        done
        [ "$(fan_level 45)$(fan_level 46)" = 01 ] || fo_why="$fo_why ends at $(fan_level 45)$(fan_level 46);"
        rm -f /tmp/fo.locked
        if vmhelper asuser 65534 /bin/vmhelper holdlock /run/fangpio.lock /tmp/fo.locked /tmp/fo.done 2>/dev/null; then
            fo_why="$fo_why another user took the lock in /run;"
        fi
        rm -f /var/lock/fangpio.lock
        chmod 755 /var/lock
        echo "$fo_fifos" >/proc/sys/fs/protected_fifos
        echo "$fo_regular" >/proc/sys/fs/protected_regular
    fi
    verdict "$1" "$fo_why"
}

fan_stuck_holder fan2_stuck_holder_never_both_low
fan_lock_other_users fan_lock_not_for_other_users

# ---- fan tools: lines unexported while the chip keeps driving them ---------
# The kernel keeps an unexported line's direction and level, and shows them
# again at the next export: an unexported line 46 may still drive 0.

# fan_levels_reported OUTFILE: "" when the state lines of OUTFILE show the
# levels that lines 45 and 46 have now, else what differs.
fan_levels_reported() {
    fl_max=OFF fl_min=OFF
    [ "$(fan_level 45)" = 1 ] && fl_max=ON
    [ "$(fan_level 46)" = 1 ] && fl_min=ON
    grep -qx "FAN_MAX: $fl_max" "$1" && grep -qx "FAN_MIN: $fl_min" "$1" ||
        printf 'reported %s at %s%s' "$(tr '\n' ' ' <"$1")" "$(fan_level 45)" "$(fan_level 46)"
}

# fan_kept_pair NAME: FAN_MAX on, then both lines unexported (the chip keeps
# 45 at 1 and 46 at 0); ventstat and each ventctl request then never drive
# both low, end with status 0, and leave the levels asked for or reported.
fan_kept_pair() {
    fk_why=
    : >"$SCRATCH/fk.none"
    for fk_req in '' 'FAN_MAX ON 10' 'FAN_MAX OFF 01' 'FAN_MIN ON 01' 'FAN_MIN OFF 10'; do
        board KRV2-PX
        fan_int 1
        gpio_clear
        fan_run "$SCRATCH/fk" ventctl FAN_MAX ON
        [ "$(fan_level 45)$(fan_level 46)" = 10 ] || fk_why="$fk_why FAN_MAX ON did not switch;"
        gpio_unexport 45
        gpio_unexport 46
        fan_record_reset
        fk_at=${fk_req:-ventstat}
        if [ -z "$fk_req" ]; then
            fan_run "$SCRATCH/fk" ventstat
        else
            # shellcheck disable=SC2086 # the request's two words
            fan_run "$SCRATCH/fk" ventctl ${fk_req% *}
        fi
        fk_record=$(fan_record)
        fan_replay 10 "$fk_record"
        [ "$FR_RC" = 0 ] || fk_why="$fk_why $fk_at: status $FR_RC;"
        [ -z "$FR_BOTH_LOW" ] || fk_why="$fk_why $fk_at: both low after$FR_BOTH_LOW of '$fk_record';"
        [ -z "$FR_ODD" ] || fk_why="$fk_why $fk_at: record '$fk_record';"
        cmp -s "$SCRATCH/fk.err" "$SCRATCH/fk.none" || fk_why="$fk_why $fk_at: stderr;"
        fk_levels=$(fan_level 45)$(fan_level 46)
        [ "$fk_levels" != 00 ] || fk_why="$fk_why $fk_at: ends both low;"
        if [ -z "$fk_req" ]; then
            fk_diff=$(fan_levels_reported "$SCRATCH/fk.out")
            [ -z "$fk_diff" ] || fk_why="$fk_why ventstat $fk_diff;"
        elif [ "$fk_levels" != "${fk_req##* }" ]; then
            fk_why="$fk_why $fk_at: ends at $fk_levels (record '$fk_record');"
        fi
        if in_vm; then say "INFO $1: $fk_at: record '$fk_record', ends at $fk_levels"; fi
    done
    verdict "$1" "$fk_why"
}

# fan_kill_after_min_export NAME: the same start, and also line 45 left an
# input beside an unexported line 46 at 0; a run killed right after its
# export of line 46 (kernel only: a ptrace helper kills it there) never
# leaves both low, and the next ventstat exits 0 reporting the levels.
fan_kill_after_min_export() {
    fx_why=
    if in_vm; then
        for fx_start in both input; do
            for fx_run in ventstat 'ventctl FAN_MIN OFF'; do
                fx_at="$fx_start, $fx_run"
                board KRV2-PX
                fan_int 1
                gpio_clear
                fan_run "$SCRATCH/fx" ventctl FAN_MAX ON
                gpio_unexport 46
                if [ "$fx_start" = both ]; then
                    gpio_unexport 45
                    fx_from=10
                else
                    echo in >/sys/class/gpio/gpio45/direction
                    fx_from=-0
                fi
                fan_record_reset
                fx_rc=0
                # shellcheck disable=SC2086 # the tool and its words
                (cd /tmp/work && exec vmhelper killafter /sys/class/gpio/export 46 /bin/$fx_run \
                    >"$SCRATCH/fx.out" 2>"$SCRATCH/fx.err" </dev/null) || fx_rc=$?
                [ "$fx_rc" = 0 ] || fx_why="$fx_why $fx_at: not killed after the export of 46 ($fx_rc);"
                fx_killed=$(fan_record)
                fan_run "$SCRATCH/fx" ventstat
                fx_record=$(fan_record)
                fan_replay "$fx_from" "$fx_record"
                [ -z "$FR_BOTH_LOW" ] || fx_why="$fx_why $fx_at: both low after$FR_BOTH_LOW of '$fx_record';"
                fx_levels=$(fan_level 45)$(fan_level 46)
                [ "$fx_levels" != 00 ] || fx_why="$fx_why $fx_at: left both low;"
                [ "$FR_RC" = 0 ] || fx_why="$fx_why $fx_at: next ventstat status $FR_RC;"
                fx_diff=$(fan_levels_reported "$SCRATCH/fx.out")
                [ -z "$fx_diff" ] || fx_why="$fx_why $fx_at: next ventstat $fx_diff;"
                say "INFO $1: $fx_at: killed run '$fx_killed', then '$fx_record', ends at $fx_levels"
            done
        done
    fi
    verdict "$1" "$fx_why"
}

# fan_first_after_start NAME: the first run after a system start (no line
# ever exported) still leaves line 45 at 0 and line 46 at 1, and drives
# neither low on the way.
fan_first_after_start() {
    ff_why=
    gpio_restart || ff_why="the chip could not be loaded afresh;"
    board KRV2-PX
    fan_int 1
    fan_record_reset
    fan_run "$SCRATCH/ff" ventstat
    ff_record=$(fan_record)
    [ "$FR_RC" = 0 ] || ff_why="$ff_why status $FR_RC;"
    printf 'FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n' >"$SCRATCH/ff.want"
    cmp -s "$SCRATCH/ff.out" "$SCRATCH/ff.want" || ff_why="$ff_why printed '$(tr '\n' ' ' <"$SCRATCH/ff.out")';"
    [ "$ff_record" = 'o46=1 o45=0' ] || ff_why="$ff_why record '$ff_record';"
    [ "$(fan_level 45)$(fan_level 46)" = 01 ] || ff_why="$ff_why ends at $(fan_level 45)$(fan_level 46);"
    verdict "$1" "$ff_why"
}

fan_kept_pair fan2_kept_pair_never_both_low
fan_kill_after_min_export fan2_killed_after_min_export_never_both_low
fan_first_after_start fan2_first_after_start_keeps_initial_levels

# ---- gridwatch-console when the UPS, the terminal or the disk goes away -----
# Kernel only: the UPS gadget and a closed terminal exist only in the VM, so
# on the simulation's side these pass as they are (the console's own tests
# cover the same on the simulated appliance).


# log_shows TEXT TRIES: waits until the console's log holds TEXT, looking
# every 50 ms, TRIES times after the first look at most. Fails when it never did.
log_shows() {
    _n=0
    until grep -q "$1" /tmp/work/CmdLogFile 2>/dev/null; do
        _n=$((_n + 1))
        [ "$_n" -gt "$2" ] && return 1
        usleep 50000
    done
    return 0
}

# console_unplug NAME: the UPS unbound during a cycle; over 5 s the console
# must fail about one row a second (4 to 6 "Send faile!" entries) and the
# log must grow by no more than those rows' entries.
console_unplug() {
    cu_why=
    if in_vm; then
        ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
        rm -f /tmp/work/CmdLogFile
        (cd /tmp/work && exec vmhelper ptyrun /console/unplug /bin/gridwatch-console >/tmp/unplug.o 2>/tmp/unplug.e </dev/null) &
        cu_pid=$!
        log_shows 'The receive data is' 600 || true
        echo "" >/sys/kernel/config/usb_gadget/ups/UDC
        log_shows 'Send faile!' 200 || true
        cu_rows0=$(grep -c 'Send faile!' /tmp/work/CmdLogFile)
        cu_size0=$(wc -c </tmp/work/CmdLogFile)
        sleep 5
        cu_rows1=$(grep -c 'Send faile!' /tmp/work/CmdLogFile)
        cu_size1=$(wc -c </tmp/work/CmdLogFile)
        cu_rows=$((cu_rows1 - cu_rows0))
        cu_bytes=$((cu_size1 - cu_size0))
        say "INFO $1: $cu_rows failed rows and $cu_bytes log bytes in 5 s after the unplug"
        [ "$cu_rows" -ge 4 ] && [ "$cu_rows" -le 6 ] || cu_why="$cu_rows failed rows in 5 s;"
        # Per failed row: "The QZSeriesCmd:" with a command and "Send faile!", under 100 bytes.
        [ "$cu_bytes" -le $((cu_rows * 100)) ] || cu_why="$cu_why log grew by $cu_bytes bytes;"
        wait "$cu_pid" || cu_why="$cu_why session ended with status $? ($(cat /tmp/unplug.e));"
    fi
    verdict "$1" "$cu_why"
}

# console_hangup NAME: started with SIGHUP ignored, the terminal closed
# during a cycle; the console must end within 6 s. It ends at the first row
# boundary after the hang-up, so the row under way sets the time: about 1 s,
# but a row's exchange with the gadget UPS has taken 3.5 s under TCG.
console_hangup() {
    ch_why=
    if in_vm; then
        ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
        if (cd /tmp/work && exec vmhelper ptyhup 6 /bin/gridwatch-console >/tmp/hup.o 2>/tmp/hup.e </dev/null); then
            say "INFO $1: $(tail -n 1 /tmp/hup.o)"
        else
            ch_why="$(cat /tmp/hup.e)"
        fi
    fi
    verdict "$1" "$ch_why"
}

# console_continue NAME SECONDS: SIGCONT every 0.1 s during a cycle, as
# quick stops and continues send it. Each row still waits its whole second
# for the reply, so no more than SECONDS + 1 rows begin meanwhile, and each
# shows its own reply (vmhelper ptycont checks both).
console_continue() {
    cc_why=
    if in_vm; then
        ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
        if (cd /tmp/work && exec vmhelper ptycont "$2" /bin/gridwatch-console >/tmp/cont.o 2>/tmp/cont.e </dev/null); then
            say "INFO $1: $(tail -n 1 /tmp/cont.o)"
        else
            cc_why="$(cat /tmp/cont.e)"
        fi
    fi
    verdict "$1" "$cc_why"
}

# console_full_fs NAME: the log on a tmpfs of two pages that fills during a
# cycle. The log's page holds whole entries up to 252 bytes short of its end
# and another file takes the second page, so within a few rows an entry
# crosses the end of the file system: the log must still hold only whole
# entries, and more of them than before the cycle.
console_full_fs() {
    cf_why=
    if in_vm; then
        ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
        mkdir -p /tmp/full
        if mount -t tmpfs -o size=8k tmpfs /tmp/full; then
            cf_n=0
            while [ "$cf_n" -lt 124 ]; do
                printf '\nMon Dec  7 01:44:46 2026\nfill\n'
                cf_n=$((cf_n + 1))
            done >/tmp/full/CmdLogFile
            dd if=/dev/zero of=/tmp/full/other bs=4096 count=1 2>/dev/null || cf_why="the second page was refused;"
            (cd /tmp/full && exec vmhelper ptyrun /console/fullfs /bin/gridwatch-console >/tmp/full.o 2>/tmp/full.e </dev/null) ||
                cf_why="$cf_why session ended with status $? ($(cat /tmp/full.e));"
            cf_size=$(wc -c </tmp/full/CmdLogFile)
            cf_check=$(vmhelper logcheck /tmp/full/CmdLogFile) || cf_why="$cf_why $cf_check;"
            [ "$cf_size" -gt 3844 ] || cf_why="$cf_why no entry was added ($cf_size bytes);"
            say "INFO $1: $cf_check"
            umount /tmp/full
        else
            cf_why="no tmpfs of 8k"
        fi
    fi
    verdict "$1" "$cf_why"
}

console_unplug con_unplug_one_row_a_second
console_hangup con_hangup_ends
console_continue con_continue_signals_keep_the_pace 5
console_full_fs con_full_fs_keeps_whole_entries
