#!/bin/sh
# chaffer-hook.sh PACKET - run chaffer on one packet from the packet's own
# directory, so that the temporary file lies on the packet's file system.
#
# For a tosser's per-packet hook that calls COMMAND FILE, the command is
#   /usr/local/bin/chaffer-hook.sh
# and from binkd's configuration, as soon as a packet has arrived:
#   exec "!/usr/local/bin/chaffer-hook.sh *F" *.pkt *.PKT
#
# CHAFFER_RULES names the rule file, CHAFFER_LOG a log to append the report
# lines to (default: standard output and the error stream), CHAFFER the
# program. The exit status is chaffer's: 0 after a complete run, 1 when the
# packet is exactly as it was; 0 too when the packet is gone by the time
# chaffer comes to it. The packet goes to chaffer as ./NAME, and no name is
# ever taken for an option.
RULES=${CHAFFER_RULES:-/etc/ftn/chaffer.rules}
LOG=${CHAFFER_LOG:-}
CHAFFER=${CHAFFER:-chaffer}

if [ $# -lt 1 ]; then
    echo "usage: $0 PACKET" >&2
    exit 1
fi
case $RULES in /*) ;; *) RULES=$PWD/$RULES ;; esac
case $LOG in '' | /*) ;; *) LOG=$PWD/$LOG ;; esac
case $CHAFFER in /*) ;; */*) CHAFFER=$PWD/$CHAFFER ;; esac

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
if [ -n "$LOG" ]; then
    "$CHAFFER" "./$packet" "$RULES" >>"$LOG" 2>&1
else
    "$CHAFFER" "./$packet" "$RULES"
fi
status=$?
if [ "$status" -eq 1 ] && [ ! -e "./$packet" ] && [ ! -h "./$packet" ]; then
    exit 0
fi
exit "$status"
