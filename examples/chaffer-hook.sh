#!/bin/sh
# chaffer-hook.sh PACKET - run chaffer on one packet from the packet's own
# directory, so that the temporary file lies on the packet's file system.
#
# For a tosser's per-packet hook that calls COMMAND FILE, the command is
#   /usr/local/bin/chaffer-hook.sh
# and from binkd's configuration, as soon as a packet has arrived:
#   exec "!/usr/local/bin/chaffer-hook.sh *F" *.pkt *.PKT
#
# CHAFFER_RULES names the rule file, CHAFFER_MATCH the match file (see
# chaffer-match(5); unset or empty, none), CHAFFER_LOG a log to append the
# report lines to (default: standard output and the error stream), CHAFFER
# the program. The hook makes a relative CHAFFER_MATCH absolute before it
# changes to the packet's directory; chaffer reads it from there. The exit status is chaffer's: 0 after a complete run, 2 when the
# packet is damaged and exactly as it was, for the tosser's own handling of
# bad packets, 1 when chaffer could not filter it for any other reason (a bad
# rule file, a full disk): the packet is as it was, and tossed so its spam
# would pass. 0 too when the packet is gone by the time chaffer comes to it. The packet goes to chaffer as ./NAME, and no name is
# ever taken for an option.
#
# The hook takes the lock of toss.sh for the packet's directory (see there),
# so that toss.sh never sees a run of the hook's half done, and waits for it
# while toss.sh or another hook holds it: CHAFFER_LOCK names it (default: the
# directory's path with .lock appended), CHAFFER_FLOCK the flock program of
# util-linux. Without flock the lock is the directory CHAFFER_LOCK.d; when
# that is CHAFFER_LOCK_HOURS (6) old, the hook says so and gives up, with
# status 1 and the packet as it was. Under toss.sh, called by its tosser, the
# hook finds the lock held for it and goes ahead.
set -u
RULES=${CHAFFER_RULES:-/etc/ftn/chaffer.rules}
MATCH=${CHAFFER_MATCH:-}
LOG=${CHAFFER_LOG:-}
CHAFFER=${CHAFFER:-chaffer}
LOCK=${CHAFFER_LOCK:-}
FLOCK=${CHAFFER_FLOCK:-flock}
LOCK_HOURS=${CHAFFER_LOCK_HOURS:-6}

if [ $# -lt 1 ]; then
    echo "usage: $0 PACKET" >&2
    exit 1
fi
case $RULES in /*) ;; *) RULES=$PWD/$RULES ;; esac
case $MATCH in
    '') ;;
    /*) CHAFFER_MATCH=$MATCH ;;
    *) CHAFFER_MATCH=$PWD/$MATCH ;;
esac
[ -z "$MATCH" ] || export CHAFFER_MATCH
case $LOG in '' | /*) ;; *) LOG=$PWD/$LOG ;; esac
case $CHAFFER in /*) ;; */*) CHAFFER=$PWD/$CHAFFER ;; esac
case $FLOCK in /*) ;; */*) FLOCK=$PWD/$FLOCK ;; esac
case $LOCK in '' | /*) ;; *) LOCK=$PWD/$LOCK ;; esac

# To the error stream, and to the log in the shape of chaffer's lines.
say() {
    printf 'chaffer-hook.sh: %s\n' "$*" >&2
    [ -z "$LOG" ] ||
        printf '\n%s chaffer-hook.sh %s' "$(LC_ALL=C date '+%a %b %d %H:%M:%S %Y')" "$*" >>"$LOG"
}

# Seconds since 1970: awk's srand() hands back the time of day it was seeded
# with.
now() { awk 'BEGIN { srand(); print srand() }'; }

# Waits for the lock and takes it, or ends the hook with the packet as it
# was. flock's lasts as long as file 9 is open, which chaffer gets closed;
# the directory goes at the hook's exit.
lock() {
    if command -v "$FLOCK" >/dev/null 2>&1; then
        # exec would end the script at once on a file it cannot open.
        if (: >>"$LOCK") 2>/dev/null; then
            exec 9>>"$LOCK"
            "$FLOCK" 9 && return 0
        fi
        say "cannot take the lock $LOCK; $packet left as it was"
        exit 1
    fi
    until mkdir "$LOCK.d" 2>/dev/null; do
        pid='?' since=
        { read -r pid since <"$LOCK.d/owner"; } 2>/dev/null
        case $since in
            '' | *[!0-9]*) ;;
            *)
                age=$(($(now) - since))
                if [ "$age" -ge $((LOCK_HOURS * 3600)) ]; then
                    say "the lock $LOCK.d of process $pid is $((age / 3600)) hours old; if no toss.sh runs, remove it; $packet left as it was"
                    exit 1
                fi
                ;;
        esac
        sleep 1
    done
    trap 'rm -rf "$LOCK.d"' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    echo "$$ $(now)" >"$LOCK.d/owner"
}

# dirname and basename would take a name like -x.pkt for an option.
case $1 in
    */*) dir=${1%/*} packet=${1##*/} ;;
    *) dir=. packet=$1 ;;
esac
case $dir in
    '') dir=/ ;;
    -*) dir=./$dir ;;
esac
cd "$dir" || exit 1
[ -n "$LOCK" ] || LOCK=$(pwd -P).lock
[ "${CHAFFER_LOCK_HELD:-}" = "$LOCK" ] || lock
if [ -n "$LOG" ]; then
    "$CHAFFER" "./$packet" "$RULES" >>"$LOG" 2>&1 9>&-
else
    "$CHAFFER" "./$packet" "$RULES" 9>&-
fi
status=$?
if [ "$status" -eq 1 ] && [ ! -e "./$packet" ] && [ ! -h "./$packet" ]; then
    exit 0
fi
exit "$status"
