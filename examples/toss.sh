#!/bin/sh
# toss.sh - run chaffer over every packet in the inbound, then the tosser.
#
# Set these in the environment, or change the defaults below:
#   INBOUND  the directory the mailer puts packets in
#   RULES    the rule file, see chaffer-rules(5)
#   HOLD     where a packet goes that chaffer refused (default: INBOUND/hold)
#   LOG      chaffer's report lines and this script's notes are appended here
#   TOSSER   the command that tosses the inbound, run once at the end
#   CHAFFER  the chaffer program
#
# chaffer runs from the inbound directory, so that its temporary file
# (TAA.AAA, TAA.AAB, ...) lies on the packet's own file system, where moving
# the packet is a rename and never a copy.
#
# A packet that chaffer refuses (exit status 1: a bad rule file, a damaged
# packet) is exactly as it was. It is moved to HOLD, where the tosser does
# not see it, and left for the sysop: after fixing the rule file move it
# back to the inbound; a damaged packet can go to the tosser's own
# quarantine. A name taken in HOLD gets .1, .2, ... appended. A packet that
# is gone by the time chaffer comes to it (the mailer or the sysop took it)
# is skipped; chaffer's "No such file or directory" in the log tells of it.
#
# A file named like TAA.AAA in the inbound is an original packet left by a
# run that was interrupted (a crash, a power cut, a kill). The script then
# tosses nothing until the sysop has put it back; see RESTORING in
# chaffer(1). The same happens when chaffer ends with any status but 0 or 1.
#
# Run one instance at a time (from cron, or the mailer's exec-on-receive
# with a lock of its own).
#
# Exit status: that of the tosser, or 1 when a packet was held, or when the
# script stopped before the tosser.
set -u

INBOUND=${INBOUND:-/var/spool/ftn/inbound}
RULES=${RULES:-/etc/ftn/chaffer.rules}
HOLD=${HOLD:-$INBOUND/hold}
LOG=${LOG:-/var/log/ftn/chaffer.log}
TOSSER=${TOSSER:-crashmail TOSS}
CHAFFER=${CHAFFER:-chaffer}

# Every path is taken from where the script was started, before the cd.
absolute() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}
INBOUND=$(absolute "$INBOUND")
RULES=$(absolute "$RULES")
HOLD=$(absolute "$HOLD")
LOG=$(absolute "$LOG")
case $CHAFFER in */*) CHAFFER=$(absolute "$CHAFFER") ;; esac

# A note in the log has the shape of chaffer's report lines: a line end
# first, then the time stamp. The sysop gets it on the error stream too.
note() {
    printf '\n%s toss.sh %s' "$(LC_ALL=C date '+%a %b %d %H:%M:%S %Y')" "$*" >>"$LOG"
    printf 'toss.sh: %s\n' "$*" >&2
}

# Prints the name of a temporary file that an interrupted run left behind.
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

hold() {
    target=$HOLD/$1
    n=0
    while [ -e "$target" ]; do
        n=$((n + 1))
        target=$HOLD/$1.$n
    done
    if mkdir -p "$HOLD" && mv "./$1" "$target"; then
        note "chaffer refused $1; held as $target"
    else
        note "chaffer refused $1, and it cannot be held; stopped before the tosser"
        exit 1
    fi
}

cd "$INBOUND" || {
    note "cannot change to $INBOUND; stopped"
    exit 1
}
if t=$(leftover); then
    note "$INBOUND/$t is left from an interrupted run; restore it (see chaffer(1)); stopped"
    exit 1
fi

held=0
for pkt in *.pkt *.PKT; do
    [ -f "$pkt" ] || continue
    "$CHAFFER" "./$pkt" "$RULES" >>"$LOG" 2>&1
    status=$?
    if t=$(leftover); then
        note "chaffer ended with status $status on $pkt and left $INBOUND/$t; restore it (see chaffer(1)); stopped"
        exit 1
    fi
    case $status in
        0) ;;
        1)
            # Gone since the listing: nothing to hold.
            if [ -e "./$pkt" ] || [ -h "./$pkt" ]; then
                hold "$pkt"
                held=1
            fi
            ;;
        *) note "chaffer ended with status $status on $pkt; stopped"; exit 1 ;;
    esac
done

eval "$TOSSER" || exit
exit $held
