#!/usr/bin/env bash
# The batch examples toss.cmd and chaffer-hook.cmd under Wine's cmd, with the
# real chaffer.exe and a stand-in tosser that writes down what it found. Run
# by .ci/windows inside its Wine prefix, on the examples of the source tree
# and on each unpacked zip (EXAMPLES_DIR holds the programs there too).
#
# Usage: batch_test.sh CHAFFER_EXE EXAMPLES_DIR [CHAFFER_RECOVER_EXE [CHAFFER_INBOUND_EXE]]
# (an empty one is none: a stand-in takes chaffer-recover's place, and the
# bundle cases are skipped without chaffer-inbound)
set -u
# A match file or programs of the caller's would change what toss.cmd runs.
unset CHAFFER_MATCH CHAFFER_RECOVER CHAFFER_INBOUND CHAFFER CHAFFER_QUARANTINE

chaffer=$(realpath "$1")
examples=$(realpath "$2")
recover=${3:+$(realpath "$3")}
inbound_exe=${4:+$(realpath "$4")}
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

# A batch file that cmd reads with bare line feeds can miss its own labels.
for f in toss.cmd chaffer-hook.cmd; do
    if [ "$(grep -c $'\r$' "$examples/$f")" -ne "$(wc -l <"$examples/$f")" ]; then
        fail "$f has lines that do not end in CR LF"
    fi
done

rules=$work/chaffer.rules
cp "$examples/chaffer.rules" "$rules"
# The filtered sample, made by chaffer.exe itself in a scratch directory.
mkdir "$work/ref"
cp "$examples/sample.pkt" "$work/ref/s.pkt"
(cd "$work/ref" && wine "$chaffer" s.pkt "$(win "$rules")" >/dev/null) || fail "reference run"
cmp -s "$work/ref/s.pkt" "$examples/sample.pkt" && fail "the reference run filtered nothing"
head -c 100 "$examples/sample.pkt" >"$work/damaged"

# chaffer as a batch file, as toss.cmd allows: it takes 0000gone.pkt away
# before chaffer comes to it, as a mailer or the sysop might.
crlf >"$work/chaffer-wrap.cmd" <<'EOS'
@echo off
if /i "%~nx1"=="0000gone.pkt" del "%~1"
"%REAL_CHAFFER%" %*
EOS
# The stand-in tosser: the directory it ran in, whether the lock was there
# for it, then each file.
crlf >"$work/tosser.cmd" <<'EOS'
@echo off
>>"%TOSSED%" echo.run in %CD%
if exist "%CHAFFER_LOCK_HELD%\" >>"%TOSSED%" echo.lock held for the tosser
for %%f in (*) do >>"%TOSSED%" echo.%%f
EOS
printf '@echo off\nexit /b 3\n' | crlf >"$work/tosser3.cmd"
# Without a chaffer-recover.exe, a stand-in that does what it does in the
# cases here: an original whose new packet beside it names the packet goes
# back under that name and the new packet goes; an original that nothing
# names is left to the sysop, with exit status 1.
if [ -z "$recover" ]; then
    recover=$work/recover.cmd
    crlf >"$recover" <<'EOS'
@echo off
setlocal
if not exist "%~1\" exit /b 2
cd /d "%~1"
set "status=0"
for %%T in (T??.???) do call :one "%%T"
exit /b %status%
:one
set "new="
for %%O in (*.%~1.chaffer) do set "new=%%O"
if not defined new goto alone
call set "packet=%%new:.%~1.chaffer=%%"
if exist "%packet%" goto alone
move "%~1" "%packet%" >nul
if not exist "%packet%" goto alone
del "%new%"
echo chaffer-recover: %packet% put back
exit /b 0
:alone
echo chaffer-recover: %~1: no packet to put it back as>&2
set "status=1"
exit /b 0
EOS
fi

export TOSSED
TOSSED=$(win "$work/tossed")
sample=$examples/sample.pkt
inbound=$work/in
mkdir "$inbound"
cp "$sample" "$inbound/0000abcd.pkt"
cp "$sample" "$inbound/0000abce.PKT"
cp "$sample" "$inbound/-0000001.pkt"
cp "$sample" "$inbound/a b.pkt"
cp "$sample" "$inbound/0000gone.pkt"
cp "$sample" "$inbound/0000abcd.pktx"
cp "$work/damaged" "$inbound/0000dead.pkt"
printf 'an earlier line' >"$work/chaffer.log"

# Started from $work with paths relative to there, the settings given added;
# the error stream goes to $work/stderr. Its own steps over loose packets
# unless a case names a chaffer-inbound.
toss() {
    (cd "$work" && env INBOUND=in RULES=chaffer.rules LOG=chaffer.log \
        TOSSER="$(win "$work/tosser.cmd")" CHAFFER="$(win "$work/chaffer-wrap.cmd")" REAL_CHAFFER="$(win "$chaffer")" \
        RECOVER="$(win "$recover")" CHAFFER_INBOUND=none "$@" wine cmd /c "$(win "$examples/toss.cmd")" 2>"$work/stderr")
}
files() { (cd "$1" && find . -mindepth 1 | sort | tr '\n' ' '); }

toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with a packet held, not 1"
for p in 0000abcd.pkt 0000abce.PKT -0000001.pkt "a b.pkt"; do
    cmp -s "$inbound/$p" "$work/ref/s.pkt" || fail "$p not filtered"
done
cmp -s "$inbound/0000abcd.pktx" "$sample" || fail "a .pktx file was taken for a packet"
cmp -s "$inbound/hold/0000dead.pkt" "$work/damaged" || fail "damaged packet not held as it was"
left=$(files "$inbound")
[ "$left" = "./-0000001.pkt ./0000abcd.pkt ./0000abcd.pktx ./0000abce.PKT ./a b.pkt ./hold \
./hold/0000dead.pkt " ] || fail "inbound holds: $left"
[ ! -e "$work/in.lock" ] || fail "the lock is left behind"
expected="run in $(win "$inbound")
lock held for the tosser
-0000001.pkt
0000abcd.pkt
0000abcd.pktx
0000abce.PKT
a b.pkt"
[ "$(unix_text "$work/tossed" | sort)" = "$(printf '%s\n' "$expected" | sort)" ] ||
    fail "the tosser saw: $(unix_text "$work/tossed")"
log=$(unix_text "$work/chaffer.log")
case $log in "an earlier line"*) ;; *) fail "log not appended to" ;; esac
# Each packet went to chaffer as .\NAME, from the inbound.
for p in 0000abcd.pkt 0000abce.PKT -0000001.pkt "a b.pkt"; do
    printf '%s\n' "$log" | grep -qF "CHAFFER Processing packet  : .\\$p, 03.03.1996 09:05:00" ||
        fail "no processing line for $p"
done
[ "$(printf '%s\n' "$log" | grep -c 'CHAFFER Killed: 2/4 in [0-9]*s$')" -eq 4 ] ||
    fail "not four summary lines"
printf '%s\n' "$log" | grep -qF '.\0000gone.pkt: No such file or directory' ||
    fail "the packet that went is not in the log"
# Through the wrapper, which toss.cmd calls as a batch file, chaffer's status
# 2 reaches it as 1 under Wine's cmd: which of the two notes it gives is
# tried with chaffer.exe itself below.
grep -qF "0000dead.pkt (see $(win "$work")\\chaffer.log); held as $(win "$inbound")\\hold\\0000dead.pkt" \
    <<<"$log" || fail "no note of the held packet: $log"
grep -q "^toss.cmd: .*0000dead.pkt (see .*); held as" "$work/stderr" || fail "sysop not told: $(cat "$work/stderr")"
grep -qF "0000gone.pkt (see" <<<"$log" && fail "the packet that went was taken for a refused one"

# Again, with chaffer.exe itself: a held name is never replaced, and a
# filtered packet stays as it is.
cp "$work/damaged" "$inbound/0000dead.pkt"
rm "$work/tossed"
toss CHAFFER="$(win "$chaffer")"
cmp -s "$inbound/hold/0000dead.pkt.1" "$work/damaged" || fail "second damaged packet not held as .1"
grep -qF "toss.cmd: 0000dead.pkt is damaged (see $(win "$work")\\chaffer.log); held as $(win "$inbound")\\hold\\0000dead.pkt.1" \
    "$work/stderr" || fail "damaged packet: $(cat "$work/stderr")"
cmp -s "$inbound/0000abcd.pkt" "$work/ref/s.pkt" || fail "filtered packet changed by a second run"
rm -r "$inbound/hold"

# A second instance, while the lock is there: nothing is touched or tossed.
cp "$sample" "$inbound/0000abcf.pkt"
mkdir "$work/in.lock"
printf 'Mon 12/24/2026 2:19 AM\r\n' >"$work/in.lock/owner"
rm "$work/tossed"
toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status beside the lock, not 1"
[ ! -e "$work/tossed" ] || fail "tosser ran while another instance held the lock"
cmp -s "$inbound/0000abcf.pkt" "$sample" ||
    fail "packet filtered while another instance held the lock"
[ -e "$work/in.lock/owner" ] || fail "another instance's lock was removed"
lock="$(win "$work/in.lock"), taken Mon 12/24/2026 2:19 AM;"
grep -qF "toss.cmd: another toss.cmd holds the lock $lock" "$work/stderr" || fail "the lock is not reported: $(cat "$work/stderr")"
rm -r "$work/in.lock"

# A run that was killed, put right first: the original goes back and is
# filtered, and the new packet it left goes.
mv "$inbound/0000abcf.pkt" "$inbound/TAA.AAA"
head -c 80 "$sample" >"$inbound/0000abcf.pkt.TAA.AAA.chaffer"
toss
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after a recovered run, not 0"
cmp -s "$inbound/0000abcf.pkt" "$work/ref/s.pkt" ||
    fail "recovered packet not filtered: $(cat "$work/stderr")"
[ ! -e "$inbound/TAA.AAA" ] && [ ! -e "$inbound/0000abcf.pkt.TAA.AAA.chaffer" ] ||
    fail "recovery left: $(files "$inbound")"
# An original that chaffer-recover cannot put right: nothing is tossed.
cp "$sample" "$inbound/TAA.AAA"
cp "$sample" "$inbound/0000abcg.pkt"
rm "$work/tossed"
toss
status=$?
[ "$status" -eq 1 ] || fail "exit status $status beside an original left to the sysop, not 1"
[ ! -e "$work/tossed" ] || fail "tosser ran beside an original left to the sysop"
cmp -s "$inbound/0000abcg.pkt" "$sample" ||
    fail "packet filtered beside an original left to the sysop"
grep -qF "toss.cmd: chaffer-recover left files in $(win "$inbound") to the sysop" "$work/stderr" ||
    fail "the sysop is not told: $(cat "$work/stderr")"
[ ! -e "$work/in.lock" ] || fail "the lock is left behind after a stop"
# Without a chaffer-recover the script says so, and the original stops it.
toss RECOVER=nonesuch.exe
status=$?
[ "$status" -eq 1 ] || fail "exit status $status beside a leftover without chaffer-recover, not 1"
[ ! -e "$work/tossed" ] || fail "tosser ran beside a leftover without chaffer-recover"
grep -q "^toss.cmd: there is no nonesuch.exe" "$work/stderr" ||
    fail "a missing chaffer-recover is not told"
grep -qF "toss.cmd: $(win "$inbound")\\TAA.AAA is left from an interrupted run" "$work/stderr" ||
    fail "the leftover is not reported: $(cat "$work/stderr")"
rm "$inbound/TAA.AAA"
toss RECOVER=nonesuch.exe
status=$?
[ "$status" -eq 0 ] || fail "exit status $status without chaffer-recover or a leftover, not 0"
cmp -s "$inbound/0000abcg.pkt" "$work/ref/s.pkt" ||
    fail "packet not filtered without chaffer-recover"

# The tosser's failure is the script's.
toss TOSSER="$(win "$work/tosser3.cmd")"
status=$?
[ "$status" -eq 3 ] || fail "exit status $status after the tosser's 3: $(cat "$work/stderr")"

# The hook, called as a tosser or mailer would: a path from elsewhere, to a
# packet whose name begins with a "-".
mkdir "$work/hook" "$work/elsewhere"
cp "$rules" "$work/elsewhere/r.cfg"
cp "$sample" "$work/hook/-x.pkt"
cp "$work/damaged" "$work/hook/y.pkt"
hook() {
    (cd "$work/elsewhere" && env CHAFFER_RULES=r.cfg CHAFFER="$(win "$chaffer")" "$@" \
        wine cmd /c "$(win "$examples/chaffer-hook.cmd")" "$hook_packet" 2>"$work/stderr")
}
hook_packet='..\hook\-x.pkt'
hook CHAFFER_LOG=hook.log
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status"
cmp -s "$work/hook/-x.pkt" "$work/ref/s.pkt" || fail "hook did not filter the packet"
[ "$(files "$work/hook")" = "./-x.pkt ./y.pkt " ] || fail "hook left: $(files "$work/hook")"
[ "$(files "$work/elsewhere")" = "./hook.log ./r.cfg " ] || fail "hook left files elsewhere"
[ ! -e "$work/hook.lock" ] || fail "hook left its lock"
grep -qF 'CHAFFER Processing packet  : .\-x.pkt, ' "$work/elsewhere/hook.log" || fail "hook log"
hook_packet='..\hook\y.pkt'
hook >/dev/null
status=$?
[ "$status" -eq 2 ] || fail "hook exit status $status on a damaged packet, not 2"
cmp -s "$work/hook/y.pkt" "$work/damaged" || fail "hook changed a damaged packet"
hook_packet='..\hook\gone.pkt'
hook >/dev/null
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status on a packet that went, not 0"
# While toss.cmd holds the lock: the hook waits, and gives up with the
# packet as it was; called by toss.cmd's tosser it goes ahead.
cp "$sample" "$work/hook/z.pkt"
mkdir "$work/hook.lock"
hook_packet='..\hook\z.pkt'
hook CHAFFER_LOCK_WAIT=1
status=$?
[ "$status" -eq 1 ] || fail "hook exit status $status beside a held lock, not 1"
cmp -s "$work/hook/z.pkt" "$sample" || fail "hook filtered while the lock was held"
lock="$(win "$work/hook.lock"), taken an unknown time, is still held after 1 seconds;"
grep -qF "chaffer-hook.cmd: the lock $lock" "$work/stderr" || fail "the held lock is not reported: $(cat "$work/stderr")"
hook CHAFFER_LOCK_HELD="$(win "$work/hook.lock")" >/dev/null
status=$?
[ "$status" -eq 0 ] || fail "hook exit status $status under toss.cmd, not 0"
cmp -s "$work/hook/z.pkt" "$work/ref/s.pkt" || fail "hook did not filter under toss.cmd"
[ -d "$work/hook.lock" ] || fail "hook removed the lock that toss.cmd holds"

# The match file reaches chaffer as an absolute CHAFFER_MATCH, from toss.cmd
# and from the hook; without MATCH toss.cmd sets none, and one the caller had
# passes unchanged.
crlf >"$work/seeing.cmd" <<'EOS'
@echo off
>>"%SEEN%" echo.[%CHAFFER_MATCH%]
EOS
export SEEN
SEEN=$(win "$work/seen")
mkdir "$work/match"
# settings | what chaffer must see
while IFS='|' read -r settings seen; do
    rm -f "$work/seen" "$work/match"/*
    cp "$sample" "$work/match/0000abcd.pkt"
    # The settings are words on purpose.
    toss INBOUND=match CHAFFER="$(win "$work/seeing.cmd")" $settings
    [ "$(unix_text "$work/seen")" = "[$seen]" ] ||
        fail "$settings: chaffer saw: $(unix_text "$work/seen")"
done <<EOT
MATCH=m\\x.match|$(win "$work")\\m\\x.match
MATCH=|
CHAFFER_MATCH=C:\\ftn\\inherited.match|C:\\ftn\\inherited.match
EOT
rm -f "$work/seen"
cp "$sample" "$work/hook/m.pkt"
hook_packet='..\hook\m.pkt'
hook CHAFFER="$(win "$work/seeing.cmd")" CHAFFER_MATCH=r.match CHAFFER_LOCK_HELD="$(win "$work/hook.lock")"
[ "$(unix_text "$work/seen")" = "[$(win "$work/elsewhere")\r.match]" ] ||
    fail "hook: chaffer saw: $(unix_text "$work/seen")"

# chaffer-inbound does the whole inbound, and only its 0 lets the tosser
# run: a stand-in that writes down how it was called and ends with the
# status asked of it. A program, as chaffer-inbound.exe is: Wine's cmd
# hands back only 0 or 1 from a batch file that it calls. toss.cmd itself
# filters nothing then.
cat >"$work/inbound.c" <<'EOS'
#include <direct.h>
#include <stdio.h>
#include <stdlib.h>
static const char *env(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}
int main(int argc, char **argv) {
    char cwd[4096];
    FILE *seen = fopen(env("SEEN"), "w");
    if (!seen || !_getcwd(cwd, sizeof cwd)) return 120;
    fprintf(seen, "cd %s\nargs", cwd);
    for (int i = 1; i < argc; i++) fprintf(seen, " [%s]", argv[i]);
    fprintf(seen, "\nchaffer %s\nrecover %s\nmatch %s\n", env("CHAFFER"), env("CHAFFER_RECOVER"),
            env("CHAFFER_MATCH"));
    return fclose(seen) == 0 ? atoi(env("INBOUND_STATUS")) : 120;
}
EOS
x86_64-w64-mingw32-gcc -o "$work/inbound.exe" "$work/inbound.c" || fail "the stand-in for chaffer-inbound.exe"
whole_log="(see $(win "$work")\\chaffer.log); stopped before the tosser"
# its status | the tosser | toss.cmd's | tossed | toss.cmd's note
while IFS='|' read -r ran tosser want tossed note; do
    rm -f "$work/tossed" "$work/seen" "$work/match"/*
    cp "$sample" "$work/match/0000abcd.pkt"
    toss INBOUND=match CHAFFER_INBOUND="$(win "$work/inbound.exe")" INBOUND_STATUS="$ran" \
        MATCH=m.match TOSSER="$(win "$work/$tosser")"
    status=$?
    [ "$status" -eq "$want" ] || fail "chaffer-inbound's $ran: exit status $status, not $want"
    if [ "$tossed" = yes ]; then
        [ -e "$work/tossed" ] || [ "$tosser" != tosser.cmd ] || fail "chaffer-inbound's $ran: not tossed"
    else
        [ ! -e "$work/tossed" ] || fail "chaffer-inbound's $ran: tossed all the same"
    fi
    if [ -n "$note" ]; then
        grep -qF "toss.cmd: $note" "$work/stderr" || fail "chaffer-inbound's $ran: $(cat "$work/stderr")"
    else
        [ ! -s "$work/stderr" ] || fail "chaffer-inbound's $ran: $(cat "$work/stderr")"
    fi
    cmp -s "$work/match/0000abcd.pkt" "$sample" || fail "chaffer-inbound's $ran: toss.cmd filtered a packet itself"
    [ ! -e "$work/match.lock" ] || fail "chaffer-inbound's $ran: the lock is left behind"
    expected="cd $(win "$work/match")
args [$(win "$work/match")] [$(win "$work/chaffer.rules")]
chaffer $(win "$work/chaffer-wrap.cmd")
recover $(win "$recover")
match $(win "$work/m.match")"
    [ "$(unix_text "$work/seen")" = "$expected" ] ||
        fail "chaffer-inbound's $ran: it was called as: $(unix_text "$work/seen")"
done <<EOT
0|tosser.cmd|0|yes|
0|tosser3.cmd|3|yes|
1|tosser.cmd|1|no|chaffer-inbound could not filter all of $(win "$work/match") $whole_log
75|tosser.cmd|1|no|another chaffer-inbound kept $(win "$work/match") $whole_log
3|tosser.cmd|1|no|chaffer-inbound ended with status 3 on $(win "$work/match") $whole_log
EOT
# Named but not there: nothing is done, rather than pass the bundles.
rm -f "$work/tossed"
toss INBOUND=match CHAFFER_INBOUND=nonesuch.exe
status=$?
[ "$status" -eq 1 ] || fail "exit status $status without the chaffer-inbound named, not 1"
[ ! -e "$work/tossed" ] || fail "tossed without the chaffer-inbound named"
cmp -s "$work/match/0000abcd.pkt" "$sample" || fail "filtered without the chaffer-inbound named"
grep -qF "toss.cmd: there is no nonesuch.exe, which CHAFFER_INBOUND names; stopped" "$work/stderr" ||
    fail "a missing chaffer-inbound is not told: $(cat "$work/stderr")"

# As the download has it: nothing but the paths set, the programs beside
# toss.cmd (and none along Wine's PATH). Without them beside it, the script
# stops before it filters or tosses anything. Programs of the same names
# that a remote node sent into the inbound never run.
shipped() {
    (cd "$work" && env INBOUND=shipped RULES=chaffer.rules LOG=chaffer.log TOSSER="$(win "$work/tosser.cmd")" \
        SEEN="$(win "$work/planted")" "$@" wine cmd /c "$(win "$examples/toss.cmd")" 2>"$work/stderr")
}
mkdir "$work/shipped"
for planted in chaffer.exe chaffer-recover.exe chaffer-inbound.exe; do
    cp "$work/inbound.exe" "$work/shipped/$planted"
done
cp "$sample" "$work/shipped/0000abcd.pkt"
rm -f "$work/tossed"
shipped
status=$?
no_inbound="toss.cmd: there is no chaffer-inbound.exe: the loose packets are filtered, the bundles reach the tosser unfiltered"
if [ -f "$examples/chaffer.exe" ]; then
    [ "$status" -eq 0 ] || fail "as shipped: exit status $status, not 0: $(cat "$work/stderr")"
    cmp -s "$work/shipped/0000abcd.pkt" "$work/ref/s.pkt" || fail "as shipped: the packet is not filtered"
    [ -e "$work/tossed" ] || fail "as shipped: not tossed"
    if [ -f "$examples/chaffer-inbound.exe" ]; then
        grep -qF "$no_inbound" "$work/stderr" && fail "as shipped: chaffer-inbound.exe is not found beside it"
    else
        grep -qF "$no_inbound" "$work/stderr" || fail "as shipped: no word of the bundles: $(cat "$work/stderr")"
    fi
else
    [ "$status" -eq 1 ] || fail "no chaffer.exe: exit status $status, not 1"
    [ ! -e "$work/tossed" ] || fail "no chaffer.exe: tossed all the same"
    cmp -s "$work/shipped/0000abcd.pkt" "$sample" || fail "no chaffer.exe: the packet changed"
    grep -qF "toss.cmd: there is no chaffer.exe; stopped" "$work/stderr" ||
        fail "no chaffer.exe: not told: $(cat "$work/stderr")"
    # Given chaffer, and no chaffer-inbound beside it: said, and the loose
    # packets filtered.
    shipped CHAFFER="$(win "$chaffer")" RECOVER="$(win "$recover")"
    status=$?
    [ "$status" -eq 0 ] || fail "no chaffer-inbound.exe: exit status $status, not 0"
    cmp -s "$work/shipped/0000abcd.pkt" "$work/ref/s.pkt" || fail "no chaffer-inbound.exe: the packet is not filtered"
    grep -qF "$no_inbound" "$work/stderr" || fail "no chaffer-inbound.exe: no word of the bundles: $(cat "$work/stderr")"
fi
[ ! -e "$work/planted" ] || fail "a program in the inbound was run: $(unix_text "$work/planted")"

# The hook likewise, with chaffer.exe beside it or none, and one in the
# packet's directory that never runs.
cp "$sample" "$work/hook/s.pkt"
cp "$work/inbound.exe" "$work/hook/chaffer.exe"
(cd "$work/elsewhere" && env CHAFFER_RULES=r.cfg CHAFFER_LOCK_HELD="$(win "$work/hook.lock")" SEEN="$(win "$work/planted")" \
    wine cmd /c "$(win "$examples/chaffer-hook.cmd")" '..\hook\s.pkt' >/dev/null 2>"$work/stderr")
status=$?
[ ! -e "$work/planted" ] || fail "hook: the chaffer.exe beside the packet was run"
if [ -f "$examples/chaffer.exe" ]; then
    [ "$status" -eq 0 ] || fail "hook as shipped: exit status $status, not 0: $(cat "$work/stderr")"
    cmp -s "$work/hook/s.pkt" "$work/ref/s.pkt" || fail "hook as shipped: the packet is not filtered"
else
    [ "$status" -eq 1 ] || fail "hook without chaffer.exe: exit status $status, not 1"
    cmp -s "$work/hook/s.pkt" "$sample" || fail "hook without chaffer.exe: the packet changed"
    grep -qF "chaffer-hook.cmd: there is no chaffer.exe; s.pkt left as it was" "$work/stderr" ||
        fail "hook without chaffer.exe: not told: $(cat "$work/stderr")"
fi

# The real chaffer-inbound.exe over loose packets and a bundle: everything
# filtered and tossed; a damaged packet goes to the tosser as it came.
if [ -z "$inbound_exe" ]; then
    echo "SKIP: toss.cmd's bundles through chaffer-inbound.exe: no chaffer-inbound.exe was given"
else
    mkdir "$work/whole" "$work/bundle"
    cp "$sample" "$work/bundle/0000b001.pkt"
    cp "$sample" "$work/bundle/0000b002.pkt"
    (cd "$work/bundle" && zip -q -X "$work/whole/0000fffe.mo0" 0000b001.pkt 0000b002.pkt) || fail "zip"
    cp "$sample" "$work/whole/0000abcd.pkt"
    cp "$work/damaged" "$work/whole/0000dead.pkt"
    rm -f "$work/tossed"
    : >"$work/chaffer.log"
    toss INBOUND=whole CHAFFER="$(win "$chaffer")" CHAFFER_INBOUND="$(win "$inbound_exe")"
    status=$?
    [ "$status" -eq 0 ] || fail "bundles: exit status $status, not 0: $(cat "$work/stderr")"
    for p in 0000abcd.pkt 0000b001.pkt 0000b002.pkt; do
        cmp -s "$work/whole/$p" "$work/ref/s.pkt" || fail "bundles: $p not filtered"
    done
    cmp -s "$work/whole/0000dead.pkt" "$work/damaged" || fail "bundles: the damaged packet changed"
    [ ! -e "$work/whole/0000fffe.mo0" ] || fail "bundles: the bundle is left"
    [ ! -e "$work/whole/hold" ] || fail "bundles: something was held: $(files "$work/whole")"
    [ -e "$work/tossed" ] || fail "bundles: not tossed"
    grep -qF "CHAFFER Bundle 0000fffe.mo0: 2 packets" "$work/chaffer.log" ||
        fail "bundles: no bundle line: $(unix_text "$work/chaffer.log")"
    # A rule file it refuses: nothing filtered, unpacked or tossed.
    (cd "$work/bundle" && zip -q -X "$work/whole/0000fffe.tu0" 0000b001.pkt) || fail "zip"
    cp "$sample" "$work/whole/0000abce.pkt"
    printf '\n' >"$work/bad.rules"
    rm -f "$work/tossed"
    toss INBOUND=whole RULES=bad.rules CHAFFER="$(win "$chaffer")" CHAFFER_INBOUND="$(win "$inbound_exe")"
    status=$?
    [ "$status" -eq 1 ] || fail "bad rules: exit status $status, not 1"
    [ ! -e "$work/tossed" ] || fail "bad rules: tossed all the same"
    cmp -s "$work/whole/0000abce.pkt" "$sample" || fail "bad rules: a packet changed"
    [ -e "$work/whole/0000fffe.tu0" ] || fail "bad rules: the bundle went"
    grep -qF "toss.cmd: chaffer-inbound could not filter all of $(win "$work/whole") $whole_log" "$work/stderr" ||
        fail "bad rules: $(cat "$work/stderr")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "PASS: toss.cmd and chaffer-hook.cmd from $examples"
