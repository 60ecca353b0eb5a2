#!/bin/bash
# Interoperability test against CrashMail II (Debian package "crashmail").
#
# Hub 2:999/1 tosses messages posted by 2:999/3 and packs them, unarchived,
# for its downlink 2:999/2.  chaffer filters those packets; the downlink then
# tosses them with full packet security.  What reaches the downlink's
# message base must be exactly the messages the rules spare, text intact.
#
# Given chaffer-inbound too, a second round does it again with the echomail
# in ZIP bundles (the hub packs with zip, in two tosses, so two bundles) and
# the netmail as a loose packet: chaffer-inbound filters the downlink's
# inbound, and the downlink, which has no unpacker at all, tosses it.
#
# Usage: crashmail_test.sh CHAFFER_BINARY [CHAFFER_INBOUND_BINARY]
#        (exit 77: crashmail not installed)
set -eu

[ $# -eq 1 ] || [ $# -eq 2 ] ||
    { echo "usage: $0 CHAFFER_BINARY [CHAFFER_INBOUND_BINARY]" >&2; exit 2; }
chaffer=$(realpath "$1")
[ -x "$chaffer" ] || { echo "FAIL: $1 is not executable" >&2; exit 1; }
inbound=
if [ $# -eq 2 ]; then
    inbound=$(realpath "$2")
    [ -x "$inbound" ] || { echo "FAIL: $2 is not executable" >&2; exit 1; }
fi
if ! command -v crashmail >/dev/null || ! command -v crashwrite >/dev/null; then
    echo "SKIP: crashmail/crashwrite not installed (apt-get install crashmail)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'echo "FAIL: line $LINENO: command exited $?" >&2' ERR
fail() { echo "FAIL: $*" >&2; echo "(work dir kept: $work)" >&2; trap - EXIT; exit 1; }

hub=2:999/1 down=2:999/2 poster=2:999/3 password=SECRET

# One node's configuration; both sides are symmetric apart from addresses.
# The packer name is empty so packets stay plain .pkt files (no archiver),
# unless a fourth argument names the ZIP packer for the peer (and then
# netmail goes unpacked). MAXPKTSIZE 1 (KB) makes the hub split its mail
# over several packets.
# STATSFILE must be set: without it crashmail logs "Unable to open  for
# writing" at the end of every run.
make_node() {
    local d=$work/$1 aka=$2 peer=$3 packer=${4:-} packer_line= flags=PACKNETMAIL
    if [ -n "$packer" ]; then
        packer_line=$'WEEKDAYNAMING\nPACKER "ZIP" "zip -j -q %a %f" "unzip -j -o -q %a" "PK"'
        flags=
    fi
    mkdir -p "$d"/{in,out,pkt,tmp} "$d"/msg/{net,bad,test,other}
    cat >"$d/crashmail.prefs" <<EOF
SYSOP "Sysop $aka"
LOGFILE "$d/crashmail.log"
LOGLEVEL 6
DUPEFILE "$d/dupes" 200
STATSFILE "$d/stats"
DEFAULTZONE 2
MAXPKTSIZE 1
INBOUND "$d/in"
OUTBOUND "$d/out"
TEMPDIR "$d/tmp"
CREATEPKTDIR "$d/tmp"
PACKETDIR "$d/pkt"
$packer_line
AKA $aka
NODE $peer "$packer" "$password" $flags
ROUTE "$peer" "$peer" $aka
NETMAIL "NETMAIL" $aka MSG "$d/msg/net"
AREA "BAD" $aka MSG "$d/msg/bad"
AREA "TEST.ECHO" $aka MSG "$d/msg/test"
EXPORT $peer
AREA "OTHER.ECHO" $aka MSG "$d/msg/other"
EXPORT $peer
EOF
}
make_node hub "$hub" "$down"
make_node down "$down" "$hub"

body() {
    printf 'Message from %s about "%s".\n' "$1" "$2"
    printf 'Second line: 0123456789 !#%%&()*+,-./:;<=>?@[]^_{|}~\n'
}

# area|from|to|subject|fate  (area NETMAIL: netmail to the downlink)
messages='TEST.ECHO|Alice|All|Hello everyone|keep
TEST.ECHO|Spam Sender|All|Great offer|kill
TEST.ECHO|Bob|Alice|buy NOW|kill
TEST.ECHO|Bob|All|Buy now please|keep
OTHER.ECHO|Spam Sender|All|Other offer|keep
OTHER.ECHO|Carol|All|Buy now|kill
OTHER.ECHO|Dave|Carol|Weekly notes|keep
NETMAIL|Spam Sender|Eve|Buy now netmail|keep'

cat >"$work/kill.rules" <<'EOF'
; comment lines are ignored
f TEST.ECHO/Spam Sender
s */Buy now
EOF
: >"$work/empty.rules"

# Post every message as its own crashwrite packet, then let the hub toss
# them all at once; it imports them and forwards them to the downlink.
mkdir "$work/post"
while IFS='|' read -r area from to subj _; do
    body "$from" "$subj" >"$work/text"
    if [ "$area" = NETMAIL ]; then dest=(TOADDR "$down"); else dest=(AREA "$area"); fi
    crashwrite DIR "$work/post" FROMNAME "$from" FROMADDR "$poster" TONAME "$to" \
        SUBJECT "$subj" "${dest[@]}" TEXT "$work/text" PKTTOADDR "$hub" >/dev/null || fail "crashwrite failed for \"$subj\""
done <<<"$messages"
crashmail SETTINGS "$work/hub/crashmail.prefs" TOSSDIR "$work/post" NOSECURITY \
    >"$work/hub/stdout" || fail "hub crashmail toss failed, see $work/hub/stdout"

# crashmail exits 0 even after rejecting a packet; the log tells.  Its
# problem lines start with '!' or '%' (wrong password, unexpected EOF,
# "Renaming ... to .bad"); normal ones with '-', '=', '^' or 'D'.
check_log() {
    local log=$work/$2/crashmail.log
    if grep -vE '^[-=^D] ' "$log" || grep -iE 'error|fail|unknown|\.bad' "$log"; then
        fail "$1 crashmail log reports a problem (above)"
    fi
    grep -qE 'Bad messages: +0 +Duplicate messages: +0' "$log" ||
        fail "$1 crashmail counted bad or duplicate messages, see $log"
}
check_log hub hub

pkts=("$work"/hub/pkt/*.pkt)
[ -e "${pkts[0]}" ] || fail "hub produced no .pkt for $down (see $work/hub/crashmail.log)"
echo "hub produced ${#pkts[@]} packet(s)"

# chaffer runs from the packet's directory, as a sysop would run it.
mkdir "$work/orig"
for p in "${pkts[@]}"; do
    name=${p##*/}
    cp "$p" "$work/orig/$name"
    (cd "$work/hub/pkt" && "$chaffer" "$name" "$work/empty.rules") >>"$work/empty.out" ||
        fail "chaffer exited $? on $name with an empty rule file"
    cmp "$work/orig/$name" "$p" || fail "$name changed under an empty rule file"
    (cd "$work/hub/pkt" && "$chaffer" "$name" "$work/kill.rules") >>"$work/kill.out" ||
        fail "chaffer exited $? on $name with the kill rules"
    mv "$p" "$work/down/in/"
done

# The summary lines ("Killed: K/N in Ss") must account for every message,
# and real multi-message packets must have been among them.
summaries() { grep -o 'CHAFFER Killed: [0-9]*/[0-9]*' "$1" | tr '/' ' ' | awk '
    { killed += $3; total += $4; if ($4 > most) most = $4 }
    END { print killed, total, most }'; }
read -r killed total most <<<"$(summaries "$work/kill.out")"
want_killed=$(grep -c '|kill$' <<<"$messages")
want_total=$(wc -l <<<"$messages")
[ "$killed $total" = "$want_killed $want_total" ] ||
    fail "chaffer killed $killed of $total messages, expected $want_killed of $want_total"
[ "$most" -gt 1 ] || fail "no packet held more than one message"
[ "$(summaries "$work/empty.out")" = "0 $want_total $most" ] ||
    fail "an empty rule file killed something: $(cat "$work/empty.out")"

crashmail SETTINGS "$work/down/crashmail.prefs" TOSS >"$work/down/stdout" ||
    fail "downlink crashmail toss failed, see $work/down/stdout"

check_log downlink down
# A rejected packet stays in the inbound as *.bad; an unknown area or a
# dupe would put messages into the BAD area.
leftover=$(ls -A "$work/down/in")
[ -z "$leftover" ] || fail "downlink inbound not emptied (bad packet?): $leftover"
if ls "$work"/down/msg/bad/*.msg >/dev/null 2>&1; then
    fail "messages ended up in the downlink's BAD area"
fi

# *.msg header: From at 0 (36 bytes), To at 36 (36), Subject at 72 (72),
# text from byte 190.  crashmail leaves garbage after each field's NUL.
field() { head -c $(($2 + $3)) "$1" | tail -c "$3" | tr '\0' '\n' | head -n 1; }
text() { tail -c +191 "$1" | tr -d '\0' | tr '\r' '\n' | grep -av $'^\x01' | sed '/^--- /,$d'; }

expected=$(awk -F'|' '$5 == "keep" { print $1 "|" $2 "|" $4 }' <<<"$messages" | sort)
# The messages in a node's message base, as area|from|subject lines.
tossed() {
    for dir_area in test:TEST.ECHO other:OTHER.ECHO net:NETMAIL; do
        for m in "$1/msg/${dir_area%%:*}"/*.msg; do
            [ -e "$m" ] || continue
            from=$(field "$m" 0 36) subj=$(field "$m" 72 72)
            damaged=
            diff <(body "$from" "$subj") <(text "$m") >&2 || damaged=" (TEXT DAMAGED, diff above)"
            echo "${dir_area#*:}|$from|$subj$damaged"
        done
    done | sort
}
actual=$(tossed "$work/down")
[ "$actual" = "$expected" ] || fail "downlink got:
$actual
expected:
$expected"
echo "PASS: crashmail tossed exactly the $(wc -l <<<"$expected") messages the rules spare"

[ -n "$inbound" ] || exit 0
if ! command -v zip >/dev/null; then
    echo "SKIP: the round with bundles: zip not installed (apt-get install zip)"
    exit 0
fi

# The same mail again, the echomail in ZIP bundles this time. The hub tosses
# twice, so that its second toss makes a second bundle; in between, the
# "mailer" takes what the flow file lists, and the unpacked netmail, which
# arrives as a .pkt, into the downlink's inbound.
make_node b/hub "$hub" "$down" ZIP
make_node b/down "$down" "$hub"
send() {
    local flo f out
    for flo in "$work"/b/hub/out/*.flo; do
        [ -e "$flo" ] || continue
        while read -r f; do mv "${f#^}" "$work/b/down/in/"; done <"$flo"
        rm "$flo"
    done
    for out in "$work"/b/hub/out/*.out; do
        [ -e "$out" ] && mv "$out" "$work/b/down/in/$(basename "$out" .out).pkt"
    done
    return 0
}
for batch in 'TEST.ECHO|NETMAIL' 'OTHER.ECHO'; do
    rm -rf "$work/post" && mkdir "$work/post"
    while IFS='|' read -r area from to subj _; do
        [[ "$area" =~ ^($batch)$ ]] || continue
        body "$from" "$subj" >"$work/text"
        if [ "$area" = NETMAIL ]; then dest=(TOADDR "$down"); else dest=(AREA "$area"); fi
        crashwrite DIR "$work/post" FROMNAME "$from" FROMADDR "$poster" TONAME "$to" \
            SUBJECT "$subj" "${dest[@]}" TEXT "$work/text" PKTTOADDR "$hub" >/dev/null ||
            fail "crashwrite failed for \"$subj\""
    done <<<"$messages"
    crashmail SETTINGS "$work/b/hub/crashmail.prefs" TOSSDIR "$work/post" NOSECURITY \
        >>"$work/b/hub/stdout" || fail "bundling hub crashmail toss failed, see $work/b/hub/stdout"
    send
done
check_log "bundling hub" b/hub

cd "$work/b/down/in"
bundles=(*.[mMtTwWfFsS][oOuUeEhHrRaA][0-9a-zA-Z])
loose=(*.pkt)
[ -e "${bundles[0]}" ] && [ ${#bundles[@]} -ge 2 ] ||
    fail "the hub made fewer than two bundles: $(ls -A)"
[ -e "${loose[0]}" ] || fail "no loose netmail packet came with the bundles: $(ls -A)"
echo "hub produced ${#bundles[@]} bundle(s) and ${#loose[@]} loose packet(s)"

# With an empty rule file the inbound's packets are exactly the bundles'
# entries and the loose packets, byte for byte, each once.
if command -v unzip >/dev/null; then
    mkdir "$work/b/check"
    cp -p ./* "$work/b/check/"
    want=$( (for p in "${loose[@]}"; do sha256sum <"$p"; done
             for b in "${bundles[@]}"; do
                 for e in $(unzip -Z1 "$b"); do unzip -p "$b" "$e" | sha256sum; done
             done) | cut -d' ' -f1 | sort)
    "$inbound" "$work/b/check" "$work/empty.rules" >"$work/b/empty.out" 2>"$work/b/empty.err" ||
        fail "chaffer-inbound exited $? with an empty rule file: $(cat "$work/b/empty.err")"
    got=$(for p in "$work"/b/check/*.pkt; do sha256sum <"$p"; done | cut -d' ' -f1 | sort)
    [ "$got" = "$want" ] || fail "with an empty rule file the packets are not those of the bundles"
    [ "$(ls -A "$work/b/check" | grep -v '\.pkt$')" = .chaffer-inbound.lock ] ||
        fail "chaffer-inbound left more than packets: $(ls -A "$work/b/check")"
else
    echo "note: unzip not installed; the packets are not compared with the bundles' entries"
fi

"$inbound" "$work/b/down/in" "$work/kill.rules" >"$work/b/kill.out" 2>"$work/b/kill.err" ||
    fail "chaffer-inbound exited $?: $(cat "$work/b/kill.err")"
# On its error stream at most the note that there is no chaffer-recover.
if grep -v '^chaffer-inbound: no chaffer-recover found' "$work/b/kill.err" | grep -q .; then
    fail "chaffer-inbound reported: $(cat "$work/b/kill.err")"
fi
read -r killed total most <<<"$(summaries "$work/b/kill.out")"
[ "$killed $total" = "$want_killed $want_total" ] ||
    fail "chaffer-inbound killed $killed of $total messages, expected $want_killed of $want_total"
in_bundles=$(grep -o 'CHAFFER Bundle [^:]*: [0-9]* packets*$' "$work/b/kill.out" |
    awk '{ n += $4 } END { print n }')
[ "$(grep -c 'CHAFFER Bundle ' "$work/b/kill.out")" = ${#bundles[@]} ] ||
    fail "not one report line per bundle: $(cat "$work/b/kill.out")"
[ "$(grep -c 'CHAFFER Processing packet' "$work/b/kill.out")" = $((in_bundles + ${#loose[@]})) ] ||
    fail "the packets chaffer filtered are not those of the bundles and the loose ones"
[ "$(ls -A | grep -v '\.pkt$')" = .chaffer-inbound.lock ] ||
    fail "the downlink's inbound holds more than packets: $(ls -A)"
cd "$work"

crashmail SETTINGS "$work/b/down/crashmail.prefs" TOSS >"$work/b/down/stdout" ||
    fail "downlink crashmail toss of the filtered bundles failed, see $work/b/down/stdout"
check_log "downlink of bundles" b/down
leftover=$(ls -A "$work/b/down/in" | grep -vx '\.chaffer-inbound\.lock' || true)
[ -z "$leftover" ] || fail "downlink inbound not emptied (bad packet?): $leftover"
if ls "$work"/b/down/msg/bad/*.msg >/dev/null 2>&1; then
    fail "messages ended up in the downlink's BAD area"
fi
actual=$(tossed "$work/b/down")
[ "$actual" = "$expected" ] || fail "downlink of bundles got:
$actual
expected:
$expected"
echo "PASS: from ${#bundles[@]} ZIP bundles and ${#loose[@]} loose packet(s), crashmail tossed" \
    "exactly the $(wc -l <<<"$expected") messages the rules spare"
