#!/bin/sh
# toss.sh - run chaffer over every packet in the inbound, then the tosser.
#
# Set these in the environment, or change the defaults below:
#   INBOUND  the directory the mailer puts packets in
#   RULES    the rule file, see chaffer-rules(5)
#   MATCH    the match file, see chaffer-match(5) (default: empty, none);
#            passed on as CHAFFER_MATCH to every program the script runs,
#            the tosser too, so that a chaffer-hook.sh it calls gets it
#   HOLD     where a packet goes that chaffer refused (default: INBOUND/hold)
#   LOG      chaffer's report lines and this script's notes are appended here
#   TOSSER   the command that tosses the inbound, run once at the end
#   CHAFFER  the chaffer program
#   RECOVER  the chaffer-recover program (given CHAFFER_QUARANTINE too,
#            when that is set: make it an absolute path)
#   CHECK    the chaffer-check program
#   BAD_RULES  what to do when the rule file or the match file is bad:
#            "toss" (the default) tosses the packets unfiltered, "hold" holds
#            them all
#   LOCK     the lock that keeps a second instance out (default: the
#            inbound's path with .lock appended, /var/spool/ftn/inbound.lock)
#   FLOCK    the flock program of util-linux
#   LOCK_HOURS  the age at which a lock directory is called stale (6)
#
# chaffer runs from the inbound directory, so that its temporary file
# (TAA.AAA, TAA.AAB, ...) lies on the packet's own file system, where moving
# the packet is a rename and never a copy. Each packet goes to a program as
# ./NAME, so that a packet named like -f.pkt is never taken for an option.
#
# A packet that chaffer did not filter is exactly as it was. It is moved to
# HOLD, where the tosser does not see it, and left for the sysop. Exit
# status 2 says that the packet is damaged: it can go to the tosser's own
# quarantine. Status 1 is every other failure (a bad rule file, a full disk,
# a log that cannot be written): once that is put right, move the packet
# back to the inbound; tossed as it was, its spam would pass. A name taken
# in HOLD gets .1, .2, ... appended. A packet that
# is gone by the time chaffer comes to it (the mailer or the sysop took it)
# is skipped; chaffer's "No such file or directory" in the log tells of it.
#
# First of all chaffer-recover puts right what a run of chaffer that was
# killed, or cut short by a crash or a power cut, left in the inbound: an
# original under a temporary name like TAA.AAA goes back, a part of a new
# packet goes. Its lines go to the log. When it finds a file it cannot put
# right (exit status 1), the script tosses nothing until the sysop has; see
# chaffer-recover(1) and RESTORING in chaffer(1). When chaffer ends with any
# status but 0, 1 or 2 (a kill), chaffer-recover puts the inbound right and
# the script stops before the tosser.
#
# One instance runs at a time: a second one, started while the first holds
# the lock, stops at once with a note and touches nothing. The lock is
# flock(1)'s on the file LOCK, which the system lets go when the script ends
# however it ends. Where flock is missing it is a directory, LOCK.d, which
# the script removes when it ends; a kill -9 or a crash leaves it behind, and
# every later instance stops. Once the directory is LOCK_HOURS old the note
# says so; it is never removed for the sysop, who must first make sure that
# no instance still runs (the directory's file "owner" names the process).
# chaffer-hook.sh takes the same lock, and waits for it.
#
# The rule file is checked once, with chaffer-check --rules, before any
# packet: a typo in it is reported once, loudly, in the log and on the error
# stream, instead of as a refusal of every packet. chaffer-check reads
# CHAFFER_MATCH as chaffer does, so the same check covers the match file.
# Then BAD_RULES decides: with "toss" no packet is filtered and the tosser
# gets them all as they came (mail goes on, the spam with it); with "hold"
# every packet goes to HOLD until the sysop has mended the file.
#
# MATCH is made absolute like RULES, since chaffer runs from the inbound.
# With MATCH empty the script sets no match file of its own and leaves the
# environment as it is: a CHAFFER_MATCH that the script was started with
# reaches chaffer and chaffer-check unchanged, as CHAFFER_QUARANTINE does, so
# make that one an absolute path. MATCH, when set, takes its place.
#
# Exit status: that of the tosser, or 1 when a packet was held, when the
# rule file or the match file is bad, or when the script stopped before the tosser.
set -u

INBOUND=${INBOUND:-/var/spool/ftn/inbound}
RULES=${RULES:-/etc/ftn/chaffer.rules}
MATCH=${MATCH:-}
HOLD=${HOLD:-$INBOUND/hold}
LOG=${LOG:-/var/log/ftn/chaffer.log}
TOSSER=${TOSSER:-crashmail TOSS}
CHAFFER=${CHAFFER:-chaffer}
RECOVER=${RECOVER:-chaffer-recover}
CHECK=${CHECK:-chaffer-check}
BAD_RULES=${BAD_RULES:-toss}
LOCK=${LOCK:-}
FLOCK=${FLOCK:-flock}
LOCK_HOURS=${LOCK_HOURS:-6}

# Every path is taken from where the script was started, before the cd.
absolute() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}
INBOUND=$(absolute "$INBOUND")
RULES=$(absolute "$RULES")
if [ -n "$MATCH" ]; then
    CHAFFER_MATCH=$(absolute "$MATCH")
    export CHAFFER_MATCH
fi
HOLD=$(absolute "$HOLD")
LOG=$(absolute "$LOG")
case $CHAFFER in */*) CHAFFER=$(absolute "$CHAFFER") ;; esac
case $RECOVER in */*) RECOVER=$(absolute "$RECOVER") ;; esac
case $CHECK in */*) CHECK=$(absolute "$CHECK") ;; esac
case $BAD_RULES in
    toss | hold) ;;
    *)
        echo "toss.sh: BAD_RULES must be toss or hold, not $BAD_RULES" >&2
        exit 1
        ;;
esac
case $FLOCK in */*) FLOCK=$(absolute "$FLOCK") ;; esac
[ -z "$LOCK" ] || LOCK=$(absolute "$LOCK")

# Made where it is missing, as a fresh node has no log directory yet: every
# note below goes to the log as well.
log_dir=${LOG%/*}
[ -n "$log_dir" ] || log_dir=/
if [ ! -d "$log_dir" ] && ! mkdir -p "$log_dir"; then
    echo "toss.sh: there is no log directory $log_dir, and it cannot be made; stopped" >&2
    exit 1
fi

# A note in the log has the shape of chaffer's report lines: a line end
# first, then the time stamp. The sysop gets it on the error stream too.
note() {
    printf '\n%s toss.sh %s' "$(LC_ALL=C date '+%a %b %d %H:%M:%S %Y')" "$*" >>"$LOG"
    printf 'toss.sh: %s\n' "$*" >&2
}

# Puts right what a killed run left in the inbound, or stops the script.
recover() {
    "$RECOVER" "$INBOUND" ${CHAFFER_QUARANTINE:+"$CHAFFER_QUARANTINE"} >>"$LOG" 2>&1 9>&-
    recovered=$?
    case $recovered in
        0) return 0 ;;
        1) note "chaffer-recover left files in $INBOUND to the sysop (see $LOG); stopped" ;;
        *) note "chaffer-recover ended with status $recovered on $INBOUND; stopped" ;;
    esac
    exit 1
}

# Prints the name of a temporary file that a run left behind.
L=ABCDEFGHIJKLMNOPQRSTUVWXYZ
leftover() {
    for t in T[$L][$L].[$L][$L][$L]; do
        if [ -e "$t" ]; then
            printf '%s\n' "$t"
            return 0
        fi
    done
    return 1
}

# Seconds since 1970: awk's srand() hands back the time of day it was seeded
# with.
now() { awk 'BEGIN { srand(); print srand() }'; }

# Takes the lock or stops the script. flock's lasts as long as file 9 is
# open; every program started here gets it closed, so that none keeps the
# lock after the script. The directory goes at the script's exit.
lock() {
    if command -v "$FLOCK" >/dev/null 2>&1; then
        # exec would end the script at once on a file it cannot open.
        if ! (: >>"$LOCK") 2>/dev/null; then
            note "cannot open the lock $LOCK; stopped"
            exit 1
        fi
        exec 9>>"$LOCK"
        "$FLOCK" -n 9 && return 0
        note "another toss.sh holds the lock $LOCK; stopped"
        exit 1
    fi
    if mkdir "$LOCK.d" 2>/dev/null; then
        trap 'rm -rf "$LOCK.d"' EXIT
        trap 'exit 129' HUP
        trap 'exit 130' INT
        trap 'exit 143' TERM
        echo "$$ $(now)" >"$LOCK.d/owner"
        return 0
    fi
    pid='?' since=
    { read -r pid since <"$LOCK.d/owner"; } 2>/dev/null
    case $since in
        '' | *[!0-9]*) age=0 ;;
        *) age=$(($(now) - since)) ;;
    esac
    if [ "$age" -ge $((LOCK_HOURS * 3600)) ]; then
        note "the lock $LOCK.d of process $pid is $((age / 3600)) hours old; if no toss.sh runs, remove it; stopped"
    else
        note "another toss.sh holds the lock $LOCK.d; stopped"
    fi
    exit 1
}

# hold NAME WHY: moves the packet to HOLD, never over a file there; WHY
# opens the note.
hold() {
    target=$HOLD/$1
    n=0
    while [ -e "$target" ]; do
        n=$((n + 1))
        target=$HOLD/$1.$n
    done
    if mkdir -p "$HOLD" && mv "./$1" "$target"; then
        note "$2; held as $target"
    else
        note "$2, and it cannot be held; stopped before the tosser"
        exit 1
    fi
}

cd "$INBOUND" || {
    note "cannot change to $INBOUND; stopped"
    exit 1
}
# The hook finds the same name for the same directory, however each was
# given it.
[ -n "$LOCK" ] || LOCK=$(pwd -P).lock
lock
recover

held=0
rules=good
if ! "$CHECK" --rules "$RULES" >/dev/null 2>>"$LOG" 9>&-; then
    rules=bad
    held=1
    # chaffer-check's message in the log names the file that is at fault.
    bad="THE RULE FILE $RULES"
    [ -z "${CHAFFER_MATCH:-}" ] || bad="$bad OR THE MATCH FILE $CHAFFER_MATCH"
    if [ "$BAD_RULES" = hold ]; then
        note "$bad IS BAD (see $LOG): holding every packet"
    else
        note "$bad IS BAD (see $LOG): tossing every packet UNFILTERED"
    fi
fi

for pkt in *.pkt *.PKT; do
    [ -f "$pkt" ] || continue
    if [ "$rules" = bad ]; then
        [ "$BAD_RULES" = toss ] || hold "$pkt" "$pkt not filtered, the rule file being bad"
        continue
    fi
    "$CHAFFER" "./$pkt" "$RULES" >>"$LOG" 2>&1 9>&-
    status=$?
    case $status in
        0) ;;
        1 | 2)
            # Gone since the listing: nothing to hold.
            if [ -e "./$pkt" ] || [ -h "./$pkt" ]; then
                if [ "$status" -eq 2 ]; then
                    hold "$pkt" "$pkt is damaged (see $LOG)"
                else
                    hold "$pkt" "chaffer could not filter $pkt (see $LOG)"
                fi
                held=1
            fi
            ;;
        *)
            note "chaffer ended with status $status on $pkt; stopped"
            recover
            exit 1
            ;;
    esac
    # A temporary file that chaffer could not delete, as its message in the
    # log says: the run stands.
    if leftover >/dev/null; then
        recover
    fi
done

# A tosser that calls chaffer-hook.sh per packet: the hook must not wait for
# the lock that this script holds for it.
CHAFFER_LOCK_HELD=$LOCK
export CHAFFER_LOCK_HELD
eval "$TOSSER" 9>&- || exit
exit $held
