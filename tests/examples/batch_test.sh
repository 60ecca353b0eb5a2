#!/usr/bin/env bash
# The batch example toss.cmd under Wine's cmd, with the real
# chaffer-inbound.exe and a stand-in tosser that writes down what it found.
# Run by .ci/windows inside its Wine prefix, on the examples of the source
# tree and on each unpacked zip (EXAMPLES_DIR holds the programs there too).
#
# Usage: batch_test.sh CHAFFER_EXE EXAMPLES_DIR [CHAFFER_RECOVER_EXE [CHAFFER_INBOUND_EXE]]
# (CHAFFER_INBOUND_EXE not given or empty: the one beside CHAFFER_EXE; the
# cases with the real one are skipped where there is none. An empty
# CHAFFER_RECOVER_EXE leaves chaffer-inbound.exe to find its own.)
set -u
# A match file, a quarantine or programs of the caller's would change what
# toss.cmd runs.
unset CHAFFER_MATCH CHAFFER_RECOVER CHAFFER_INBOUND CHAFFER CHAFFER_QUARANTINE

chaffer=$(realpath "$1")
examples=$(realpath "$2")
recover=${3:+$(realpath "$3")}
inbound_named=${4:-$(dirname "$chaffer")/chaffer-inbound.exe}
inbound_exe=
[ ! -f "$inbound_named" ] || inbound_exe=$(realpath "$inbound_named")
work=$(mktemp -d "${TMPDIR:-/tmp}/chaffer-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Batch files are written with CR LF line ends, as cmd expects them.
crlf() { sed 's/$/\r/'; }
# Wine's drive Z: is the Unix root.
win() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# A Windows program's text with its line ends as on Unix.
unix_text() { tr -d '\r' <"$1"; }
if [ -n "$recover" ]; then
    CHAFFER_RECOVER=$(win "$recover")
    export CHAFFER_RECOVER
fi

# A batch file that cmd reads with bare line feeds can miss its own labels.
if [ "$(grep -c $'\r$' "$examples/toss.cmd")" -ne "$(wc -l <"$examples/toss.cmd")" ]; then
    fail "toss.cmd has lines that do not end in CR LF"
fi

rules=$work/chaffer.rules
cp "$examples/chaffer.rules" "$rules"
sample=$examples/sample.pkt
# The filtered sample, made by chaffer.exe itself in a scratch directory.
mkdir "$work/ref"
cp "$sample" "$work/ref/s.pkt"
(cd "$work/ref" && wine "$chaffer" s.pkt "$(win "$rules")" >/dev/null) || fail "reference run"
cmp -s "$work/ref/s.pkt" "$sample" && fail "the reference run filtered nothing"
head -c 100 "$sample" >"$work/damaged"
sum() { cksum <"$1"; }

# The stand-in tosser: the directory it ran in, then each file.
crlf >"$work/tosser.cmd" <<'EOS'
@echo off
>>"%TOSSED%" echo.run in %CD%
for %%f in (*) do >>"%TOSSED%" echo.%%f
EOS
printf '@echo off\nexit /b 3\n' | crlf >"$work/tosser3.cmd"
export TOSSED
TOSSED=$(win "$work/tossed")
# The stand-in for chaffer-inbound.exe writes down how it was called and
# ends with the status asked of it. A program, as chaffer-inbound.exe is:
# Wine's cmd hands back only 0 or 1 from a batch file that it calls.
cat >"$work/inbound.c" <<'EOS'
#include <stdio.h>
#include <stdlib.h>
static const char *env(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}
int main(int argc, char **argv) {
    FILE *seen = fopen(env("SEEN"), "w");
    if (!seen) return 120;
    fprintf(seen, "args");
    for (int i = 1; i < argc; i++) fprintf(seen, " [%s]", argv[i]);
    fprintf(seen, "\nmatch %s\nquarantine %s\n", env("CHAFFER_MATCH"), env("CHAFFER_QUARANTINE"));
    return fclose(seen) == 0 ? atoi(env("INBOUND_STATUS")) : 120;
}
EOS
x86_64-w64-mingw32-gcc -o "$work/inbound.exe" "$work/inbound.c" || fail "the stand-in for chaffer-inbound.exe"
export SEEN
SEEN=$(win "$work/seen")

# Each case has an inbound of its own, NAME, and its toss folder NAME.out,
# given to the script relative to $work and with a backslash at the end: a
# folder so given is that folder. The error stream goes to $work/stderr.
fresh() {
    name=$1
    in_dir=$work/$1
    toss_dir=$work/$1.out
    rm -rf "$in_dir" "$toss_dir" "$work/tossed" "$work/seen" "$work/chaffer.log"
    mkdir "$in_dir"
    printf 'an earlier line' >"$work/chaffer.log"
}
toss() {
    (cd "$work" && env INBOUND="$name\\" TOSSDIR="$name.out\\" RULES=chaffer.rules LOG=chaffer.log \
        TOSSER="$(win "$work/tosser.cmd")" CHAFFER_INBOUND="$(win "$work/inbound.exe")" "$@" \
        wine cmd /c "$(win "$examples/toss.cmd")" 2>"$work/stderr")
}
files() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' '); }
stopped="stopped before the tosser"

# Only chaffer-inbound's 0 lets the tosser run, from the toss folder; the
# programs get the folders whole, without the backslash, and the match file
# and the quarantine absolute.
# its status | the tosser | toss.cmd's | tossed | toss.cmd's note
mkdir -p "$work/q"
while IFS='|' read -r ran tosser want tossed note; do
    fresh stops
    cp "$sample" "$in_dir/0000abcd.pkt"
    toss INBOUND_STATUS="$ran" MATCH=m.match QUARANTINE='q\' TOSSER="$(win "$work/$tosser")"
    status=$?
    [ "$status" -eq "$want" ] || fail "chaffer-inbound's $ran: exit status $status, not $want"
    if [ "$tossed" = yes ]; then
        [ "$tosser" != tosser.cmd ] || [ "$(unix_text "$work/tossed")" = "run in $(win "$toss_dir")" ] ||
            fail "chaffer-inbound's $ran: not tossed from the toss folder: $(unix_text "$work/tossed")"
    else
        [ ! -e "$work/tossed" ] || fail "chaffer-inbound's $ran: tossed all the same"
    fi
    if [ -n "$note" ]; then
        [ "$(unix_text "$work/stderr")" = "toss.cmd: $note" ] || fail "chaffer-inbound's $ran: $(cat "$work/stderr")"
        grep -qF "toss.cmd $note" "$work/chaffer.log" || fail "chaffer-inbound's $ran: the note is not logged"
    else
        [ ! -s "$work/stderr" ] || fail "chaffer-inbound's $ran: $(cat "$work/stderr")"
    fi
    cmp -s "$in_dir/0000abcd.pkt" "$sample" || fail "chaffer-inbound's $ran: the packet changed"
    [ "$(files "$in_dir")" = "./0000abcd.pkt " ] || fail "chaffer-inbound's $ran: the inbound holds $(files "$in_dir")"
    expected="args [-t] [$(win "$toss_dir")] [$(win "$in_dir")] [$(win "$rules")]
match $(win "$work/m.match")
quarantine $(win "$work/q")"
    [ "$(unix_text "$work/seen")" = "$expected" ] ||
        fail "chaffer-inbound's $ran: it was called as: $(unix_text "$work/seen")"
done <<EOT
0|tosser.cmd|0|yes|
0|tosser3.cmd|3|yes|
1|tosser.cmd|1|no|chaffer-inbound could not filter all of $(win "$work/stops") (see $(win "$work/chaffer.log")); $stopped
75|tosser.cmd|1|no|another chaffer-inbound kept $(win "$work/stops") (see $(win "$work/chaffer.log")); $stopped
3|tosser.cmd|1|no|chaffer-inbound ended with status 3 on $(win "$work/stops") (see $(win "$work/chaffer.log")); $stopped
EOT
# HELD becomes -H; without MATCH or QUARANTINE toss.cmd sets none, and one
# the caller had passes unchanged.
# settings | how chaffer-inbound was called
while IFS='|' read -r settings args match quarantine; do
    fresh stops
    # The settings are words on purpose.
    toss INBOUND_STATUS=0 $settings
    status=$?
    [ "$status" -eq 0 ] || fail "$settings: exit status $status: $(cat "$work/stderr")"
    [ "$(unix_text "$work/seen")" = "args $args
match $match
quarantine $quarantine" ] || fail "$settings: chaffer-inbound was called as: $(unix_text "$work/seen")"
done <<EOT
HELD=h\\|[-t] [$(win "$work/stops.out")] [-H] [$(win "$work/h")] [$(win "$work/stops")] [$(win "$rules")]||
CHAFFER_MATCH=C:\\ftn\\inherited.match CHAFFER_QUARANTINE=$(win "$work/q")|[-t] [$(win "$work/stops.out")] [$(win "$work/stops")] [$(win "$rules")]|C:\\ftn\\inherited.match|$(win "$work/q")
EOT

# A quarantine that is not there is named as such, with the variable, and
# chaffer-inbound is not run: not a round that could not filter.
for setting in QUARANTINE=no-quarantine "CHAFFER_QUARANTINE=$(win "$work/no-quarantine")"; do
    fresh stops
    cp "$sample" "$in_dir/0000abcd.pkt"
    toss INBOUND_STATUS=0 "$setting"
    status=$?
    [ "$status" -eq 1 ] || fail "$setting: exit status $status, not 1"
    [ "$(unix_text "$work/stderr")" = "toss.cmd: there is no quarantine folder $(win "$work/no-quarantine") (CHAFFER_QUARANTINE): make it, or set QUARANTINE to one; nothing is filtered or tossed until then; stopped" ] ||
        fail "$setting: $(cat "$work/stderr")"
    [ ! -e "$work/seen" ] || fail "$setting: chaffer-inbound ran"
    [ ! -e "$work/tossed" ] || fail "$setting: tossed"
    cmp -s "$in_dir/0000abcd.pkt" "$sample" || fail "$setting: the packet changed"
done

# Whatever keeps the round from running stops the script before it and the
# tosser, with a status that is not 0: a log whose folder is not there, a log
# that cannot be opened (a folder), another toss.cmd's lock, a
# chaffer-inbound that is not there.
mkdir -p "$work/a-folder" "$work/held.lock"
# settings | the error stream
while IFS='|' read -r settings said; do
    fresh stops
    cp "$sample" "$in_dir/0000abcd.pkt"
    [ "$settings" != LOCK=held.lock ] || printf 'Mon 12/24/2026 2:19 AM\r\n' >"$work/held.lock/owner"
    toss $settings
    status=$?
    [ "$status" -eq 1 ] || fail "$settings: exit status $status, not 1"
    [ ! -e "$work/seen" ] || fail "$settings: chaffer-inbound ran"
    [ ! -e "$work/tossed" ] || fail "$settings: tossed"
    cmp -s "$in_dir/0000abcd.pkt" "$sample" || fail "$settings: the packet changed"
    # What a failed redirection makes cmd print comes before the note.
    unix_text "$work/stderr" | grep -qxF "toss.cmd: $said" || fail "$settings: $(cat "$work/stderr")"
done <<EOT
LOG=C:\\nope\\chaffer.log|there is no folder C:\\nope\\ for the log C:\\nope\\chaffer.log; stopped
LOG=a-folder|chaffer-inbound did not run (can $(win "$work/a-folder") be written?); $stopped
LOCK=held.lock|another toss.cmd holds the lock $(win "$work/held.lock"), taken Mon 12/24/2026 2:19 AM; if none runs, remove it; stopped
CHAFFER_INBOUND=nonesuch.exe|there is no nonesuch.exe; stopped
EOT
[ -e "$work/held.lock/owner" ] || fail "another instance's lock was removed"
# Its own lock lies inside the inbound, and goes when the script ends.
fresh stops
mkdir "$in_dir/.toss.lock"
toss INBOUND_STATUS=0
status=$?
[ "$status" -eq 1 ] || fail "beside its own lock: exit status $status, not 1"
grep -qF "toss.cmd: another toss.cmd holds the lock $(win "$in_dir")\\.toss.lock, taken an unknown time" \
    "$work/stderr" || fail "beside its own lock: $(cat "$work/stderr")"
rmdir "$in_dir/.toss.lock"
toss INBOUND_STATUS=0
[ "$(files "$in_dir")" = "" ] || fail "the lock is left behind: $(files "$in_dir")"

# As the download has it: nothing but the paths set, chaffer-inbound.exe
# beside toss.cmd (and none along Wine's PATH), or the script stops before
# anything is touched. One of the same name that a remote node sent into the
# inbound never runs.
fresh shipped
cp "$work/inbound.exe" "$in_dir/chaffer-inbound.exe"
cp "$sample" "$in_dir/0000abcd.pkt"
(cd "$work" && env INBOUND=shipped TOSSDIR=shipped.out RULES=chaffer.rules LOG=chaffer.log \
    TOSSER="$(win "$work/tosser.cmd")" SEEN="$(win "$work/planted")" \
    wine cmd /c "$(win "$examples/toss.cmd")" 2>"$work/stderr")
status=$?
if [ -f "$examples/chaffer-inbound.exe" ]; then
    [ "$status" -eq 0 ] || fail "as shipped: exit status $status, not 0: $(cat "$work/stderr")"
    cmp -s "$toss_dir/0000abcd.pkt" "$work/ref/s.pkt" || fail "as shipped: the packet is not filtered"
    [ -e "$work/tossed" ] || fail "as shipped: not tossed"
else
    [ "$status" -eq 1 ] || fail "no chaffer-inbound.exe: exit status $status, not 1"
    [ ! -e "$work/tossed" ] || fail "no chaffer-inbound.exe: tossed all the same"
    cmp -s "$in_dir/0000abcd.pkt" "$sample" || fail "no chaffer-inbound.exe: the packet changed"
    grep -qF "toss.cmd: there is no chaffer-inbound.exe; stopped" "$work/stderr" ||
        fail "no chaffer-inbound.exe: not told: $(cat "$work/stderr")"
fi
[ ! -e "$work/planted" ] || fail "a program in the inbound was run: $(unix_text "$work/planted")"

# The real chaffer-inbound.exe over loose packets and a bundle: everything
# filtered into the toss folder, which is made, and tossed from there; a
# damaged packet goes to the tosser as it came.
if [ -z "$inbound_exe" ]; then
    echo "SKIP: toss.cmd through chaffer-inbound.exe: there is no $inbound_named"
else
    real() { toss CHAFFER_INBOUND="$(win "$inbound_exe")" "$@"; }
    fresh whole
    mkdir "$work/bundle"
    cp "$sample" "$work/bundle/0000b001.pkt"
    cp "$sample" "$work/bundle/0000b002.pkt"
    (cd "$work/bundle" && zip -q -X "$in_dir/0000fffe.mo0" 0000b001.pkt 0000b002.pkt) || fail "zip"
    cp "$sample" "$in_dir/0000abcd.pkt"
    cp "$sample" "$in_dir/0000abce.PKT"
    cp "$work/damaged" "$in_dir/0000dead.pkt"
    echo "not mail" >"$in_dir/readme.txt"
    real
    status=$?
    [ "$status" -eq 0 ] || fail "the real one: exit status $status, not 0: $(cat "$work/stderr")"
    [ "$(files "$in_dir")" = "./.chaffer-inbound.lock ./readme.txt " ] ||
        fail "the real one: the inbound holds $(files "$in_dir")"
    sums=$(for f in "$toss_dir"/*; do sum "$f"; done | sort)
    expected=$( (sum "$work/damaged"; for _ in 1 2 3 4; do sum "$work/ref/s.pkt"; done) | sort)
    [ "$sums" = "$expected" ] || fail "the real one: the toss folder holds $(files "$toss_dir")"
    expected="run in $(win "$toss_dir")
$(cd "$toss_dir" && ls)"
    [ "$(unix_text "$work/tossed" | LC_ALL=C sort)" = "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ] || fail "the real one: the tosser saw: $(unix_text "$work/tossed")"
    grep -qF "CHAFFER Bundle 0000fffe.mo0: 2 packets" "$work/chaffer.log" ||
        fail "the real one: no bundle line: $(unix_text "$work/chaffer.log")"
    case $(unix_text "$work/chaffer.log") in "an earlier line"*) ;; *) fail "the real one: log not appended to" ;; esac
    # A rule file it refuses: nothing filtered, unpacked or tossed.
    fresh whole
    (cd "$work/bundle" && zip -q -X "$in_dir/0000fffe.tu0" 0000b001.pkt) || fail "zip"
    cp "$sample" "$in_dir/0000abce.pkt"
    printf '\n' >"$work/bad.rules"
    real RULES=bad.rules
    status=$?
    [ "$status" -eq 1 ] || fail "bad rules: exit status $status, not 1"
    [ ! -e "$work/tossed" ] || fail "bad rules: tossed all the same"
    cmp -s "$in_dir/0000abce.pkt" "$sample" || fail "bad rules: a packet changed"
    [ -e "$in_dir/0000fffe.tu0" ] || fail "bad rules: the bundle went"
    [ "$(files "$toss_dir")" = "" ] || fail "bad rules: the toss folder holds $(files "$toss_dir")"
    [ "$(unix_text "$work/stderr")" = "toss.cmd: chaffer-inbound could not filter all of $(win "$in_dir") (see $(win "$work/chaffer.log")); $stopped" ] ||
        fail "bad rules: $(cat "$work/stderr")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "PASS: toss.cmd from $examples"
