#!/usr/bin/env python3
"""Time a round of chaffer-inbound -t over an inbound of ARCmail bundles; run.sh drives it.

The inbound is what a busy session leaves: ZIP bundles named as ARCmail names them
(0000abcd.mo0), each of small packets of a few messages made by gen_packet.py's
generator. The round filters them with the example rule file, a match file of twenty
rules (one of them a body regular expression) and a quarantine, and hands them to a
toss directory. Against it stands the least that any gate must do with those bundles:
`unzip -q` of all of them into one directory, then `sync -f` of its file system.

Every command runs on a fresh copy of the inbound, an empty toss directory and an
empty quarantine, made outside the clock and brought to the disk with a sync before
the clock starts, so that no command pays for writing its own input. The commands
take turns, as in measure.py, so that a slow spell of the machine hits all of them
alike. Peak resident size comes from /usr/bin/time, for measure.py's reason.

The figures:
  - the round / unzip + sync, in the bench directory (tmpfs) and, with --disk, in a
    directory on a disk, where the syncs cost what they cost;
  - the round with a match file that counts (a state line, a copies and a posts rule
    that never hold) / the same round without them, every message new to a state file
    that a round of other bundles made;
  - the round's peak memory at several numbers of bundles: it must not grow with them;
  - for context, the old way (chaffer-inbound without -t, one chaffer per packet)
    / unzip + sync.

The first run of each kind is checked: every packet in the toss directory (or the
inbound, the old way), no bundle left, the killed lines, the kept messages and the
quarantined ones as the generator's own verdicts predict them, so that a fast but
wrong round cannot pass as a fast one.
"""

import argparse
import os
import shutil
import statistics
import sys
import time
import zipfile

# The generator is a module here too; no bytecode of it is left beside the scripts.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_packet  # noqa: E402

TIME = "/usr/bin/time"
DAYS = ["mo", "tu", "we", "th", "fr", "sa", "su"]
# Spammers of the generator, in the forms that a sysop's match file names them.
KILLERS = ['kill from "Money Maker" reason spam',
           'kill from "Best Offer" reason spam',
           'kill from "Cheap Modems Inc" reason spam',
           'kill to "Dear Friend" reason "unlisted spammer"',
           'kill subject "MAKE MONEY FAST"',
           'kill from "Used Cars Dealer" and area RU.FORSALE']
COUNTING = ["kill copies > 100000000 within 1d reason flood",
            "kill posts > 100000000 within 1d reason rate"]

BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("CHAFFER", "CHAFFER_RECOVER", "CHAFFER_MATCH", "CHAFFER_QUARANTINE")}


def match_lines():
    """Twenty rules: the spammers first, as a kill file grows, then rules that hold for
    nothing here, one of them a body regular expression, which every message that the
    spammers leave is scanned for."""
    inert = gen_packet.match_rules(20 - len(KILLERS), regexes=1, salt=3)
    assert sum(line.startswith("kill body /") for line in inert) == 1
    return KILLERS + inert


def write_match(path, lines, state=None):
    head = ["# chaffer match rules for the round: %d rules" % len(lines)]
    if state:
        head.append("state %s" % state)
    with open(path, "wb") as f:
        f.write(b"".join(line.encode("cp866") + b"\n" for line in head + lines))


class Verdicts:
    """The generator's messages judged as chaffer judges them with the rule file and
    the spammers' rules: KILLERS' conditions, whole fields without regard to case."""

    def __init__(self, rules_path):
        self.rules = gen_packet.parse_rules(open(rules_path, "rb").read())
        self.judge = gen_packet.Judge(self.rules)

    def killed(self, frm, to, subj, body):
        tag = gen_packet.area_tag(body)
        if not tag:
            return False
        if self.judge.rule_number(tag, frm, to, subj):
            return True
        up = tag.upper()
        for area, pattern, kind in self.rules:
            if kind == gen_packet.EXEMPT and area == up:
                return False
            if kind == gen_packet.PROTECT and area in (b"*", up) and to.upper() == pattern:
                return False
        frm, to, subj = frm.upper(), to.upper(), subj.upper()
        return (frm in (b"MONEY MAKER", b"BEST OFFER", b"CHEAP MODEMS INC")
                or to == b"DEAR FRIEND" or subj == b"MAKE MONEY FAST"
                or (frm == b"USED CARS DEALER" and up == b"RU.FORSALE"))


def make_bundles(out, count, packets, messages, seed, verdicts):
    """count ZIP bundles of packets packets of messages messages each, into out; returns
    their names and, for each, its messages and how many of them the rules kill."""
    os.makedirs(out, exist_ok=True)
    gen = gen_packet.Generator(seed)
    head = gen_packet.packet_header()
    names, counts = [], []
    for b in range(count):
        name = "%08x.%s%d" % (0xabcd + b, DAYS[b % 7], b // 7 % 10)
        killed = 0
        with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
            for p in range(packets):
                parts = []
                for _ in range(messages):
                    packed, fields = gen.message()
                    parts.append(packed)
                    killed += verdicts.killed(*fields)
                info = zipfile.ZipInfo("%08x.pkt" % (0x10000 + b * packets + p),
                                       date_time=(1996, 5, 5, 9, 7, 2))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                z.writestr(info, head + b"".join(parts) + b"\0\0")
        names.append(name)
        counts.append(killed)
    return names, counts


def count_messages(path):
    data = open(path, "rb").read()
    at, n = 58, 0
    while data[at:at + 2] == b"\x02\x00":
        at += 14
        for _ in range(5):  # date, to, from, subject, body
            at = data.index(b"\0", at) + 1
        n += 1
    return n


def messages_in(directory):
    return sum(count_messages(os.path.join(directory, n)) for n in os.listdir(directory)
               if n.endswith(".pkt"))


class Place:
    """One directory where rounds run: the master bundles and a fresh run directory."""

    def __init__(self, base, label):
        self.base, self.label = base, label
        self.master = os.path.join(base, "master")
        self.run = os.path.join(base, "run")
        self.inbound, self.toss = os.path.join(self.run, "in"), os.path.join(self.run, "toss")
        self.quarantine, self.out = os.path.join(self.run, "q"), os.path.join(self.run, "out")

    def fresh(self, names):
        """The bundles in a new inbound, empty toss, quarantine and unzip directories,
        all of it on the disk before the clock starts."""
        if os.path.exists(self.run):
            shutil.rmtree(self.run)
        for d in (self.inbound, self.toss, self.quarantine, self.out):
            os.makedirs(d)
        for name in names:
            shutil.copyfile(os.path.join(self.master, name), os.path.join(self.inbound, name))
        os.sync()


def run(argv, env, cwd):
    """Wall seconds and peak RSS (KiB) of one command; stops the bench if it fails."""
    rss_file = os.path.join(cwd, "rss.txt")
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.path.join(cwd, "stdout.txt"),
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, os.path.join(cwd, "stderr.txt"),
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    full = [TIME, "-f", "%M", "-o", rss_file] + argv
    t0 = time.perf_counter()
    pid = os.posix_spawn(TIME, full, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    seconds = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        err = open(os.path.join(cwd, "stderr.txt"), "rb").read()[-800:].decode("latin-1")
        sys.exit("round: %s exited with %d\n%s" % (" ".join(argv), code, err))
    rss = int(open(rss_file).read().split()[-1])
    os.remove(rss_file)
    return seconds, rss


def verify(label, place, names, expect, where):
    """The first run of a kind against the prediction; complains loudly on a miss."""
    problems = []
    report = open(os.path.join(place.base, "stdout.txt"), "rb").read()
    err = open(os.path.join(place.base, "stderr.txt"), "rb").read()
    packets = [n for n in os.listdir(where) if n.endswith(".pkt")]
    if len(packets) != expect["packets"]:
        problems.append("%d packets in %s, expected %d" % (len(packets), where,
                                                           expect["packets"]))
    if where != place.out:
        killed = report.count(b" CHAFFER Killed ")  # the summary line has "Killed:"
        if killed != expect["killed"]:
            problems.append("%d killed lines, expected %d" % (killed, expect["killed"]))
        kept = messages_in(where)
        if kept != expect["messages"] - expect["killed"]:
            problems.append("%d messages kept, expected %d"
                            % (kept, expect["messages"] - expect["killed"]))
        held = messages_in(place.quarantine)
        if held != expect["killed"]:
            problems.append("%d messages in the quarantine, expected %d"
                            % (held, expect["killed"]))
        left = [n for n in os.listdir(place.inbound)
                if n in names or where != place.inbound and not n.startswith(".")]
        if left:
            problems.append("left in the inbound: %s" % ", ".join(sorted(left)[:5]))
        if err:
            problems.append("error stream: %s" % err[:300].decode("latin-1"))
    if problems:
        print("round: WARNING, %s (%s): %s" % (label, place.label, "; ".join(problems)),
              file=sys.stderr)
    return not problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--inbound", required=True, help="chaffer-inbound")
    ap.add_argument("--chaffer", required=True, help="chaffer, for the old way")
    ap.add_argument("--rules", required=True, help="the rule file (examples/chaffer.rules)")
    ap.add_argument("--work", required=True, help="the bench directory (tmpfs)")
    ap.add_argument("--disk", help="also time the round against unzip + sync here")
    ap.add_argument("--fs", default="tmpfs", help="what --work is, for the rows' names")
    ap.add_argument("--disk-fs", default="disk", help="what --disk is, for the rows' names")
    ap.add_argument("--bundles", type=int, default=200)
    ap.add_argument("--packets", type=int, default=20, help="packets in a bundle")
    ap.add_argument("--messages", type=int, default=5, help="messages in a packet")
    ap.add_argument("--memory", default="50,200,800",
                    help="numbers of bundles for the peak memory (the most of 3 runs each)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--old-rounds", type=int, default=3, help="runs of the old way")
    ap.add_argument("--seed", type=int, default=1996)
    ap.add_argument("--rows", required=True)
    args = ap.parse_args()

    inbound, chaffer = os.path.abspath(args.inbound), os.path.abspath(args.chaffer)
    rules = os.path.abspath(args.rules)
    verdicts = Verdicts(rules)
    sizes = sorted({int(n) for n in args.memory.split(",")} | {args.bundles})
    places = [Place(os.path.abspath(args.work), args.fs)]
    if args.disk:
        places.append(Place(os.path.abspath(args.disk), args.disk_fs))
    tmp = places[0]

    t0 = time.perf_counter()
    names, killed = make_bundles(tmp.master, sizes[-1], args.packets, args.messages,
                                 args.seed, verdicts)
    per_bundle = args.packets * args.messages

    def expect(n):
        return dict(packets=n * args.packets, messages=n * per_bundle, killed=sum(killed[:n]))

    if args.disk:
        os.makedirs(places[1].master)
        for name in names[:args.bundles]:
            shutil.copyfile(os.path.join(tmp.master, name), os.path.join(places[1].master, name))
    lines = match_lines()
    plain = os.path.join(tmp.base, "round.match")
    counting = os.path.join(tmp.base, "counting.match")
    state_dir = os.path.join(tmp.base, "state")
    saved = os.path.join(tmp.base, "state.seeded")
    os.makedirs(state_dir)
    state = os.path.join(state_dir, "round.state")
    write_match(plain, lines)
    write_match(counting, lines + COUNTING, state=state)
    e = expect(args.bundles)
    print("round: %d bundles of %d packets of %d messages, %d killed by the rules; %s of "
          "bundles (%.1f s to make)"
          % (args.bundles, args.packets, args.messages, e["killed"],
             "%.1f MB" % (sum(os.path.getsize(os.path.join(tmp.master, n))
                              for n in names[:args.bundles]) / 1e6),
             time.perf_counter() - t0))

    def env(match, quarantine):
        return dict(BASE_ENV, CHAFFER_MATCH=match, CHAFFER_QUARANTINE=quarantine,
                    CHAFFER=chaffer)

    def gate(place, match):
        return [inbound, "-t", place.toss, place.inbound, rules], env(match, place.quarantine)

    def old(place, match):
        return [inbound, place.inbound, rules], env(match, place.quarantine)

    # sync -f syncs the one file system, as the round does: a plain sync in memory would
    # also write out whatever else the machine left dirty on its disks.
    def unzip(place, match):
        return (["/bin/sh", "-c", "unzip -q -d '%s' '%s/*' && sync -f '%s'"
                 % (place.out, place.inbound, place.out)], BASE_ENV)

    # The state file that the counting rounds start from: a round of other bundles,
    # so that every message of the measured round is new to it.
    seed_place = Place(os.path.join(tmp.base, "seed"), args.fs)
    seed_names, _ = make_bundles(seed_place.master, args.bundles, args.packets, args.messages,
                                 args.seed + 1, verdicts)
    seed_place.fresh(seed_names)
    run(*gate(seed_place, counting), cwd=seed_place.base)
    shutil.copytree(state_dir, saved)
    state_size = sum(os.path.getsize(os.path.join(saved, n)) for n in os.listdir(saved))
    shutil.rmtree(seed_place.base)

    def put_state():
        shutil.rmtree(state_dir)
        shutil.copytree(saved, state_dir)

    # label, place, command, match file, what to do before, where the packets end up
    kinds = [("round", tmp, gate, plain, None, "toss"),
             ("counting round", tmp, gate, counting, put_state, "toss"),
             ("unzip + sync -f", tmp, unzip, None, None, "out"),
             ("old way", tmp, old, plain, None, "inbound")]
    if args.disk:
        disk = places[1]
        kinds += [("round", disk, gate, plain, None, "toss"),
                  ("unzip + sync -f", disk, unzip, None, None, "out"),
                  ("old way", disk, old, plain, None, "inbound")]
    times = {(k[0], k[1].label): [] for k in kinds}
    peak = dict.fromkeys(times, 0)
    ok = True
    for round_no in range(args.rounds):
        for label, place, command, match, before, where in kinds:
            if label == "old way" and round_no >= args.old_rounds:
                continue
            place.fresh(names[:args.bundles])
            if before:
                before()
            argv, environment = command(place, match)
            seconds, rss = run(argv, environment, cwd=place.base)
            times[label, place.label].append(seconds)
            peak[label, place.label] = max(peak[label, place.label], rss)
            if round_no == 0:
                ok &= verify(label, place, names[:args.bundles], e, getattr(place, where))

    # The counting round too, from the same state file at every size: what it holds of
    # the round's own arrivals until the round's one transaction shows here.
    memory = {}
    for n in sizes:
        for label, match in (("round", plain), ("counting round", counting)):
            most = 0
            for i in range(3):
                tmp.fresh(names[:n])
                if match == counting:
                    put_state()
                _, rss = run(*gate(tmp, match), cwd=tmp.base)
                if i == 0:
                    ok &= verify("%s of %d bundles" % (label, n), tmp, names[:n], expect(n),
                                 tmp.toss)
                most = max(most, rss)
            memory[label, n] = most
    for place in places:
        shutil.rmtree(place.run)

    median = {key: statistics.median(t) for key, t in times.items()}
    what = "round of %d ZIP bundles x %d packets x %d messages" % (args.bundles, args.packets,
                                                                   args.messages)
    print("\n%s; median of %d runs (the old way: %d)" % (what, args.rounds,
                                                         min(args.rounds, args.old_rounds)))
    print("%-52s %10s %10s %10s" % ("command", "wall s", "x unzip", "peak RSS"))
    for label, place_label in times:
        m = median[label, place_label]
        print("%-52s %10.3f %10.2f %7.1f MB"
              % ("%s (%s)" % (label, place_label), m, m / median["unzip + sync -f", place_label],
                 peak[label, place_label] / 1024))
    rows = open(args.rows, "a", encoding="utf-8")
    for place in places:
        base = median["unzip + sync -f", place.label]
        mine = median["round", place.label]
        rows.write("%s, %s, median of %d: `chaffer-inbound -t` (example rules, 20 match rules "
                   "with one body regex, quarantine) / `unzip -q` + `sync -f` (target 1.5)\t"
                   "%.2f (%.3f s / %.3f s)\n"
                   % (what, place.label, args.rounds, mine / base, mine, base))
        theirs = median["old way", place.label]
        rows.write("%s, %s, median of %d: the old way (`chaffer-inbound` without -t, a chaffer "
                   "per packet) / `unzip -q` + `sync -f` (context)\t%.2f (%.3f s)\n"
                   % (what, place.label, min(args.rounds, args.old_rounds), theirs / base,
                      theirs))
    w, wo = median["counting round", tmp.label], median["round", tmp.label]
    print("counting / not: %.3f; state file %.1f MB after the seeding round"
          % (w / wo, state_size / 1e6))
    rows.write("%s, %s, median of %d, every message new to a state file of another such round: "
               "match file with a state line, copies and posts rules / the same without them "
               "(target 1.2)\t%.3f (state file %.1f MB)\n"
               % (what, tmp.label, args.rounds, w / wo, state_size / 1e6))
    def mb(label):
        return " / ".join("%.1f" % (memory[label, n] / 1024) for n in sizes)

    print("peak memory at %s bundles: round %s MB, counting round %s MB"
          % (" / ".join(str(n) for n in sizes), mb("round"), mb("counting round")))
    rows.write("round of %s ZIP bundles x %d packets x %d messages, %s: peak memory of "
               "`chaffer-inbound -t` (the most of 3 runs each; must not grow)\t%s MB "
               "(counting floods, from the seeded state file: %s MB)\n"
               % (" / ".join(str(n) for n in sizes), args.packets, args.messages, tmp.label,
                  mb("round"), mb("counting round")))
    if not ok:
        print("WARNING: a round's result did not match the prediction (see above)")
    sys.exit(0 if ok else 2)


if __name__ == "__main__":
    main()
