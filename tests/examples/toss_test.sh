#!/bin/sh
# The tossing script of examples/, run with the real chaffer-inbound and
# chaffer-check and a stand-in tosser that writes down what it found.
#
# Usage: toss_test.sh CHAFFER_BINARY EXAMPLES_DIR [CHAFFER_RECOVER [CHAFFER_CHECK
#        [CHAFFER_RELEASE [CHAFFER_INBOUND]]]]
# (the programs not given are the ones beside CHAFFER_BINARY)
set -u

chaffer=$1
examples=$2
beside=$(dirname "$chaffer")
recover=${3:-$beside/chaffer-recover}
check=${4:-$beside/chaffer-check}
release=${5:-$beside/chaffer-release}
inbound_bin=${6:-$beside/chaffer-inbound}
rules=$examples/chaffer.rules
# A match file or a quarantine of the caller's would change what the real
# programs do.
unset CHAFFER_MATCH CHAFFER_QUARANTINE CHAFFER_RECOVER
if [ ! -x "$inbound_bin" ]; then
    echo "FAIL: no chaffer-inbound at $inbound_bin: toss.sh runs it" >&2
    exit 1
fi
[ ! -x "$recover" ] || export CHAFFER_RECOVER="$recover"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Every wait on a FIFO or on a child has a deadline, so that a fault fails the
# test instead of hanging it: opening a FIFO waits for its other end, for good
# if that never comes. fifo_put TEXT FIFO writes a line, false when no one
# read it in time; fifo_get FIFO prints the line written, or "timed out".
deadline=60
fifo_put() { printf '%s\n' "$1" | timeout "$deadline" tee "$2" >/dev/null; }
fifo_get() { timeout "$deadline" head -n 1 "$1" || echo "timed out"; }
# wait_for PID waits for a job started in the background, killed with all
# it started once the deadline has passed (they would hold the test's output
# open); its exit status.
kill_tree() {
    kill -STOP "$1"
    for child in $(ps -o pid= --ppid "$1"); do kill_tree "$child"; done
    kill -KILL "$1"
}
wait_for() {
    (trap 'kill "$sleeper"; exit' TERM
        sleep "$deadline" &
        sleeper=$!
        wait "$sleeper" && kill_tree "$1") >/dev/null 2>&1 &
    watchdog=$!
    wait "$1"
    waited=$?
    kill "$watchdog" 2>/dev/null
    return "$waited"
}

# The filtered sample, made by chaffer itself in a scratch directory: what
# the script must leave, not how the round filters, is under test here.
mkdir "$work/ref"
cp "$examples/sample.pkt" "$work/ref/s.pkt"
(cd "$work/ref" && "$chaffer" s.pkt "$rules" >/dev/null) || fail "reference run"
head -c 100 "$examples/sample.pkt" >"$work/damaged"
sum() { cksum <"$1"; }
filtered_sum=$(sum "$work/ref/s.pkt")
damaged_sum=$(sum "$work/damaged")
have_zip=
if command -v zip >/dev/null; then
    have_zip=1
else
    echo "SKIP: the cases with bundles: zip not installed (apt-get install zip)"
fi
# bundle NAME PACKET... packs the packets, each a copy of the sample, into
# the bundle NAME in the inbound; a name not ending in .pkt is a text file.
bundle() {
    target=$in_dir/$1
    shift
    rm -rf "$work/pack"
    mkdir "$work/pack"
    for entry; do
        case $entry in
            *.pkt) cp "$examples/sample.pkt" "$work/pack/$entry" ;;
            *) echo "not a packet" >"$work/pack/$entry" ;;
        esac
    done
    (cd "$work/pack" && zip -q -X "$target" "$@") || fail "zip $target"
}

# The stand-in tosser: the directory it ran in, then each file with its sum.
cat >"$work/tosser" <<'EOS'
#!/bin/sh
echo "run in $PWD" >>"$TOSSED"
for f in *; do [ -f "$f" ] && echo "$f $(cksum <"$f")" >>"$TOSSED"; done
exit 0
EOS
chmod +x "$work/tosser"
export TOSSED="$work/tossed"
# What the tosser must have seen: it ran in the toss directory, and found
# there what is there now.
seen_in() {
    echo "run in $1"
    for f in "$1"/*; do [ -f "$f" ] && echo "${f##*/} $(sum "$f")"; done
}

# Each case has an inbound and a toss directory of its own, with a blank in
# their names; fresh NAME makes them anew: $work/NAME in and $work/NAME out,
# given to the script relative to $work and with a slash at the end.
err_file=$work/stderr
fresh() {
    case_name=$1
    in_dir="$work/$1 in"
    toss_dir="$work/$1 out"
    rm -rf "$in_dir" "$toss_dir" "$TOSSED" "$work/chaffer.log"
    mkdir "$in_dir"
    echo "an earlier line" >"$work/chaffer.log"
}
# toss [NAME=VALUE...] runs the script from $work with the settings given
# added, its error stream to $err_file.
toss() {
    (cd "$work" && env INBOUND="$case_name in/" TOSSDIR="$case_name out/" RULES="$rules" \
        LOG=chaffer.log TOSSER="$work/tosser" CHAFFER_INBOUND="$inbound_bin" CHECK="$check" "$@" \
        sh "$examples/toss.sh" 2>"$err_file")
}
listing() { (cd "$1" && LC_ALL=C ls -A | tr '\n' ' '); }
# Where flock is, its lock file stays in the inbound, as flock(1) has it.
lock_file=
command -v flock >/dev/null && lock_file=".toss.lock "

# Loose packets, in either letter case, a damaged one and a bundle: all of
# them, filtered (the damaged one as it came), in the toss directory, which
# the toss directory made, and that alone for the tosser.
fresh main
cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
cp "$examples/sample.pkt" "$in_dir/0000abce.PKT"
cp "$work/damaged" "$in_dir/0000dead.pkt"
echo "not mail" >"$in_dir/readme.txt"
expected_sums="$damaged_sum
$filtered_sum
$filtered_sum"
if [ -n "$have_zip" ]; then
    bundle 0000fffe.mo0 0000b001.pkt 0000b002.pkt
    expected_sums="$expected_sums
$filtered_sum
$filtered_sum"
fi
toss
status=$?
[ "$status" -eq 0 ] || fail "exit status $status, not 0: $(cat "$err_file")"
[ ! -s "$err_file" ] || fail "notes on a round with nothing wrong: $(cat "$err_file")"
[ "$(listing "$in_dir")" = ".chaffer-inbound.lock $lock_file""readme.txt " ] ||
    fail "the inbound holds: $(listing "$in_dir")"
sums=$(for f in "$toss_dir"/*; do sum "$f"; done | sort)
[ "$sums" = "$(printf '%s\n' "$expected_sums" | sort)" ] ||
    fail "the toss directory holds: $(listing "$toss_dir")"
for f in "$toss_dir"/*; do
    case ${f##*/} in
        [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].pkt) ;;
        *) fail "a name in the toss directory: ${f##*/}" ;;
    esac
done
[ "$(cat "$TOSSED")" = "$(seen_in "$toss_dir")" ] || fail "the tosser saw: $(cat "$TOSSED")"
log=$(cat "$work/chaffer.log")
case $log in "an earlier line"*) ;; *) fail "log not appended to" ;; esac
[ "$(printf '%s\n' "$log" | grep -c 'CHAFFER Killed: 2/4 in [0-9]*s$')" -eq "$(printf '%s\n' "$expected_sums" | grep -c "^$filtered_sum$")" ] ||
    fail "not a summary line for each packet: $log"
printf '%s\n' "$log" | grep -q '0000dead.pkt: unexpected eof: No data available$' ||
    fail "the damaged packet's error not logged"
if [ -n "$have_zip" ]; then
    printf '%s\n' "$log" | grep -q 'CHAFFER Bundle 0000fffe.mo0: 2 packets$' || fail "no bundle line: $log"
fi
for t in "$work"/T??.???; do
    [ ! -e "$t" ] || fail "temporary file $t in the starting directory"
done

# The same round again finds nothing to do: the tosser runs over what it
# left, and nothing is added.
before=$(listing "$toss_dir")
rm "$TOSSED"
toss
status=$?
[ "$status" -eq 0 ] || fail "second round: exit status $status, not 0: $(cat "$err_file")"
[ "$(listing "$toss_dir")" = "$before" ] || fail "second round: the toss directory holds: $(listing "$toss_dir")"
[ "$(cat "$TOSSED")" = "$(seen_in "$toss_dir")" ] || fail "second round: the tosser saw: $(cat "$TOSSED")"

# A bundle that holds more than packets: its packets filtered and tossed,
# the bundle itself held where HELD says, out of the tosser's reach.
if [ -n "$have_zip" ]; then
    fresh held
    bundle 0000fffd.tu1 0000b003.pkt readme.txt
    cp "$in_dir/0000fffd.tu1" "$work/bundle.tu1"
    rm -rf "$work/held here"
    mkdir "$work/held here"
    toss HELD="held here/"
    status=$?
    [ "$status" -eq 0 ] || fail "a bundle held: exit status $status, not 0: $(cat "$err_file")"
    if [ "$(listing "$work/held here")" != "0000fffd.tu1 " ] ||
        ! cmp -s "$work/held here/0000fffd.tu1" "$work/bundle.tu1"; then
        fail "the bundle is not held as it came: $(listing "$work/held here")"
    fi
    [ "$(cat "$TOSSED")" = "run in $toss_dir
0000b003.pkt $filtered_sum" ] || fail "a bundle held: the tosser saw: $(cat "$TOSSED")"
    grep -q "CHAFFER Bundle 0000fffd.tu1: 1 packet; held in $work/held here (holds readme.txt, which is no packet)$" \
        "$work/chaffer.log" || fail "no line of the held bundle: $(cat "$work/chaffer.log")"
fi

# The round fails or does not run: the tosser never runs, and the mail is
# where it was. A stand-in chaffer-inbound writes down how it was called and
# ends as it is told; the stand-in chaffer-check and tosser write down what
# they were given.
cat >"$work/seeing-inbound" <<'EOS'
#!/bin/sh
{
    printf 'inbound'
    for arg; do printf ' [%s]' "$arg"; done
    echo
    echo "inbound match ${CHAFFER_MATCH-unset} quarantine ${CHAFFER_QUARANTINE-unset}"
} >>"$SEEN"
case $INBOUND_STATUS in
    killed) kill -KILL $$ ;;
    *) exit "$INBOUND_STATUS" ;;
esac
EOS
cat >"$work/seeing-check" <<'EOS'
#!/bin/sh
echo "check [$*] match ${CHAFFER_MATCH-unset}" >>"$SEEN"
if [ -n "${CHAFFER_MATCH:-}" ] && grep -q bad "$CHAFFER_MATCH"; then
    echo "$CHAFFER_MATCH: line 1: unknown action" >&2
    exit 1
fi
EOS
cat >"$work/seeing-tosser" <<'EOS'
#!/bin/sh
echo "tosser in $PWD match ${CHAFFER_MATCH-unset} quarantine ${CHAFFER_QUARANTINE-unset}" >>"$SEEN"
EOS
chmod +x "$work/seeing-inbound" "$work/seeing-check" "$work/seeing-tosser"
export SEEN="$work/seen"
mkdir "$work/m"
echo "kill origin 2:5020/*" >"$work/m/x.match"
echo "bad rule" >"$work/m/bad.match"
stopped="stopped before the tosser"
# its status | toss.sh's | the note on the error stream
while IFS='|' read -r ran want note; do
    fresh stops
    cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
    rm -f "$SEEN"
    toss CHAFFER_INBOUND="$work/seeing-inbound" CHECK="$work/seeing-check" TOSSER="$work/seeing-tosser" \
        INBOUND_STATUS="$ran"
    status=$?
    [ "$status" -eq "$want" ] || fail "chaffer-inbound's $ran: exit status $status, not $want"
    if [ -n "$note" ]; then
        [ "$(cat "$err_file")" = "toss.sh: $note" ] || fail "chaffer-inbound's $ran: $(cat "$err_file")"
        grep -q " toss.sh $note$" "$work/chaffer.log" || fail "chaffer-inbound's $ran: note not logged"
        grep -q '^tosser ' "$SEEN" && fail "chaffer-inbound's $ran: the tosser ran"
    else
        [ ! -s "$err_file" ] || fail "chaffer-inbound's $ran: $(cat "$err_file")"
        grep -q "^tosser in $toss_dir " "$SEEN" || fail "chaffer-inbound's $ran: not tossed: $(cat "$SEEN")"
    fi
    cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "chaffer-inbound's $ran: the packet changed"
done <<EOT
0|0|
1|1|chaffer-inbound could not filter all of $work/stops in (see $work/chaffer.log); $stopped
75|1|another chaffer-inbound kept $work/stops in (see $work/chaffer.log); $stopped
3|1|chaffer-inbound ended with status 3 on $work/stops in (see $work/chaffer.log); $stopped
killed|1|chaffer-inbound ended with status 137 on $work/stops in (see $work/chaffer.log); $stopped
EOT
# How the programs were called: the directories absolute and without their
# slash, -H where HELD is set; the match file and the quarantine reach every
# program as absolute paths, without MATCH or QUARANTINE the script sets none
# of its own (one the caller had passes unchanged), and MATCH takes its place.
rules_check="check [--rules $rules]"
args="[-t] [$work/stops out] [$work/stops in] [$rules]"
# settings | what the check, chaffer-inbound and the tosser saw
mkdir -p "$work/q"
while IFS='|' read -r settings checked called env; do
    fresh stops
    rm -f "$SEEN"
    # shellcheck disable=SC2086 # the settings are words on purpose
    toss CHAFFER_INBOUND="$work/seeing-inbound" CHECK="$work/seeing-check" TOSSER="$work/seeing-tosser" \
        INBOUND_STATUS=0 $settings
    status=$?
    [ "$status" -eq 0 ] || fail "$settings: exit status $status: $(cat "$err_file")"
    expected="$rules_check match $checked
inbound $called
inbound $env
tosser in $work/stops out $env"
    [ "$(cat "$SEEN")" = "$expected" ] || fail "$settings: the programs saw: $(cat "$SEEN")"
done <<EOT
|unset|$args|match unset quarantine unset
HELD=h/|unset|[-t] [$work/stops out] [-H] [$work/h] [$work/stops in] [$rules]|match unset quarantine unset
MATCH=m/x.match QUARANTINE=q//|$work/m/x.match|$args|match $work/m/x.match quarantine $work/q
MATCH=$work/m/x.match|$work/m/x.match|$args|match $work/m/x.match quarantine unset
CHAFFER_MATCH=/etc/ftn/inherited.match CHAFFER_QUARANTINE=$work/q|/etc/ftn/inherited.match|$args|match /etc/ftn/inherited.match quarantine $work/q
CHAFFER_MATCH=/etc/ftn/inherited.match MATCH=m/x.match|$work/m/x.match|$args|match $work/m/x.match quarantine unset
EOT

# A bad rule file or match file is said once, loudly, and nothing is
# filtered or tossed: the mail waits in the inbound.
printf 'f */Spammer\nx not a rule\n' >"$work/bad.rules"
fresh badrules
cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
toss RULES=bad.rules
status=$?
[ "$status" -eq 1 ] || fail "bad rules: exit status $status, not 1"
[ "$(cat "$err_file")" = "toss.sh: THE RULE FILE $work/bad.rules IS BAD (see $work/chaffer.log): nothing is filtered or tossed until it is mended; stopped" ] ||
    fail "bad rules: sysop not told: $(cat "$err_file")"
grep -q "^First letter must be in \[ftsFTSNA\] in line 2 of $work/bad.rules$" "$work/chaffer.log" ||
    fail "bad rules: the rule file's error not logged"
cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "bad rules: the packet changed"
[ ! -e "$TOSSED" ] || fail "bad rules: tossed"
[ -z "$(listing "$toss_dir")" ] || fail "bad rules: the toss directory holds: $(listing "$toss_dir")"
rm -f "$SEEN"
toss CHECK="$work/seeing-check" MATCH=m/bad.match
status=$?
[ "$status" -eq 1 ] || fail "bad match file: exit status $status, not 1"
grep -q "^toss.sh: THE RULE FILE $rules OR THE MATCH FILE $work/m/bad.match IS BAD (see $work/chaffer.log)" \
    "$err_file" || fail "bad match file: sysop not told: $(cat "$err_file")"
grep -q "^$work/m/bad.match: line 1: unknown action$" "$work/chaffer.log" ||
    fail "bad match file: the check's message not logged"
[ ! -e "$TOSSED" ] || fail "bad match file: tossed"
cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "bad match file: the packet changed"

# A quarantine that is not there is named as such, with the variable, before
# the lock and before anything is touched; not as a bad rule file, and not as
# files that chaffer-recover left. The same where the script was started with
# CHAFFER_QUARANTINE.
for setting in "QUARANTINE=$work/no-quarantine" "CHAFFER_QUARANTINE=$work/no-quarantine"; do
    fresh noquarantine
    cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
    toss "$setting"
    status=$?
    [ "$status" -eq 1 ] || fail "$setting: exit status $status, not 1"
    [ "$(cat "$err_file")" = "toss.sh: there is no quarantine directory $work/no-quarantine (CHAFFER_QUARANTINE): make it, or set QUARANTINE to one; nothing is filtered or tossed until then; stopped" ] ||
        fail "$setting: sysop not told: $(cat "$err_file")"
    cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "$setting: the packet changed"
    [ "$(listing "$in_dir")" = "0000abcd.pkt " ] || fail "$setting: the inbound holds: $(listing "$in_dir")"
    [ ! -e "$TOSSED" ] || fail "$setting: tossed"
done

# The real chaffer-inbound refuses a toss directory inside the inbound,
# before anything is touched: the tosser would take unfiltered mail.
fresh inside
cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
toss TOSSDIR="inside in/toss"
status=$?
[ "$status" -eq 1 ] || fail "toss directory in the inbound: exit status $status, not 1"
[ "$(cat "$err_file")" = "toss.sh: chaffer-inbound could not filter all of $in_dir (see $work/chaffer.log); $stopped" ] ||
    fail "toss directory in the inbound: $(cat "$err_file")"
grep -q "^-t $in_dir/toss: " "$work/chaffer.log" || fail "toss directory in the inbound: not logged: $(cat "$work/chaffer.log")"
cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "toss directory in the inbound: the packet changed"
[ ! -e "$TOSSED" ] || fail "toss directory in the inbound: tossed"

# A log that cannot be written stops the script before anything is touched;
# a log directory that is missing is made.
fresh logs
cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
: >"$work/a-file"
mkdir -p "$work/a-dir"
# LOG | the error stream
while IFS='|' read -r log said; do
    toss LOG="$log"
    status=$?
    [ "$status" -eq 1 ] || fail "LOG=$log: exit status $status, not 1"
    [ "$(cat "$err_file")" = "toss.sh: $said" ] || fail "LOG=$log: $(cat "$err_file")"
    [ ! -e "$TOSSED" ] || fail "LOG=$log: tossed"
    cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "LOG=$log: the packet changed"
done <<EOT
a-file/chaffer.log|there is no log directory $work/a-file, and it cannot be made; stopped
a-dir|cannot write the log $work/a-dir; stopped
EOT
toss LOG=new/log/chaffer.log
status=$?
[ "$status" -eq 0 ] || fail "a new log directory: exit status $status, not 0: $(cat "$err_file")"
grep -q 'CHAFFER Killed: 2/4 in [0-9]*s$' "$work/new/log/chaffer.log" || fail "no log in the new log directory"
[ "$(cat "$TOSSED")" = "run in $toss_dir
0000abcd.pkt $filtered_sum" ] || fail "a new log directory: the tosser saw: $(cat "$TOSSED")"

# The tosser's failure is the script's.
toss TOSSER="exit 3"
status=$?
[ "$status" -eq 3 ] || fail "exit status $status after the tosser's 3"

# The lock's own place, inside the inbound, serves where the directory that
# holds the inbound may not be written by the script's user (as root: run as
# nobody, with copies of the programs that nobody may reach).
fresh spool
spool=$work/spool
if [ "$(id -u)" -eq 0 ]; then
    as_user=
    if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
        as_user="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups"
    fi
else
    as_user="env"
fi
if [ -n "$as_user" ]; then
    mkdir -p "$spool/in" "$spool/out" "$spool/log" "$spool/bin"
    cp "$inbound_bin" "$check" "$examples/toss.sh" "$rules" "$spool/bin/"
    [ ! -x "$recover" ] || cp "$recover" "$spool/bin/"
    cp "$examples/sample.pkt" "$spool/in/0000abcd.pkt"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody "$spool/in" "$spool/out" "$spool/log"
        chmod 755 "$work" "$spool" "$spool/bin"
    fi
    chmod 555 "$spool"
    (cd "$spool" && $as_user env INBOUND=in TOSSDIR=out RULES=bin/chaffer.rules LOG=log/chaffer.log \
        TOSSER="$work/tosser" TOSSED="$spool/log/tossed" CHAFFER_INBOUND=bin/chaffer-inbound \
        CHECK=bin/chaffer-check CHAFFER_RECOVER="$spool/bin/chaffer-recover" sh bin/toss.sh 2>"$err_file")
    status=$?
    chmod 755 "$spool"
    [ "$status" -eq 0 ] || fail "an inbound's directory not writable: exit status $status: $(cat "$err_file")"
    [ "$(cat "$spool/log/tossed" 2>/dev/null)" = "run in $spool/out
0000abcd.pkt $filtered_sum" ] || fail "an inbound's directory not writable: the tosser saw: $(cat "$spool/log/tossed")"
    [ "$(listing "$spool")" = "bin in log out " ] || fail "beside the inbound: $(listing "$spool")"
    chmod 700 "$work"
else
    echo "SKIP: the lock beside an inbound whose directory is not writable: no setpriv or no user nobody"
fi

# A second instance while the first holds the lock, with flock and with the
# lock directory: it stops at once and touches nothing. The first waits in a
# tosser that tells when it has started and goes on when told; every wait of
# the test ends also when what it waits for has gone wrong.
mkfifo "$work/started" "$work/go"
lock_base="$work/busy in/.toss.lock"
cat >"$work/slow-tosser" <<EOS
#!/bin/sh
echo started | timeout $deadline tee "$work/started" >/dev/null
timeout $deadline head -n 1 "$work/go" >/dev/null
EOS
chmod +x "$work/slow-tosser"
# start_first [NAME=VALUE...] starts toss.sh over the busy inbound in the
# background; true once its tosser runs, else its exit status is in $event.
start_first() {
    (err_file=$work/stderr.first; toss TOSSER="$work/slow-tosser" "$@"
        fifo_put "ended $?" "$work/started") &
    first=$!
    event=$(fifo_get "$work/started")
    [ "$event" = started ] && return 0
    wait_for "$first"
    return 1
}
# Lets the first instance's tosser go on; "ended STATUS" in $event.
finish_first() {
    fifo_put go "$work/go" || fail "the first instance's tosser did not wait to go on"
    event=$(fifo_get "$work/started")
    wait_for "$first"
}
for lock in flock directory; do
    if [ "$lock" = flock ]; then
        command -v flock >/dev/null || continue
        with=FLOCK=flock
    else
        with=FLOCK=$work/no-flock
    fi
    fresh busy
    if start_first "$with"; then
        cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
        rm -f "$TOSSED"
        toss "$with"
        status=$?
        [ "$status" -eq 1 ] || fail "$lock: second instance's exit status $status, not 1"
        grep -q "^toss.sh: another toss.sh holds the lock $lock_base" "$err_file" ||
            fail "$lock: second instance: $(cat "$err_file")"
        cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "$lock: second instance filtered"
        [ ! -e "$TOSSED" ] || fail "$lock: second instance tossed"
        finish_first
        [ "$event" = "ended 0" ] || fail "$lock: first instance $event"
        [ ! -e "$lock_base.d" ] || fail "$lock: lock directory left"
        # Let go: the next instance runs.
        toss "$with"
        status=$?
        [ "$status" -eq 0 ] || fail "$lock: exit status $status after the lock was let go"
        [ "$(cat "$TOSSED")" = "run in $toss_dir
0000abcd.pkt $filtered_sum" ] || fail "$lock: after the lock was let go, the tosser saw: $(cat "$TOSSED")"
    else
        fail "$lock: first instance $event before its tosser: $(cat "$work/stderr.first")"
    fi
done

# A lock directory that a killed instance left: once it is hours old the
# note says so, and it stays for the sysop to remove.
fresh busy
mkdir "$lock_base.d"
cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
echo "4242 $(($(awk 'BEGIN { srand(); print srand() }') - 7 * 3600 - 60))" >"$lock_base.d/owner"
toss FLOCK="$work/no-flock"
status=$?
[ "$status" -eq 1 ] || fail "exit status $status beside a stale lock directory, not 1"
[ "$(cat "$err_file")" = "toss.sh: the lock $lock_base.d of process 4242 is 7 hours old; if no toss.sh runs, remove it; stopped" ] ||
    fail "stale lock directory: $(cat "$err_file")"
[ -d "$lock_base.d" ] || fail "stale lock directory removed"
cmp -s "$in_dir/0000abcd.pkt" "$examples/sample.pkt" || fail "filtered beside a stale lock directory"
[ ! -e "$TOSSED" ] || fail "tossed beside a stale lock directory"

# With a quarantine: a round kills into it, chaffer-release gives the
# messages back into the inbound, and the next round passes them to the
# tosser as released, killing nothing again.
if [ -x "$release" ]; then
    fresh rel
    cp "$examples/sample.pkt" "$in_dir/0000abcd.pkt"
    rm -rf "$work/relq"
    mkdir "$work/relq"
    toss QUARANTINE=relq
    status=$?
    [ "$status" -eq 0 ] || fail "exit status $status of a round with a quarantine: $(cat "$err_file")"
    set -- "$work/relq"/*.pkt
    if [ $# -eq 1 ] && [ -f "$1" ]; then
        quarantined=$1
        "$release" "$quarantined" "$in_dir" >"$work/released" 2>"$err_file" ||
            fail "chaffer-release: $(cat "$err_file")"
        [ ! -e "$quarantined" ] || fail "quarantine packet left after all was released"
        new=$(sed -n 's|.* released to .*/\([0-9a-f]\{8\}\.pkt\), none left: deleted$|\1|p' \
            "$work/released")
        if [ -n "$new" ] && [ -f "$in_dir/$new" ]; then
            released_sum=$(sum "$in_dir/$new")
            rm -f "$TOSSED"
            toss QUARANTINE=relq
            status=$?
            [ "$status" -eq 0 ] || fail "exit status $status after a release: $(cat "$err_file")"
            grep -q " $released_sum$" "$TOSSED" ||
                fail "the tosser did not get the released messages as chaffer-release wrote them: $(cat "$TOSSED")"
            [ "$(grep -c " $filtered_sum$" "$TOSSED")" -eq 1 ] || fail "after a release: $(cat "$TOSSED")"
            [ "$(listing "$work/relq")" = "$new.released " ] ||
                fail "quarantine after the round: $(listing "$work/relq")"
            grep -q "CHAFFER Released $new: passed unfiltered, as chaffer-release wrote it$" \
                "$work/chaffer.log" || fail "no line of the released packet in the log"
        else
            fail "chaffer-release said: $(cat "$work/released")"
        fi
    else
        fail "quarantine after a round: $(listing "$work/relq")"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "PASS: toss.sh"
