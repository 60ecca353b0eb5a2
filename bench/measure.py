#!/usr/bin/env python3
"""Time chaffer against cat and cp on one packet; run.sh drives it.

The commands take turns (chaffer, cat, cp, chaffer, ...) so that a slow spell of
the machine hits all of them alike. The clock covers the spawn and the wait, nothing
else: chaffer's fresh copy of the packet, and removing earlier outputs, happen
outside it. Peak resident size comes from /usr/bin/time rather than from our own
wait4: a child that execs straight out of this Python process inherits its peak
(some 25 MB) in the kernel's count, while time forks from a process of about 1 MB.

With --match-rules and --match-regex, chaffer also runs with a match file
(CHAFFER_MATCH) beside the empty rule file; such files kill nothing, so that the
match file's whole cost shows against the run without one, and the output is the
packet itself. Every other command runs without CHAFFER_MATCH, whatever the caller's
environment says. With --load-match, chaffer-check --rules reads a match file of the
most rules there may be: there the figure is the time itself, not a ratio.

The first chaffer run of each kind is checked against what gen_packet.py predicted
(killed lines, size and SHA-1 of the rewritten packet), so that a fast but wrong
program cannot pass as a fast one.

With --small, a packet of a few kilobytes, as most inbound packets are: there a run
costs what its start costs, and the fair measure is the cheapest durable copy,
dd conv=fsync (chaffer syncs its packet too). These runs are spawned bare, without
/usr/bin/time, whose own start would be as long as the runs it wraps.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import sys
import time

TIME = "/usr/bin/time"
PKT = "bench.pkt"   # chaffer's packet, in the working directory
OUT = "out.pkt"     # where cat and cp write


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return h.hexdigest()


# The environment of every command: a match file only where a command asks for one.
BASE_ENV = {k: v for k, v in os.environ.items() if k != "CHAFFER_MATCH"}


def with_match(path):
    return dict(BASE_ENV, CHAFFER_MATCH=os.path.abspath(path))


def run_bare(argv, stdout, shown=None, env=None):
    """Wall seconds of one command spawned straight from here; stops the bench if it fails,
    naming it as shown (the command itself unless given)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, "stderr.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env or BASE_ENV, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    seconds = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        err = open("stderr.txt", "rb").read()[-500:].decode("latin-1")
        sys.exit("measure: %s exited with %d\n%s" % (" ".join(shown or argv), code, err))
    return seconds


def run(argv, stdout, env=None):
    """Wall seconds and peak RSS (KiB) of one command; stops the bench if it fails."""
    seconds = run_bare([TIME, "-f", "%M", "-o", "rss.txt"] + argv, stdout, shown=argv, env=env)
    rss = int(open("rss.txt").read().split()[-1])
    os.remove("rss.txt")
    return seconds, rss


def row(rows, label, value):
    """One figure for bench/RESULTS.md (results.py merges them in)."""
    if rows:
        with open(rows, "a") as f:
            f.write("%s\t%s\n" % (label, value))


def small(args, master, expect, chaffer):
    """chaffer against dd conv=fsync on a small packet: the price of a run's start."""
    dd = shutil.which("dd")
    argv = [chaffer, PKT, os.path.abspath(args.rules)]
    copy = [dd, "if=" + master, "of=" + OUT, "conv=fsync", "status=none"]
    times = {"chaffer": [], "dd": []}
    ok = True
    for round_no in range(args.rounds):
        for name in (PKT, OUT):
            if os.path.exists(name):
                os.remove(name)
        shutil.copyfile(master, PKT)
        times["chaffer"].append(run_bare(argv, "stdout.txt"))
        if round_no == 0:
            ok &= verify("chaffer (small packet)", expect)
        times["dd"].append(run_bare(copy, "/dev/null"))
    for name in (PKT, OUT, "stdout.txt", "stderr.txt"):
        if os.path.exists(name):
            os.remove(name)
    mine, theirs = statistics.median(times["chaffer"]), statistics.median(times["dd"])
    kb = expect["bytes"] / 1024
    print("\n%.0f KB packet: %d bytes, %d messages, %d killed by the rules; median of %d "
          "interleaved runs" % (kb, expect["bytes"], expect["messages"], expect["killed"],
                                args.rounds))
    print("%-30s %10s" % ("command", "wall ms"))
    print("%-30s %10.3f" % ("chaffer (100 rules)", mine * 1000))
    print("%-30s %10.3f" % ("dd if=PKT of=OUT conv=fsync", theirs * 1000))
    print("chaffer / dd conv=fsync: %.2f" % (mine / theirs))
    row(args.rows, "%.0f KB packet, 100 rules: chaffer / `dd conv=fsync` (median of %d)"
        % (kb, args.rounds), "%.2f" % (mine / theirs))
    if not ok:
        print("WARNING: chaffer's output did not match the prediction (see above)")
    sys.exit(0 if ok else 2)


def count_match_rules(path):
    """Rule lines of a match file: not blank, not a comment."""
    return sum(1 for line in open(path, "rb") if line.strip() and not line.lstrip().startswith(b"#"))


def load(args, check):
    """chaffer-check --rules with the largest match file: the time to read it, absolute."""
    rules = count_match_rules(args.load_match)
    argv = [check, "--rules", os.path.abspath(args.rules)]
    times, peak, ok = [], 0, True
    for round_no in range(args.rounds):
        seconds, rss = run(argv, "stdout.txt", env=with_match(args.load_match))
        times.append(seconds)
        peak = max(peak, rss)
        if round_no == 0:
            first = open("stdout.txt", "rb").readline().decode("latin-1").strip()
            if not re.match(r"\d+ rules, %d match rules \(\d+ expired\)$" % rules, first):
                print("measure: WARNING, chaffer-check --rules said %r, expected %d match "
                      "rules" % (first, rules), file=sys.stderr)
                ok = False
    for name in ("stdout.txt", "stderr.txt"):
        if os.path.exists(name):
            os.remove(name)
    mine = statistics.median(times)
    print("\nloading %d match rules: chaffer-check --rules %.3f s (median of %d), peak RSS "
          "%.1f MB" % (rules, mine, args.rounds, peak / 1024))
    row(args.rows, "loading %d match rules: `chaffer-check --rules` wall seconds, absolute "
        "(target < 1 s; median of %d)" % (rules, args.rounds),
        "%.3f s (peak memory %.1f MB)" % (mine, peak / 1024))
    if not ok:
        print("WARNING: chaffer-check's answer was not the expected one (see above)")
    sys.exit(0 if ok else 2)


def verify(label, expect):
    """Compare chaffer's first result with the prediction; complain loudly on a miss."""
    report = open("stdout.txt", "rb").read()
    killed = report.count(b" CHAFFER Killed ")  # the summary line has "Killed:"
    size = os.path.getsize(PKT)
    leftovers = [n for n in os.listdir(".") if n not in (PKT, "stdout.txt", "stderr.txt")]
    problems = []
    if killed != expect["killed"]:
        problems.append("%d killed lines, expected %d" % (killed, expect["killed"]))
    if size != expect["out_bytes"]:
        problems.append("rewritten packet %d bytes, expected %d" % (size, expect["out_bytes"]))
    elif sha1_of(PKT) != expect["out_sha1"]:
        problems.append("rewritten packet differs from the expected bytes")
    if leftovers:
        problems.append("left behind: %s" % ", ".join(leftovers))
    if problems:
        print("measure: WARNING, %s: %s" % (label, "; ".join(problems)), file=sys.stderr)
    return not problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--packet", required=True, help="master copy, never handed to chaffer")
    ap.add_argument("--expect", required=True, help="JSON written by gen_packet.py --expect")
    ap.add_argument("--chaffer", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--empty-rules", help="also time chaffer with this (empty) rule file")
    ap.add_argument("--inert-rules", help="and with these 100 rules that kill nothing")
    ap.add_argument("--many-rules", help="and with this long rule file that kills nothing")
    ap.add_argument("--match-rules", help="and with the empty rule file and this match file "
                    "of address, name and kludge rules that kills nothing")
    ap.add_argument("--match-regex", help="and with the empty rule file and this match file "
                    "of body regular expressions and other rules that kills nothing")
    ap.add_argument("--load-match", help="time chaffer-check --rules with this match file only")
    ap.add_argument("--check", help="chaffer-check, for --load-match")
    ap.add_argument("--work", required=True, help="working directory, same tmpfs as --packet")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--result", help="append 'bytes seconds rss_kib' for chaffer here")
    ap.add_argument("--rows", help="append the figures for bench/RESULTS.md here")
    ap.add_argument("--small", action="store_true",
                    help="time chaffer against dd conv=fsync only, without /usr/bin/time")
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    if args.load_match:
        check = os.path.abspath(args.check)
        args.rules, args.load_match = os.path.abspath(args.rules), os.path.abspath(args.load_match)
        os.chdir(args.work)
        load(args, check)
    master = os.path.abspath(args.packet)
    expect = json.load(open(args.expect))
    chaffer = os.path.abspath(args.chaffer)
    os.chdir(args.work)
    if os.stat(".").st_dev != os.stat(master).st_dev:
        sys.exit("measure: working directory and packet must share one file system")
    if args.small:
        small(args, master, expect, chaffer)

    commands = [("chaffer (100 rules)", [chaffer, PKT, os.path.abspath(args.rules)], expect)]
    envs = {}  # label: environment, for the commands that read a match file
    if (args.match_rules or args.match_regex) and not args.empty_rules:
        sys.exit("measure: the match files are timed against --empty-rules")
    if args.empty_rules:
        same = dict(killed=0, out_bytes=expect["bytes"], out_sha1=sha1_of(master))
        commands.append(("chaffer (no rules)", [chaffer, PKT, os.path.abspath(args.empty_rules)],
                         same))
        if args.inert_rules:
            commands.append(("chaffer (100 inert)",
                             [chaffer, PKT, os.path.abspath(args.inert_rules)], same))
        if args.many_rules:
            many = sum(1 for line in open(args.many_rules, "rb") if not line.startswith(b";"))
            many_label = "chaffer (%d inert)" % many
            commands.append((many_label, [chaffer, PKT, os.path.abspath(args.many_rules)], same))
        matches = []  # label, row name, file
        if args.match_rules:
            n = count_match_rules(args.match_rules)
            patterns = sum(1 for line in open(args.match_rules, "rb")
                           if re.match(rb"\s*kill (subject|from|kludge [A-Z]+) (~|/)", line))
            matches.append(("chaffer (%d match)" % n, "match file of %d address, name and "
                            "kludge rules, %d of them wildcards and regular expressions on the "
                            "subject, From and kludges, that kill nothing / no match file "
                            "(target 1.10)" % (n, patterns), args.match_rules))
        if args.match_regex:
            n = count_match_rules(args.match_regex)
            regexes = sum(1 for line in open(args.match_regex, "rb")
                          if re.match(rb"\s*kill body /", line))
            matches.append(("chaffer (%d re + %d)" % (regexes, n - regexes),
                            "match file of %d body regular expressions and %d other rules that "
                            "kill nothing / no match file (target 1.5)" % (regexes, n - regexes),
                            args.match_regex))
        for label, _, path in matches:
            commands.append((label, [chaffer, PKT, os.path.abspath(args.empty_rules)], same))
            envs[label] = with_match(path)
    commands += [("cat PKT > OUT", [shutil.which("cat"), master], None),
                 ("cp PKT OUT", [shutil.which("cp"), master, OUT], None),
                 # A copy that then removes its original, as a rewrite in place
                 # must: freeing the old packet's pages is part of chaffer's time.
                 ("cat > OUT; rm PKT", ["/bin/sh", "-c", "cat %s > %s && rm %s" % (PKT, OUT, PKT)],
                  "fresh")]

    times = {label: [] for label, _, _ in commands}
    peak = dict.fromkeys(times, 0)
    ok = True
    for round_no in range(args.rounds):
        for label, argv, check in commands:
            for name in (PKT, OUT):
                if os.path.exists(name):
                    os.remove(name)
            if check == "fresh":
                shutil.copyfile(master, PKT)
                seconds, rss = run(argv, "/dev/null")
            elif check is not None:
                shutil.copyfile(master, PKT)
                seconds, rss = run(argv, "stdout.txt", env=envs.get(label))
                if round_no == 0:
                    ok &= verify(label, check)
            else:
                seconds, rss = run(argv, OUT if label.startswith("cat") else "/dev/null")
            times[label].append(seconds)
            peak[label] = max(peak[label], rss)
    for name in (PKT, OUT, "stdout.txt", "stderr.txt"):
        if os.path.exists(name):
            os.remove(name)

    median = {label: statistics.median(t) for label, t in times.items()}
    mb = expect["bytes"] / (1 << 20)
    cat, cp = median["cat PKT > OUT"], median["cp PKT OUT"]
    print("\n%.0f MB packet: %d bytes, %d messages, %d killed by the rules; median of %d runs"
          % (mb, expect["bytes"], expect["messages"], expect["killed"], args.rounds))
    print("%-24s %10s %8s %8s %10s %10s" % ("command", "wall s", "x cat", "x cp", "MB/s",
                                            "peak RSS"))
    for label in times:
        m = median[label]
        print("%-24s %10.3f %8.2f %8.2f %10.0f %7.1f MB"
              % (label, m, m / cat, m / cp, mb / m, peak[label] / 1024))
    where = "%.0f MB packet, median of %d" % (mb, args.rounds)
    full = median[commands[0][0]]
    for label in ("cat PKT > OUT", "cp PKT OUT", "cat > OUT; rm PKT"):
        row(args.rows, "%s: chaffer / `%s`" % (where, label), "%.2f" % (full / median[label]))
    if args.empty_rules:
        full, empty = median[commands[0][0]], median["chaffer (no rules)"]
        dropped = (expect["bytes"] - expect["out_bytes"]) / (1 << 20)
        print("100 rules vs none: %.2fx (%+.3f s); the rule-less run also writes the "
              "%.0f MB that the rules drop" % (full / empty, full - empty, dropped))
        if args.inert_rules:
            inert = median["chaffer (100 inert)"]
            print("cost of judging, 100 rules that kill nothing vs none (same output): "
                  "%.3fx (%+.3f s)" % (inert / empty, inert - empty))
            row(args.rows, "%s: 100 rules that kill nothing / no rules (the cost of judging)"
                % where, "%.2f" % (inert / empty))
        if args.many_rules:
            m = median[many_label]
            print("cost of judging, %d rules that kill nothing vs none (same output): "
                  "%.3fx (%+.3f s), peak RSS %.1f MB" % (many, m / empty, m - empty,
                                                         peak[many_label] / 1024))
            row(args.rows, "%s: %d rules that kill nothing / no rules" % (where, many),
                "%.3f (peak memory %.1f MB)" % (m / empty, peak[many_label] / 1024))
        for label, name, _ in matches:
            m = median[label]
            print("match file, %s vs none (empty rule file both, same output): %.3fx (%+.3f s), "
                  "peak RSS %.1f MB" % (label[9:-1], m / empty, m - empty, peak[label] / 1024))
            row(args.rows, "%s, empty rule file: %s" % (where, name),
                "%.3f (peak memory %.1f MB)" % (m / empty, peak[label] / 1024))
    if not ok:
        print("WARNING: chaffer's output did not match the prediction (see above)")
    if args.result:
        with open(args.result, "a") as f:
            f.write("%d %.6f %d\n" % (expect["bytes"], median[commands[0][0]],
                                      peak[commands[0][0]]))
    sys.exit(0 if ok else 2)


if __name__ == "__main__":
    main()
