#!/bin/sh
# toss.sh - filter every packet that the mailer brought, loose or in bundles,
# into the tosser's own inbound, then run the tosser.
#
# Two directories, never one: the mailer writes INBOUND, the tosser reads
# TOSSDIR. chaffer-inbound (see chaffer-inbound(1)) takes every packet out of
# INBOUND, the packets inside bundles too, filters it and moves it into
# TOSSDIR under a fresh name; nothing else ever goes there. So the tosser
# sees filtered mail alone, and mail that arrives while a round runs waits in
# INBOUND for this round's next look or the next round, never for the tosser.
# Set the tosser's inbound to TOSSDIR in its own configuration (crashmail:
# INBOUND in crashmail.prefs; hpt: ProtInbound in the fidoconfig).
#
# Set these in the environment, or change the defaults below:
#   INBOUND  the mailer's inbound, where mail arrives (binkd's "inbound")
#   TOSSDIR  the tosser's inbound: made when missing; on INBOUND's file
#            system, and neither INBOUND nor inside it
#   RULES    the rule file, see chaffer-rules(5)
#   MATCH    the match file, see chaffer-match(5) (default: empty, none);
#            passed on as CHAFFER_MATCH to every program the script runs,
#            the tosser too
#   QUARANTINE  where killed mail goes, see chaffer(1) (default: empty,
#            none); passed on as CHAFFER_QUARANTINE, outside INBOUND
#   HELD     where a bundle goes that cannot be passed: one that is no
#            archive chaffer-inbound reads, or that holds more than packets
#            (default: empty, chaffer-inbound's own INBOUND/.chaffer-inbound/held)
#   LOG      chaffer-inbound's report lines and this script's notes are
#            appended here; its directory is made when missing
#   TOSSER   the command that tosses TOSSDIR, run from there once at the end
#   CHAFFER_INBOUND  the chaffer-inbound program
#   CHECK    the chaffer-check program
#   LOCK     the lock that keeps a second instance out (default:
#            INBOUND/.toss.lock)
#   FLOCK    the flock program of util-linux
#   LOCK_HOURS  the age at which a lock directory is called stale (6)
# A relative path is taken from where the script was started.
#
# The script runs as the mailer's user (from binkd's exec line, or that
# user's crontab): that user must be able to write INBOUND, TOSSDIR, the
# quarantine, the directory of the match file's state file and the log.
#
# The tosser runs only after a round that ended with status 0: every packet
# filtered, or damaged and passed on as it came for the tosser's own
# bad-packet handling, or a bundle held. Every other end stops the script
# before the tosser, with a note: chaffer-inbound's 1 (something needs the
# sysop: a packet it could not filter stays in INBOUND/.chaffer-inbound/ for
# the next round), its 75 (another chaffer-inbound kept INBOUND), a signal,
# or a log that cannot be written. No mail is lost by a stop: what was not
# filtered is still in INBOUND, and TOSSDIR holds filtered mail alone.
#
# The rule file is checked first, with chaffer-check --rules, which reads
# CHAFFER_MATCH as chaffer does, so the check covers the match file too. A
# bad one is said loudly, in the log and on the error stream, and nothing is
# filtered or tossed until it is mended: tossed unfiltered, the mail would
# pass with its spam.
#
# One instance runs at a time: a second one, started while the first holds
# the lock, stops at once with a note and touches nothing. The lock is
# flock(1)'s on the file LOCK, which the system lets go when the script ends
# however it ends. Where flock is missing it is a directory, LOCK.d, which
# the script removes when it ends; a kill -9 or a crash leaves it behind, and
# every later instance stops. Once the directory is LOCK_HOURS old the note
# says so; it is never removed for the sysop, who must first make sure that
# no instance still runs (the directory's file "owner" names the process).
#
# Exit status: that of the tosser, or 1 when the script stopped before it.
set -u

INBOUND=${INBOUND:-/var/spool/ftn/inbound}
TOSSDIR=${TOSSDIR:-/var/spool/ftn/toss}
RULES=${RULES:-/etc/ftn/chaffer.rules}
MATCH=${MATCH:-}
QUARANTINE=${QUARANTINE:-}
HELD=${HELD:-}
LOG=${LOG:-/var/log/ftn/chaffer.log}
TOSSER=${TOSSER:-crashmail SETTINGS /etc/ftn/crashmail.prefs TOSS}
CHAFFER_INBOUND=${CHAFFER_INBOUND:-chaffer-inbound}
CHECK=${CHECK:-chaffer-check}
LOCK=${LOCK:-}
FLOCK=${FLOCK:-flock}
LOCK_HOURS=${LOCK_HOURS:-6}

# Every path is taken from where the script was started, and a directory's
# trailing slashes go: INBOUND/ is INBOUND.
absolute() {
    set -- "$1"
    while [ "${1%/}" != "$1" ] && [ "$1" != / ]; do set -- "${1%/}"; done
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}
INBOUND=$(absolute "$INBOUND")
TOSSDIR=$(absolute "$TOSSDIR")
RULES=$(absolute "$RULES")
if [ -n "$MATCH" ]; then
    CHAFFER_MATCH=$(absolute "$MATCH")
    export CHAFFER_MATCH
fi
if [ -n "$QUARANTINE" ]; then
    CHAFFER_QUARANTINE=$(absolute "$QUARANTINE")
    export CHAFFER_QUARANTINE
fi
[ -z "$HELD" ] || HELD=$(absolute "$HELD")
LOG=$(absolute "$LOG")
case $CHAFFER_INBOUND in */*) CHAFFER_INBOUND=$(absolute "$CHAFFER_INBOUND") ;; esac
case $CHECK in */*) CHECK=$(absolute "$CHECK") ;; esac
case $FLOCK in */*) FLOCK=$(absolute "$FLOCK") ;; esac
# Inside the inbound rather than beside it: the script's user may write
# INBOUND whatever else it may not (chaffer-inbound keeps its own lock and
# files there too), while the directory that holds INBOUND (/var/spool/ftn)
# is often root's. The name begins with a dot, which chaffer-inbound and the
# tossers pass over; and TOSSDIR, the tosser's, gets nothing but packets.
if [ -n "$LOCK" ]; then
    LOCK=$(absolute "$LOCK")
else
    LOCK=$INBOUND/.toss.lock
fi

# A fresh node has no log directory yet: it is made. Every note below goes
# to the log, and the report with it; a log that cannot be written stops the
# script, since nothing of the round would be known.
log_dir=${LOG%/*}
[ -n "$log_dir" ] || log_dir=/
if [ ! -d "$log_dir" ] && ! mkdir -p "$log_dir" 2>/dev/null; then
    echo "toss.sh: there is no log directory $log_dir, and it cannot be made; stopped" >&2
    exit 1
fi
if ! (: >>"$LOG") 2>/dev/null; then
    echo "toss.sh: cannot write the log $LOG; stopped" >&2
    exit 1
fi

# A note in the log has the shape of chaffer's report lines: a line end
# first, then the time stamp. The sysop gets it on the error stream too.
note() {
    printf '\n%s toss.sh %s' "$(LC_ALL=C date '+%a %b %d %H:%M:%S %Y')" "$*" >>"$LOG"
    printf 'toss.sh: %s\n' "$*" >&2
}

# Seconds since 1970: awk's srand() hands back the time of day it was seeded
# with.
now() { awk 'BEGIN { srand(); print srand() }'; }

# Takes the lock or stops the script. flock's lasts as long as file 9 is
# open; every program started here gets it closed, so that none keeps the
# lock after the script. The directory goes at the script's exit.
lock() {
    if command -v "$FLOCK" >/dev/null 2>&1; then
        # A link would have a run as root create or lock a file elsewhere;
        # and exec would end the script at once on a file it cannot open.
        if [ -h "$LOCK" ] || ! (: >>"$LOCK") 2>/dev/null; then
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

if [ ! -d "$INBOUND" ]; then
    note "there is no directory $INBOUND; stopped"
    exit 1
fi
# Made where it is missing, as the log's directory is; chaffer-inbound
# refuses one that it cannot use, before anything is touched.
if [ ! -d "$TOSSDIR" ] && ! mkdir -p "$TOSSDIR" 2>/dev/null; then
    note "there is no toss directory $TOSSDIR, and it cannot be made; stopped"
    exit 1
fi
# A quarantine that is not there would stop every round before it began: said
# as what it is, with the variable that names it, whether QUARANTINE set it
# or the script was started with it.
if [ -n "${CHAFFER_QUARANTINE:-}" ] && [ ! -d "$CHAFFER_QUARANTINE" ]; then
    note "there is no quarantine directory $CHAFFER_QUARANTINE (CHAFFER_QUARANTINE): make it, or set QUARANTINE to one; nothing is filtered or tossed until then; stopped"
    exit 1
fi
lock

# chaffer-check's message names the file that is at fault. It goes to the
# log on a line of its own: the line before, a note's, has no line end yet.
if ! why=$("$CHECK" --rules "$RULES" 2>&1 >/dev/null 9>&-); then
    printf '\n%s' "$why" >>"$LOG"
    case $why in
        CHAFFER_QUARANTINE=*)
            note "the quarantine directory $CHAFFER_QUARANTINE (CHAFFER_QUARANTINE) cannot be used (see $LOG): nothing is filtered or tossed until it is put right; stopped"
            exit 1
            ;;
    esac
    bad="THE RULE FILE $RULES"
    [ -z "${CHAFFER_MATCH:-}" ] || bad="$bad OR THE MATCH FILE $CHAFFER_MATCH"
    note "$bad IS BAD (see $LOG): nothing is filtered or tossed until it is mended; stopped"
    exit 1
fi

# A redirection that fails runs nothing and gives a status that is not 0, so
# that the tosser never runs after a filter that did not.
"$CHAFFER_INBOUND" -t "$TOSSDIR" ${HELD:+-H "$HELD"} "$INBOUND" "$RULES" >>"$LOG" 2>&1 9>&-
status=$?
case $status in
    0) ;;
    1) note "chaffer-inbound could not filter all of $INBOUND (see $LOG); stopped before the tosser" ;;
    75) note "another chaffer-inbound kept $INBOUND (see $LOG); stopped before the tosser" ;;
    *) note "chaffer-inbound ended with status $status on $INBOUND (see $LOG); stopped before the tosser" ;;
esac
[ "$status" -eq 0 ] || exit 1

cd "$TOSSDIR" || {
    note "cannot change to $TOSSDIR; stopped before the tosser"
    exit 1
}
eval "$TOSSER" 9>&-
