#!/usr/bin/env python3
"""What the match file's counting rules cost; run.sh --flood drives it.

Three figures, each written as a row for bench/RESULTS.md:

- the large packet with a match file of a copies and a posts rule (and its state
  line) against the same match file without them, both killing nothing: every
  message is then fingerprinted, looked up, counted and written to the state file
  after the commit. Each counting run starts from the same state file, made
  outside the clock from another packet of the same size: every message of the
  measured packet arrives for the first time, into a file that already holds a
  packet's worth of other arrivals;
- small packets, 200 runs one after another on one state file, each run on a
  packet of messages not seen before, against the same 200 runs without the
  counting rules: there a run costs its start, and the state file's opening is
  part of it;
- the state file's size after 1,000,000 arrivals, written by ten runs of 100,000
  small messages each, all within the window;
- with --memory N, the peak memory of one counting run over N small messages
  (a packet of 20,000,000 is about 1.9 GB), each new to an empty state file,
  against the same run without the counting rules: the counts must not cost
  memory by the message.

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


STATE_FILES = ("flood.state", "flood.state-wal", "flood.state-shm")


def clear_state(work):
    for name in STATE_FILES:
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.remove(path)


def put_state(work, saved):
    """The state file as it was saved into the directory saved."""
    clear_state(work)
    for name in STATE_FILES:
        if os.path.exists(os.path.join(saved, name)):
            shutil.copyfile(os.path.join(saved, name), os.path.join(work, name))


def save_state(work, saved):
    os.makedirs(saved, exist_ok=True)
    for name in STATE_FILES:
        if os.path.exists(os.path.join(work, name)):
            shutil.copyfile(os.path.join(work, name), os.path.join(saved, name))


def state_size(work):
    return sum(os.path.getsize(os.path.join(work, n))
               for n in ("flood.state", "flood.state-wal") if os.path.exists(os.path.join(work, n)))


def ratio(chaffer, work, packet, seed_packet, rules, rounds):
    """Medians of the large packet with and without the counting rules, each
    counting run from the state file that seed_packet left."""
    counting, plain = match_files(work)
    clear_state(work)
    run(chaffer, work, seed_packet, rules, counting)
    saved = os.path.join(work, "seeded")
    save_state(work, saved)
    with_counts, without = [], []
    for _ in range(rounds):
        put_state(work, saved)
        with_counts.append(run(chaffer, work, packet, rules, counting))
        without.append(run(chaffer, work, packet, rules, plain))
    size = state_size(work)
    clear_state(work)
    shutil.rmtree(saved)
    return statistics.median(with_counts), statistics.median(without), size


def split_packet(path, parts):
    """The messages of the packet at path dealt out into parts packets of
    about as many messages each, with the packet's header."""
    data = open(path, "rb").read()
    header, at, messages = data[:58], 58, []
    while data[at:at + 2] == b"\x02\x00":
        end = at + 14
        for _ in range(5):  # date, to, from, subject, body
            end = data.index(b"\0", end) + 1
        messages.append(data[at:end])
        at = end
    per = max(1, len(messages) // parts)
    return [header + b"".join(messages[i * per:(i + 1) * per]) + b"\0\0" for i in range(parts)]


def small_ratio(chaffer, work, packets, rules):
    """Medians of one run each on the packets, one after another on one state
    file, with the counting rules and without them."""
    counting, plain = match_files(work)
    clear_state(work)
    with_counts, without = [], []
    for i, data in enumerate(packets):
        path = os.path.join(work, "small.pkt")
        with open(path, "wb") as f:
            f.write(data)
        with_counts.append(run(chaffer, work, path, rules, counting))
        without.append(run(chaffer, work, path, rules, plain))
    clear_state(work)
    return statistics.median(with_counts), statistics.median(without)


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


def many_packet(path, count):
    """count small echomail messages, each of its own text and MSGID, from
    2,000 nodes into 300 areas: a packet of as many messages as its size
    allows, written piece by piece."""
    header = bytearray(58)
    header[18] = 2
    with open(path, "wb") as f:
        f.write(bytes(header))
        head = struct.pack("<HHHHHHH", 2, 1, 1, 5020, 5020, 0, 0) + b"01 Jan 96  00:00:00\0A\0B\0C\0"
        for start in range(0, count, 100000):
            f.write(b"".join(
                head + (b"AREA:A%d\r\x01MSGID: 2:5020/%d %x\rT%d\r * Origin: b (2:5020/%d)\r\0"
                        % (i % 300, i % 2000, i, i, i % 2000))
                for i in range(start, min(count, start + 100000))))
        f.write(b"\0\0")


def peak_memory(chaffer, work, rules, count):
    """Peak resident memory (KiB, /usr/bin/time) of one counting run over a
    packet of count messages, every one new to an empty state file, and of
    the same run without the counting rules."""
    counting, plain = match_files(work)
    packet = os.path.join(work, "many.pkt")
    peaks = []
    for match in (counting, plain):
        clear_state(work)
        many_packet(packet, count)
        env = dict(BASE_ENV, CHAFFER_MATCH=match)
        p = subprocess.run(["/usr/bin/time", "-f", "%M", chaffer, "many.pkt", rules], cwd=work,
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.decode().strip().splitlines()
        if p.returncode != 0 or len(err) != 1:
            sys.exit("flood.py: chaffer failed (%d): %s" % (p.returncode, p.stderr.decode()))
        peaks.append(int(err[0]))
    os.remove(packet)
    clear_state(work)
    return peaks


def million(chaffer, work, rules):
    counting, _ = match_files(work)
    clear_state(work)
    packet = os.path.join(work, "tiny.pkt")
    now = 1798000000
    for part in range(10):
        tiny_packet(packet, part * 100000, 100000)
        run(chaffer, work, packet, rules, counting, now + part * 60)
    size = state_size(work)
    os.remove(packet)
    clear_state(work)
    return size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--chaffer", required=True)
    ap.add_argument("--rules", required=True, help="a rule file that kills nothing")
    ap.add_argument("--packet", help="the large packet")
    ap.add_argument("--seed-packet", help="another packet of its size, for the state file")
    ap.add_argument("--mb", help="its size, for the row's name")
    ap.add_argument("--small", help="a packet of many small ones' messages, dealt out into them")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--small-rounds", type=int, default=200)
    ap.add_argument("--memory", type=int, metavar="N",
                    help="also the peak memory of a counting run over N small messages")
    ap.add_argument("--rows", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rows = open(args.rows, "a", encoding="utf-8")
    if args.packet:
        w, wo, size = ratio(args.chaffer, args.work, args.packet, args.seed_packet, args.rules,
                            args.rounds)
        print("%s MB packet, copies and posts rules / without: %.2f s / %.2f s = %.3f"
              % (args.mb, w, wo, w / wo))
        rows.write("%s MB packet, median of %d, every message new to a state file of another "
                   "such packet: match file with copies and posts rules / the same without them "
                   "(target 1.3)\t%.3f (state file %.1f MB)\n"
                   % (args.mb, args.rounds, w / wo, size / 1e6))
    if args.small:
        packets = split_packet(args.small, args.small_rounds)
        kb = sum(len(p) for p in packets) / len(packets) / 1024
        w, wo = small_ratio(args.chaffer, args.work, packets, args.rules)
        print("%.0f KB packets, copies and posts rules / without: %.4f s / %.4f s = %.3f"
              % (kb, w, wo, w / wo))
        rows.write("%.0f KB packets, median of %d runs on one state file, each packet new: copies "
                   "and posts rules / without them (target 1.2)\t%.3f\n"
                   % (kb, len(packets), w / wo))
        size = million(args.chaffer, args.work, args.rules)
        print("state file after 1,000,000 arrivals: %.1f MB" % (size / 1e6))
        rows.write("state file after 1,000,000 arrivals within its window (ten runs of 100,000 "
                   "messages)\t%.1f MB\n" % (size / 1e6))
    if args.memory:
        counting, plain = peak_memory(args.chaffer, args.work, args.rules, args.memory)
        print("%d messages: peak memory counting %.1f MB, without the counting rules %.1f MB"
              % (args.memory, counting / 1024, plain / 1024))
        rows.write("peak memory of a run over %d small messages, each new to an empty state file: "
                   "with copies and posts rules / without them (target 16 MiB)\t%.1f / %.1f MB\n"
                   % (args.memory, counting / 1024, plain / 1024))


if __name__ == "__main__":
    main()
