#!/bin/sh
# The tossing script and the per-packet hook of examples/, run with the real
# chaffer and a stand-in tosser that writes down what it found.
#
# Usage: toss_test.sh CHAFFER_BINARY EXAMPLES_DIR
set -u

chaffer=$1
examples=$2
rules=$examples/chaffer.rules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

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
# tosses $work/DIR with the settings given added; toss tosses $work/in.
toss_at() {
    dir=$1
    shift
    (cd "$work" && env INBOUND="$dir" RULES="$rules" LOG=chaffer.log TOSSER="$work/tosser" \
        CHAFFER="$chaffer" "$@" sh "$examples/toss.sh" 2>"$work/stderr")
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
printf '%s\n' "$log" | grep -q '^unexpected eof: No data available$' || fail "chaffer's error not logged"
printf '%s\n' "$log" | grep -q "toss.sh chaffer refused 0000dead.pkt; held as $inbound/hold/0000dead.pkt$" ||
    fail "no note of the held packet"
grep -q "^toss.sh: chaffer refused 0000dead.pkt; held as" "$work/stderr" || fail "sysop not told"

# Again: a held name is never replaced.
cp "$work/damaged" "$inbound/0000dead.pkt"
rm "$TOSSED"
toss
cmp -s "$inbound/hold/0000dead.pkt.1" "$work/damaged" || fail "second damaged packet not held as .1"
cmp -s "$inbound/0000abcd.pkt" "$work/ref/s.pkt" || fail "filtered packet changed by a second run"

# An original left by an interrupted run: nothing is touched or tossed.
cp "$examples/sample.pkt" "$inbound/TAA.AAA"
cp "$examples/sample.pkt" "$inbound/0000abcf.pkt"
rm "$TOSSED"
toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with a leftover, not 1"
[ ! -e "$TOSSED" ] || fail "tosser ran beside a leftover temporary file"
cmp -s "$inbound/0000abcf.pkt" "$examples/sample.pkt" || fail "packet filtered beside a leftover"
grep -q "^toss.sh: $inbound/TAA.AAA is left from an interrupted run" "$work/stderr" ||
    fail "leftover not reported: $(cat "$work/stderr")"
rm "$inbound/TAA.AAA" "$inbound/0000abcf.pkt"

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
grep -q "^toss.sh: chaffer refused -f.pkt; held as $work/dash/hold/-f.pkt$" "$work/stderr" ||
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

# The tosser's failure is the script's.
(cd "$work" && INBOUND=in RULES="$rules" LOG=chaffer.log TOSSER="exit 3" CHAFFER="$chaffer" \
    sh "$examples/toss.sh")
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
[ "$status" -eq 1 ] || fail "hook exit status $status on a damaged packet, not 1"
cmp -s "$work/hook/y.pkt" "$work/damaged" || fail "hook changed a damaged packet"

# Names with a leading dash, as a tosser or mailer hands them over: a path
# from elsewhere, a bare name, and a directory.
mkdir "$work/-d"
cp "$examples/sample.pkt" "$work/hook/-x.pkt"
cp "$examples/sample.pkt" "$work/hook/-y.pkt"
cp "$examples/sample.pkt" "$work/-d/-z.pkt"
for call in "elsewhere ../hook/-x.pkt" "hook -y.pkt" ". -d/-z.pkt"; do
    set -- $call
    (cd "$work/$1" && CHAFFER_RULES="$rules" CHAFFER="$chaffer" \
        sh "$examples/chaffer-hook.sh" "$2" >/dev/null 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "hook exit status $status on $2 from $1"
    cmp -s "$work/$1/$2" "$work/ref/s.pkt" || fail "hook did not filter $2 from $1"
done
# A packet gone before the hook came to it: nothing to do, no error.
(cd "$work/elsewhere" && CHAFFER_RULES=r.cfg CHAFFER="$chaffer" \
    sh "$examples/chaffer-hook.sh" ../hook/gone.pkt >/dev/null 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status on a packet gone, not 0"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "PASS: toss.sh and chaffer-hook.sh"
