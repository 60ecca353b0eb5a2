#!/bin/sh
# The tossing script and the per-packet hook of examples/, run with the real
# chaffer and a stand-in tosser that writes down what it found.
#
# Usage: toss_test.sh CHAFFER_BINARY EXAMPLES_DIR [CHAFFER_RECOVER [CHAFFER_CHECK
#        [CHAFFER_RELEASE]]]
set -u

chaffer=$1
examples=$2
recover=${3:-}
check=${4:-$(dirname "$chaffer")/chaffer-check}
release=${5:-$(dirname "$chaffer")/chaffer-release}
rules=$examples/chaffer.rules
# A match file of the caller's would change what the real chaffer kills.
unset CHAFFER_MATCH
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

# Without a chaffer-recover, a stand-in that does what it does in the cases
# here: an original whose new packet beside it names the packet goes back
# under that name and the new packet goes; an original that nothing names
# is left to the sysop, with exit status 1.
if [ -z "$recover" ]; then
    recover=$work/recover
    cat >"$recover" <<'EOS'
#!/bin/sh
status=0
for dir; do
    cd "$dir" || exit 2
    for t in T??.???; do
        [ -e "$t" ] || continue
        set -- *."$t".chaffer
        packet=${1%."$t".chaffer}
        if [ $# -eq 1 ] && [ -e "$1" ] && [ ! -e "$packet" ] && mv "./$t" "./$packet"; then
            rm -f "./$1"
            echo "chaffer-recover: $dir/$packet put back"
        else
            echo "chaffer-recover: $dir/$t: no packet to put it back as" >&2
            status=1
        fi
    done
done
exit $status
EOS
    chmod +x "$recover"
fi

# The filtered sample, made by chaffer itself in a scratch directory: what
# the scripts must leave, not how chaffer filters, is under test here.
mkdir "$work/ref"
cp "$examples/sample.pkt" "$work/ref/s.pkt"
(cd "$work/ref" && "$chaffer" s.pkt "$rules" >/dev/null) || fail "reference run"
head -c 100 "$examples/sample.pkt" >"$work/damaged"

# The stand-in tosser: the directory it ran in, then each file with its sum.
cat >"$work/tosser" <<'EOS'
#!/bin/sh
echo "run in $PWD" >>"$TOSSED"
for f in *; do [ -f "$f" ] && echo "$f $(cksum <"$f")" >>"$TOSSED"; done
exit 0
EOS
chmod +x "$work/tosser"
sum() { cksum <"$1"; }

inbound=$work/in
mkdir "$inbound"
cp "$examples/sample.pkt" "$inbound/0000abcd.pkt"
cp "$examples/sample.pkt" "$inbound/0000abce.PKT"
cp "$work/damaged" "$inbound/0000dead.pkt"
echo "an earlier line" >"$work/chaffer.log"
export TOSSED="$work/tossed"

# Started elsewhere, with paths relative to there: toss_at DIR [NAME=VALUE...]
# tosses $work/DIR with the settings given added, its error stream to
# $err_file; toss tosses $work/in.
err_file=$work/stderr
toss_at() {
    dir=$1
    shift
    (cd "$work" && env INBOUND="$dir" RULES="$rules" LOG=chaffer.log TOSSER="$work/tosser" \
        CHAFFER="$chaffer" RECOVER="$recover" CHECK="$check" "$@" sh "$examples/toss.sh" \
        2>"$err_file")
}
toss() { toss_at in; }

toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with a packet held, not 1"
for p in 0000abcd.pkt 0000abce.PKT; do
    cmp -s "$inbound/$p" "$work/ref/s.pkt" || fail "$p not filtered"
done
cmp -s "$inbound/hold/0000dead.pkt" "$work/damaged" || fail "damaged packet not held as it was"
[ ! -e "$inbound/0000dead.pkt" ] || fail "damaged packet left in the inbound"
left=$(cd "$inbound" && ls -A | tr '\n' ' ')
[ "$left" = "0000abcd.pkt 0000abce.PKT hold " ] || fail "inbound holds: $left"
for t in "$work"/T??.???; do
    [ ! -e "$t" ] || fail "temporary file $t in the starting directory"
done
expected="run in $inbound
0000abcd.pkt $(sum "$work/ref/s.pkt")
0000abce.PKT $(sum "$work/ref/s.pkt")"
[ "$(cat "$TOSSED")" = "$expected" ] || fail "the tosser saw: $(cat "$TOSSED")"
log=$(cat "$work/chaffer.log")
case $log in "an earlier line"*) ;; *) fail "log not appended to" ;; esac
# chaffer ran from the inbound: the report names each packet as ./NAME,
# without a path.
for p in 0000abcd.pkt 0000abce.PKT; do
    printf '%s\n' "$log" | grep -q "CHAFFER Processing packet  : \\./$p, 03.03.1996 09:05:00$" ||
        fail "no processing line for $p"
done
[ "$(printf '%s\n' "$log" | grep -c 'CHAFFER Killed: 2/4 in [0-9]*s$')" -eq 2 ] ||
    fail "not two summary lines"
printf '%s\n' "$log" | grep -q '^\./0000dead.pkt: unexpected eof: No data available$' ||
    fail "chaffer's error not logged"
printf '%s\n' "$log" | grep -q "toss.sh 0000dead.pkt is damaged (see $work/chaffer.log); held as $inbound/hold/0000dead.pkt$" ||
    fail "no note of the held packet"
grep -q "^toss.sh: 0000dead.pkt is damaged (see $work/chaffer.log); held as" "$work/stderr" ||
    fail "sysop not told"

# A bad rule file is said once, loudly; then the packets are tossed as they
# came (BAD_RULES=toss, the default) or all held (BAD_RULES=hold).
mkdir "$work/badrules"
printf 'f */Spammer\nx not a rule\n' >"$work/bad.rules"
for setting in toss hold; do
    rm -rf "$work/badrules"/* "$TOSSED" "$work/bad.log"
    cp "$examples/sample.pkt" "$work/badrules/0000abcd.pkt"
    (cd "$work" && env INBOUND=badrules RULES=bad.rules LOG=bad.log TOSSER="$work/tosser" \
        CHAFFER="$chaffer" RECOVER="$recover" CHECK="$check" BAD_RULES=$setting \
        sh "$examples/toss.sh" 2>"$err_file")
    status=$?
    [ "$status" -eq 1 ] || fail "BAD_RULES=$setting: exit status $status, not 1"
    grep -q "^toss.sh: THE RULE FILE $work/bad.rules IS BAD" "$err_file" ||
        fail "BAD_RULES=$setting: sysop not told: $(cat "$err_file")"
    grep -q "^First letter must be in \[ftsFTSNA\] in line 2 of $work/bad.rules$" "$work/bad.log" ||
        fail "BAD_RULES=$setting: the rule file's error not logged"
    [ "$(grep -c 'IS BAD' "$work/bad.log")" -eq 1 ] || fail "BAD_RULES=$setting: not said once"
    if [ "$setting" = toss ]; then
        cmp -s "$work/badrules/0000abcd.pkt" "$examples/sample.pkt" || fail "packet filtered by bad rules"
        grep -q "^0000abcd.pkt $(sum "$examples/sample.pkt")$" "$TOSSED" || fail "packet not tossed unfiltered"
    else
        cmp -s "$work/badrules/hold/0000abcd.pkt" "$examples/sample.pkt" || fail "packet not held"
        [ ! -e "$work/badrules/0000abcd.pkt" ] || fail "packet left in the inbound"
    fi
done
BAD_RULES=none sh "$examples/toss.sh" 2>"$err_file" && fail "BAD_RULES=none accepted"

# The match file reaches chaffer, chaffer-check and the tosser as an absolute
# CHAFFER_MATCH, whatever directory they run in. Without MATCH the script
# sets none of its own: one the caller had passes unchanged, and MATCH takes
# its place. Stand-ins write down what they were given; the check refuses a
# match file that says so, as chaffer-check refuses a bad one.
cat >"$work/seeing-chaffer" <<'EOS'
#!/bin/sh
echo "chaffer ${CHAFFER_MATCH-unset}" >>"$SEEN"
EOS
cat >"$work/seeing-check" <<'EOS'
#!/bin/sh
echo "check ${CHAFFER_MATCH-unset}" >>"$SEEN"
if [ -n "${CHAFFER_MATCH:-}" ] && grep -q bad "$CHAFFER_MATCH"; then
    echo "$CHAFFER_MATCH: line 1: unknown action" >&2
    exit 1
fi
EOS
cat >"$work/seeing-tosser" <<'EOS'
#!/bin/sh
echo "tosser ${CHAFFER_MATCH-unset}" >>"$SEEN"
EOS
chmod +x "$work/seeing-chaffer" "$work/seeing-check" "$work/seeing-tosser"
mkdir "$work/match" "$work/m" "$work/away"
echo "kill origin 2:5020/*" >"$work/m/x.match"
echo "bad rule" >"$work/m/bad.match"
export SEEN="$work/seen"
# settings | the CHAFFER_MATCH every program must see
while IFS='|' read -r settings seen; do
    rm -f "$SEEN" "$work/match"/*
    cp "$examples/sample.pkt" "$work/match/0000abcd.pkt"
    # shellcheck disable=SC2086 # the settings are words on purpose
    toss_at match CHAFFER="$work/seeing-chaffer" CHECK="$work/seeing-check" \
        TOSSER="$work/seeing-tosser" $settings
    status=$?
    [ "$status" -eq 0 ] || fail "$settings: exit status $status: $(cat "$err_file")"
    expected="check $seen
chaffer $seen
tosser $seen"
    [ "$(cat "$SEEN")" = "$expected" ] || fail "$settings: the programs saw: $(cat "$SEEN")"
done <<EOT
MATCH=m/x.match|$work/m/x.match
MATCH=$work/m/x.match|$work/m/x.match
MATCH=|unset
CHAFFER_MATCH=/etc/ftn/inherited.match|/etc/ftn/inherited.match
CHAFFER_MATCH=/etc/ftn/inherited.match MATCH=m/x.match|$work/m/x.match
EOT
# A bad match file is a bad rule file to BAD_RULES.
rm -f "$SEEN" "$work/match"/*
cp "$examples/sample.pkt" "$work/match/0000abcd.pkt"
toss_at match CHAFFER="$work/seeing-chaffer" CHECK="$work/seeing-check" \
    TOSSER="$work/seeing-tosser" MATCH=m/bad.match BAD_RULES=hold
status=$?
[ "$status" -eq 1 ] || fail "bad match file: exit status $status, not 1"
grep -q "^toss.sh: THE RULE FILE $rules OR THE MATCH FILE $work/m/bad.match IS BAD (see $work/chaffer.log): holding every packet$" \
    "$err_file" || fail "bad match file: sysop not told: $(cat "$err_file")"
grep -q "^$work/m/bad.match: line 1: unknown action$" "$work/chaffer.log" ||
    fail "bad match file: the check's message not logged"
cmp -s "$work/match/hold/0000abcd.pkt" "$examples/sample.pkt" || fail "bad match file: packet not held"
grep -q '^chaffer ' "$SEEN" && fail "bad match file: chaffer ran"
# The hook, from elsewhere, with a relative CHAFFER_MATCH and without one.
for given in r.match ''; do
    rm -f "$SEEN"
    (cd "$work/away" && CHAFFER_RULES="$rules" CHAFFER_MATCH=$given CHAFFER="$work/seeing-chaffer" \
        sh "$examples/chaffer-hook.sh" ../match/0000abcd.pkt)
    status=$?
    [ "$status" -eq 0 ] || fail "hook with CHAFFER_MATCH=$given: exit status $status"
    seen=${given:+$work/away/$given}
    [ "$(cat "$SEEN")" = "chaffer ${seen:-}" ] ||
        fail "hook with CHAFFER_MATCH=$given: chaffer saw: $(cat "$SEEN")"
done

# Again: a held name is never replaced.
cp "$work/damaged" "$inbound/0000dead.pkt"
rm "$TOSSED"
toss
cmp -s "$inbound/hold/0000dead.pkt.1" "$work/damaged" || fail "second damaged packet not held as .1"
cmp -s "$inbound/0000abcd.pkt" "$work/ref/s.pkt" || fail "filtered packet changed by a second run"

# An original left by an interrupted run that chaffer-recover cannot put
# back: nothing is touched or tossed.
cp "$examples/sample.pkt" "$inbound/TAA.AAA"
cp "$examples/sample.pkt" "$inbound/0000abcf.pkt"
rm "$TOSSED"
toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with a leftover, not 1"
[ ! -e "$TOSSED" ] || fail "tosser ran beside a leftover temporary file"
cmp -s "$inbound/0000abcf.pkt" "$examples/sample.pkt" || fail "packet filtered beside a leftover"
grep -q "^toss.sh: chaffer-recover left files in $inbound to the sysop (see $work/chaffer.log); stopped$" \
    "$work/stderr" || fail "leftover not reported: $(cat "$work/stderr")"
[ -e "$inbound/TAA.AAA" ] || fail "leftover removed"
rm "$inbound/TAA.AAA" "$inbound/0000abcf.pkt"

# What a run killed in the middle leaves: the original aside, a part of the
# new packet beside the packet path, and nothing under it. chaffer-recover
# puts the original back, and it is filtered and tossed with the others.
cp "$examples/sample.pkt" "$inbound/TAA.AAA"
head -c 300 "$work/ref/s.pkt" >"$inbound/0000abcf.pkt.TAA.AAA.chaffer"
rm -f "$TOSSED"
toss
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after a killed run, not 0: $(cat "$work/stderr")"
cmp -s "$inbound/0000abcf.pkt" "$work/ref/s.pkt" || fail "packet of a killed run not filtered"
left=$(cd "$inbound" && ls -A | tr '\n' ' ')
[ "$left" = "0000abcd.pkt 0000abce.PKT 0000abcf.pkt hold " ] || fail "inbound after a killed run: $left"
expected="run in $inbound
0000abcd.pkt $(sum "$work/ref/s.pkt")
0000abce.PKT $(sum "$work/ref/s.pkt")
0000abcf.pkt $(sum "$work/ref/s.pkt")"
[ "$(cat "$TOSSED")" = "$expected" ] || fail "the tosser saw after a killed run: $(cat "$TOSSED")"
rm "$inbound/0000abcf.pkt"

# chaffer killed in the middle of a run: chaffer-recover puts the inbound
# right at once, and the script stops before the tosser.
mkdir "$work/killed"
cp "$examples/sample.pkt" "$work/killed/0000abcf.pkt"
cat >"$work/killed-chaffer" <<'EOS'
#!/bin/sh
head -c 300 "$1" >"$1.TAA.AAA.chaffer"
mv "$1" TAA.AAA
kill -KILL $$
EOS
chmod +x "$work/killed-chaffer"
rm -f "$TOSSED"
toss_at killed CHAFFER="$work/killed-chaffer"
status=$?
[ "$status" -eq 1 ] || fail "exit status $status after chaffer was killed, not 1"
grep -q "^toss.sh: chaffer ended with status 137 on 0000abcf.pkt; stopped$" "$work/stderr" ||
    fail "killed chaffer: $(cat "$work/stderr")"
[ "$(ls -A "$work/killed")" = 0000abcf.pkt ] || fail "inbound after chaffer was killed: $(ls -A "$work/killed")"
cmp -s "$work/killed/0000abcf.pkt" "$examples/sample.pkt" || fail "packet not put back after chaffer was killed"
[ ! -e "$TOSSED" ] || fail "tossed after chaffer was killed"

# Packets whose names begin with a dash: no program takes one for an option.
mkdir "$work/dash"
cp "$examples/sample.pkt" "$work/dash/-i.pkt"
cp "$work/damaged" "$work/dash/-f.pkt"
rm -f "$TOSSED"
toss_at dash
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with -f.pkt held, not 1"
cmp -s "$work/dash/-i.pkt" "$work/ref/s.pkt" || fail "-i.pkt not filtered"
cmp -s "$work/dash/hold/-f.pkt" "$work/damaged" || fail "-f.pkt not held as it was"
left=$(cd "$work/dash" && LC_ALL=C ls -A | tr '\n' ' ')
[ "$left" = "-i.pkt hold " ] || fail "inbound with dashes holds: $left"
expected="run in $work/dash
-i.pkt $(sum "$work/ref/s.pkt")"
[ "$(cat "$TOSSED")" = "$expected" ] || fail "the tosser saw: $(cat "$TOSSED")"
grep -q "^toss.sh: -f.pkt is damaged (see $work/chaffer.log); held as $work/dash/hold/-f.pkt$" "$work/stderr" ||
    fail "-f.pkt: $(cat "$work/stderr")"

# A packet that the mailer takes away between the listing and chaffer's run
# is skipped; it is no error.
mkdir "$work/gone"
cp "$examples/sample.pkt" "$work/gone/0000aaaa.pkt"
cp "$examples/sample.pkt" "$work/gone/0000gone.pkt"
cat >"$work/vanishing-chaffer" <<EOS
#!/bin/sh
case \$1 in *0000gone.pkt) rm -f "\$1" ;; esac
exec "$chaffer" "\$@"
EOS
chmod +x "$work/vanishing-chaffer"
rm -f "$TOSSED"
toss_at gone CHAFFER="$work/vanishing-chaffer"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status with a packet gone, not 0"
[ "$(ls -A "$work/gone")" = 0000aaaa.pkt ] || fail "inbound with a packet gone holds: $(ls -A "$work/gone")"
cmp -s "$work/gone/0000aaaa.pkt" "$work/ref/s.pkt" || fail "packet beside the gone one not filtered"
[ ! -s "$work/stderr" ] || fail "a packet gone was reported: $(cat "$work/stderr")"
expected="run in $work/gone
0000aaaa.pkt $(sum "$work/ref/s.pkt")"
[ "$(cat "$TOSSED")" = "$expected" ] || fail "the tosser saw: $(cat "$TOSSED")"

# A chaffer that could not write (status 1) is no refusal of a damaged
# packet: the packet is held too, in words that say so, and never tossed as
# it was. The log's directory, missing on a fresh node, is made.
mkdir "$work/full"
cp "$examples/sample.pkt" "$work/full/0000abcd.pkt"
cat >"$work/full-chaffer" <<'EOS'
#!/bin/sh
echo "$1: No space left on device" >&2
exit 1
EOS
chmod +x "$work/full-chaffer"
rm -f "$TOSSED"
toss_at full CHAFFER="$work/full-chaffer" LOG=newlog/chaffer.log
status=$?
[ "$status" -eq 1 ] || fail "exit status $status after chaffer could not write, not 1"
cmp -s "$work/full/hold/0000abcd.pkt" "$examples/sample.pkt" || fail "unwritten packet not held"
grep -q "^toss.sh: chaffer could not filter 0000abcd.pkt (see $work/newlog/chaffer.log); held as $work/full/hold/0000abcd.pkt$" \
    "$work/stderr" || fail "could not write: $(cat "$work/stderr")"
grep -q '^\./0000abcd.pkt: No space left on device$' "$work/newlog/chaffer.log" ||
    fail "no log in the new log directory"
grep -q '^0000abcd.pkt ' "$TOSSED" && fail "unwritten packet tossed"

# A second instance while the first holds the lock, with flock and with the
# lock directory: it stops at once and touches nothing. The first waits in a
# tosser that tells when it has started and goes on when told; every wait of
# the test ends also when what it waits for has gone wrong.
mkfifo "$work/started" "$work/go"
# The lock's name is the inbound's physical path with .lock appended.
lock_base=$(cd "$work" && pwd -P)/busy.lock
cat >"$work/slow-tosser" <<EOS
#!/bin/sh
echo started | timeout $deadline tee "$work/started" >/dev/null
timeout $deadline head -n 1 "$work/go" >/dev/null
echo "tosser done" >>"$work/order"
EOS
chmod +x "$work/slow-tosser"
# start_first [NAME=VALUE...] starts toss.sh over $work/busy in the
# background; true once its tosser runs, else its exit status is in $event.
start_first() {
    (err_file=$work/stderr.first; toss_at busy TOSSER="$work/slow-tosser" "$@"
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
    mkdir "$work/busy"
    if start_first "$with"; then
        cp "$examples/sample.pkt" "$work/busy/0000abcd.pkt"
        rm -f "$TOSSED"
        toss_at busy "$with"
        status=$?
        [ "$status" -eq 1 ] || fail "$lock: second instance's exit status $status, not 1"
        grep -q "^toss.sh: another toss.sh holds the lock $lock_base" "$work/stderr" ||
            fail "$lock: second instance: $(cat "$work/stderr")"
        cmp -s "$work/busy/0000abcd.pkt" "$examples/sample.pkt" || fail "$lock: second instance filtered"
        [ ! -e "$TOSSED" ] || fail "$lock: second instance tossed"
        finish_first
        [ "$event" = "ended 0" ] || fail "$lock: first instance $event"
        [ ! -e "$lock_base.d" ] || fail "$lock: lock directory left"
        # Let go: the next instance runs.
        toss_at busy "$with"
        status=$?
        [ "$status" -eq 0 ] || fail "$lock: exit status $status after the lock was let go"
        cmp -s "$work/busy/0000abcd.pkt" "$work/ref/s.pkt" ||
            fail "$lock: not filtered after the lock was let go"
    else
        fail "$lock: first instance $event before its tosser: $(cat "$work/stderr.first")"
    fi
    rm -rf "$work/busy" "$lock_base" "$work/order"
done

# A lock directory that a killed instance left: once it is hours old the
# note says so, and it stays for the sysop to remove.
mkdir "$work/busy" "$lock_base.d"
cp "$examples/sample.pkt" "$work/busy/0000abcd.pkt"
echo "4242 $(($(awk 'BEGIN { srand(); print srand() }') - 7 * 3600 - 60))" >"$lock_base.d/owner"
rm -f "$TOSSED"
toss_at busy FLOCK="$work/no-flock"
status=$?
[ "$status" -eq 1 ] || fail "exit status $status beside a stale lock directory, not 1"
grep -q "^toss.sh: the lock $lock_base.d of process 4242 is 7 hours old; if no toss.sh runs, remove it; stopped$" \
    "$work/stderr" || fail "stale lock directory: $(cat "$work/stderr")"
[ -d "$lock_base.d" ] || fail "stale lock directory removed"
cmp -s "$work/busy/0000abcd.pkt" "$examples/sample.pkt" || fail "filtered beside a stale lock directory"
[ ! -e "$TOSSED" ] || fail "tossed beside a stale lock directory"
# The hook, which would wait for a lock held, gives up.
(cd "$work/busy" && CHAFFER_RULES="$rules" CHAFFER="$chaffer" CHAFFER_FLOCK="$work/no-flock" \
    sh "$examples/chaffer-hook.sh" 0000abcd.pkt >/dev/null 2>"$work/stderr")
status=$?
[ "$status" -eq 1 ] || fail "hook exit status $status beside a stale lock directory, not 1"
grep -q "^chaffer-hook.sh: the lock $lock_base.d of process 4242 is 7 hours old" "$work/stderr" ||
    fail "hook beside a stale lock directory: $(cat "$work/stderr")"
cmp -s "$work/busy/0000abcd.pkt" "$examples/sample.pkt" || fail "hook filtered beside a stale lock directory"
[ -d "$lock_base.d" ] || fail "stale lock directory removed by the hook"
rm -rf "$work/busy" "$lock_base.d"

# The hook waits while toss.sh holds the lock; a tosser of toss.sh that calls
# the hook finds the lock held for it.
if command -v flock >/dev/null; then
    mkfifo "$work/waiting"
    cat >"$work/telling-flock" <<EOS
#!/bin/sh
echo waiting | timeout $deadline tee "$work/waiting" >/dev/null
exec flock "\$@"
EOS
    cat >"$work/ordered-chaffer" <<EOS
#!/bin/sh
echo chaffer >>"$work/order"
exec "$chaffer" "\$@"
EOS
    chmod +x "$work/telling-flock" "$work/ordered-chaffer"
    mkdir "$work/busy"
    if start_first; then
        cp "$examples/sample.pkt" "$work/busy/-w.pkt"
        (cd "$work/busy" && CHAFFER_RULES="$rules" CHAFFER="$work/ordered-chaffer" \
            CHAFFER_FLOCK="$work/telling-flock" sh "$examples/chaffer-hook.sh" -w.pkt >/dev/null 2>&1
            fifo_put "ended $?" "$work/waiting") &
        hook=$!
        hook_event=$(fifo_get "$work/waiting")
        finish_first
        if [ "$hook_event" = waiting ]; then
            hook_event=$(fifo_get "$work/waiting")
        else
            fail "the hook did not wait for the lock"
        fi
        wait_for "$hook"
        [ "$hook_event" = "ended 0" ] || fail "waiting hook $hook_event"
        [ "$(cat "$work/order")" = "tosser done
chaffer" ] || fail "the hook ran beside toss.sh: $(cat "$work/order")"
        cmp -s "$work/busy/-w.pkt" "$work/ref/s.pkt" || fail "waiting hook did not filter"
    else
        fail "first instance $event before its tosser: $(cat "$work/stderr.first")"
    fi
    rm -rf "$work/busy" "$lock_base" "$work/order"

    mkdir "$work/busy"
    cp "$examples/sample.pkt" "$work/busy/0000abcd.pkt"
    # A hook that waited would wait for good: it may only try.
    cat >"$work/hooking-tosser" <<EOS
#!/bin/sh
cp "$examples/sample.pkt" late.pkt
CHAFFER_RULES="$rules" CHAFFER="$chaffer" CHAFFER_FLOCK="$work/flock-at-once" \
    sh "$examples/chaffer-hook.sh" late.pkt >/dev/null
EOS
    cat >"$work/flock-at-once" <<'EOS'
#!/bin/sh
exec flock -n "$@"
EOS
    chmod +x "$work/hooking-tosser" "$work/flock-at-once"
    toss_at busy TOSSER="$work/hooking-tosser"
    status=$?
    [ "$status" -eq 0 ] || fail "exit status $status of a tosser that calls the hook"
    cmp -s "$work/busy/late.pkt" "$work/ref/s.pkt" || fail "hook under toss.sh did not filter"
    rm -rf "$work/busy" "$lock_base"
fi

# The tosser's failure is the script's.
(cd "$work" && INBOUND=in RULES="$rules" LOG=chaffer.log TOSSER="exit 3" CHAFFER="$chaffer" \
    RECOVER="$recover" sh "$examples/toss.sh")
status=$?
[ "$status" -eq 3 ] || fail "exit status $status after the tosser's 3"

# The hook, called as a tosser or mailer would: a path from elsewhere.
mkdir "$work/hook" "$work/elsewhere"
cp "$examples/sample.pkt" "$work/hook/x.pkt"
cp "$rules" "$work/elsewhere/r.cfg"
(cd "$work/elsewhere" && CHAFFER_RULES=r.cfg CHAFFER_LOG=hook.log CHAFFER="$chaffer" \
    sh "$examples/chaffer-hook.sh" ../hook/x.pkt)
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status"
cmp -s "$work/hook/x.pkt" "$work/ref/s.pkt" || fail "hook did not filter the packet"
[ "$(ls -A "$work/hook")" = x.pkt ] || fail "hook left: $(ls -A "$work/hook")"
[ "$(ls -A "$work/elsewhere" | tr '\n' ' ')" = "hook.log r.cfg " ] || fail "hook left files elsewhere"
grep -q 'CHAFFER Processing packet  : \./x.pkt, ' "$work/elsewhere/hook.log" || fail "hook log"
cp "$work/damaged" "$work/hook/y.pkt"
(cd "$work/elsewhere" && CHAFFER_RULES=r.cfg CHAFFER="$chaffer" \
    sh "$examples/chaffer-hook.sh" ../hook/y.pkt >/dev/null 2>&1)
status=$?
[ "$status" -eq 2 ] || fail "hook exit status $status on a damaged packet, not 2"
cmp -s "$work/hook/y.pkt" "$work/damaged" || fail "hook changed a damaged packet"

# Names with a leading dash, as a tosser or mailer hands them over: a path
# from elsewhere, a bare name, and a directory.
mkdir "$work/-d"
cp "$examples/sample.pkt" "$work/hook/-x.pkt"
cp "$examples/sample.pkt" "$work/hook/-y.pkt"
cp "$examples/sample.pkt" "$work/-d/-z.pkt"
hook_from() {
    (cd "$work/$1" && CHAFFER_RULES="$rules" CHAFFER="$chaffer" \
        sh "$examples/chaffer-hook.sh" "$2" >/dev/null 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "hook exit status $status on $2 from $1"
    cmp -s "$work/$1/$2" "$work/ref/s.pkt" || fail "hook did not filter $2 from $1"
}
hook_from elsewhere ../hook/-x.pkt
hook_from hook -y.pkt
hook_from . -d/-z.pkt
# A packet gone before the hook came to it: nothing to do, no error.
(cd "$work/elsewhere" && CHAFFER_RULES=r.cfg CHAFFER="$chaffer" \
    sh "$examples/chaffer-hook.sh" ../hook/gone.pkt >/dev/null 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status on a packet gone, not 0"

# With a quarantine: a round kills into it, chaffer-release gives the
# messages back, and the next round passes them to the tosser as released,
# killing nothing again.
if [ -x "$release" ]; then
    mkdir "$work/rel" "$work/relq"
    cp "$examples/sample.pkt" "$work/rel/0000abcd.pkt"
    rm -f "$TOSSED"
    toss_at rel CHAFFER_QUARANTINE="$work/relq"
    status=$?
    [ "$status" -eq 0 ] || fail "exit status $status of a round with a quarantine: $(cat "$err_file")"
    set -- "$work/relq"/*.pkt
    if [ $# -eq 1 ] && [ -f "$1" ]; then
        quarantined=$1
        "$release" "$quarantined" "$work/rel" >"$work/released" 2>"$err_file" ||
            fail "chaffer-release: $(cat "$err_file")"
        [ ! -e "$quarantined" ] || fail "quarantine packet left after all was released"
        new=$(sed -n 's|.* released to .*/\([0-9a-f]\{8\}\.pkt\), none left: deleted$|\1|p' \
            "$work/released")
        if [ -n "$new" ] && [ -f "$work/rel/$new" ]; then
            cp "$work/rel/$new" "$work/released.pkt"
            rm -f "$TOSSED"
            toss_at rel CHAFFER_QUARANTINE="$work/relq"
            status=$?
            [ "$status" -eq 0 ] || fail "exit status $status after a release: $(cat "$err_file")"
            cmp -s "$work/rel/$new" "$work/released.pkt" || fail "released packet filtered again"
            grep -q "^$new $(sum "$work/released.pkt")$" "$TOSSED" ||
                fail "the tosser did not get the released messages: $(cat "$TOSSED")"
            [ "$(ls -A "$work/relq")" = "$new.released" ] ||
                fail "quarantine after the round: $(ls -A "$work/relq")"
            grep -q "CHAFFER Released $new: passed unfiltered, as chaffer-release wrote it$" \
                "$work/chaffer.log" || fail "no line of the released packet in the log"
        else
            fail "chaffer-release said: $(cat "$work/released")"
        fi
    else
        fail "quarantine after a round: $(ls -A "$work/relq")"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "PASS: toss.sh and chaffer-hook.sh"
