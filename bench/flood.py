#!/usr/bin/env python3
"""What the match file's counting rules cost; run.sh --flood drives it.

Three figures, each written as a row for bench/RESULTS.md:

- the large packet with a match file of a copies and a posts rule (and its state
  line) against the same match file without them, both killing nothing: every
  message is then fingerprinted, counted and written to the state file after the
  commit;
- the small packet, 200 runs one after another on one state file, against the
  same 200 runs without the counting rules: there a run costs its start, and the
  state file's opening is part of it;
- the state file's size after 1,000,000 arrivals, written by ten runs of 100,000
  small messages each, all within the window.

The commands take turns (with, without, with, ...), each on a fresh copy of the
packet made outside the clock, as measure.py does.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("CHAFFER_MATCH", "CHAFFER_QUARANTINE")}

COUNTING = ("state flood.state\n"
            "kill copies > 100000000 within 1d reason flood\n"
            "kill posts > 100000000 within 1d reason rate\n")
PLAIN = "kill from \"Nobody At All\" reason none\n"


def run(chaffer, work, packet, rules, match, now=None):
    """Wall seconds of one run of chaffer on a fresh copy of packet."""
    shutil.copyfile(packet, os.path.join(work, "bench.pkt"))
    env = dict(BASE_ENV, CHAFFER_MATCH=match)
    if now is not None:
        env["CHAFFER_STATE_NOW"] = str(now)
    t0 = time.perf_counter()
    p = subprocess.run([chaffer, "bench.pkt", rules], cwd=work, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    if p.returncode != 0 or p.stderr:
        sys.exit("flood.py: chaffer failed (%d): %s" % (p.returncode, p.stderr.decode()))
    return seconds


def match_files(work):
    counting = os.path.join(work, "counting.match")
    plain = os.path.join(work, "plain.match")
    with open(counting, "w") as f:
        f.write(COUNTING + PLAIN)
    with open(plain, "w") as f:
        f.write(PLAIN)
    return counting, plain


def ratio(chaffer, work, packet, rules, rounds):
    counting, plain = match_files(work)
    state = os.path.join(work, "flood.state")
    with_counts, without = [], []
    for _ in range(rounds):
        with_counts.append(run(chaffer, work, packet, rules, counting))
        without.append(run(chaffer, work, packet, rules, plain))
    size = os.path.getsize(state)
    for name in ("flood.state", "flood.state-wal", "flood.state-shm"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.remove(path)
    return statistics.median(with_counts), statistics.median(without), size


def tiny_packet(path, first, count):
    """count small echomail messages, each of its own text, MSGID and area."""
    header = bytearray(58)
    header[18] = 2
    parts = [bytes(header)]
    for i in range(first, first + count):
        body = ("AREA:AREA%d\r\x01MSGID: 2:%d/%d %08x\rText number %d of the bench.\r"
                " * Origin: bench (2:%d/%d)\r" % (i % 300, 5000 + i % 50, i % 400, i, i,
                                                  5000 + i % 50, i % 400)).encode()
        parts.append(struct.pack("<HHHHHHH", 2, 1, 1, 5020, 5020, 0, 0)
                     + b"01 Jan 96  00:00:00\0All\0Bench\0Hello\0" + body + b"\0")
    parts.append(b"\0\0")
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def million(chaffer, work, rules):
    counting, _ = match_files(work)
    packet = os.path.join(work, "tiny.pkt")
    now = 1798000000
    for part in range(10):
        tiny_packet(packet, part * 100000, 100000)
        run(chaffer, work, packet, rules, counting, now + part * 60)
    size = sum(os.path.getsize(os.path.join(work, n))
               for n in ("flood.state", "flood.state-wal") if os.path.exists(os.path.join(work, n)))
    os.remove(packet)
    return size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--chaffer", required=True)
    ap.add_argument("--rules", required=True, help="a rule file that kills nothing")
    ap.add_argument("--packet", help="the large packet")
    ap.add_argument("--mb", help="its size, for the row's name")
    ap.add_argument("--small", help="the small packet")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--small-rounds", type=int, default=200)
    ap.add_argument("--rows", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rows = open(args.rows, "a", encoding="utf-8")
    if args.packet:
        w, wo, size = ratio(args.chaffer, args.work, args.packet, args.rules, args.rounds)
        print("%s MB packet, copies and posts rules / without: %.2f s / %.2f s = %.3f"
              % (args.mb, w, wo, w / wo))
        rows.write("%s MB packet, median of %d: match file with copies and posts rules / the "
                   "same without them (target 1.3)\t%.3f (state file %.1f MB)\n"
                   % (args.mb, args.rounds, w / wo, size / 1e6))
    if args.small:
        w, wo, _ = ratio(args.chaffer, args.work, args.small, args.rules, args.small_rounds)
        print("41 KB packet, copies and posts rules / without: %.4f s / %.4f s = %.3f"
              % (w, wo, w / wo))
        rows.write("41 KB packet, median of %d runs on one state file: copies and posts rules / "
                   "without them (target 1.2)\t%.3f\n" % (args.small_rounds, w / wo))
        size = million(args.chaffer, args.work, args.rules)
        print("state file after 1,000,000 arrivals: %.1f MB" % (size / 1e6))
        rows.write("state file after 1,000,000 arrivals within its window (ten runs of 100,000 "
                   "messages)\t%.1f MB\n" % (size / 1e6))


if __name__ == "__main__":
    main()
