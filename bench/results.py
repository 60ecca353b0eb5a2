#!/usr/bin/env python3
"""Merge the figures of one bench/run.sh into bench/RESULTS.md.

Each row of the table is one figure, named by what was measured (the packet's size
is part of the name, the number of rounds is not: it goes with the value); a run
replaces the rows it measured and leaves the others as they were, with the date and
machine of the run that measured them. The figures' history is git's.
"""

import argparse
import datetime
import os
import re

HEAD = """# Benchmark results

Written by `bench/run.sh` (do not edit by hand): each row is the figure of the last run that
measured it, on the machine named beside it. The packets live in tmpfs; see `bench/run.sh --help`.

| figure | value | measured |
|---|---|---|
"""

ROW = re.compile(r"^\| (.*) \| ([^|]*) \| ([^|]*) \|$")

# How the runs name their number of rounds inside a figure's name.
ROUNDS = [
    (re.compile(r", median of (\d+)(?=[,:])"), ""),
    (re.compile(r"; median of (\d+)\)"), ")"),
    (re.compile(r" \(median of (\d+)\)"), ""),
]


def split_rounds(figure, value):
    """The figure's name without its rounds, and the value with them."""
    for pattern, rest in ROUNDS:
        m = pattern.search(figure)
        if m:
            figure = figure[: m.start()] + rest + figure[m.end():]
            value = "%s; median of %s" % (value, m.group(1))
            break
    return figure, value


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", required=True, help="tab-separated figure and value, one a line")
    ap.add_argument("--results", required=True, help="the Markdown file to update")
    ap.add_argument("--machine", required=True, help="what the runs ran on")
    args = ap.parse_args()

    table = {}
    if os.path.exists(args.results):
        for line in open(args.results, encoding="utf-8"):
            m = ROW.match(line.rstrip("\n"))
            if m and m.group(1) not in ("figure", "---"):
                figure, value = split_rounds(m.group(1), m.group(2))
                # Of rows that older runs kept apart by their rounds, the newest.
                if figure not in table or table[figure][1] < m.group(3):
                    table[figure] = (value, m.group(3))
    when = "%s, %s" % (datetime.date.today().isoformat(), args.machine)
    for line in open(args.rows, encoding="utf-8"):
        figure, value = split_rounds(*line.rstrip("\n").split("\t"))
        table[figure] = (value, when)
    with open(args.results + ".new", "w", encoding="utf-8") as f:
        f.write(HEAD)
        for figure in sorted(table):
            f.write("| %s | %s | %s |\n" % ((figure,) + table[figure]))
    os.replace(args.results + ".new", args.results)
    print("results: %d figures in %s" % (len(table), args.results))


if __name__ == "__main__":
    main()
