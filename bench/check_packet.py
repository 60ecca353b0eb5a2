#!/usr/bin/env python3
"""Walk a type-2 mail packet, check its layout and count what is in it.

Written apart from gen_packet.py, on purpose: it reads only the bytes, so a mistake
in the generator does not hide itself. With --rules it also judges every message
and says how many chaffer should kill.

Exit status 0 when the packet is well formed, 1 with the first fault otherwise.
"""

import argparse
import mmap
import struct
import sys

LIMITS = (("To", 37), ("From", 37), ("Subject", 73))  # longest text chaffer accepts


def fail(pos, what):
    sys.exit("check_packet: offset %d: %s" % (pos, what))


def read_rules(path):
    """(area, pattern, letter) per rule line; DOS text, 78-byte pieces, ';' comments."""
    text = open(path, "rb").read().split(b"\x1a")[0].replace(b"\r", b"")
    pieces, rest = [], text
    while rest:
        cut = rest.find(b"\n") + 1
        if not 0 < cut <= 78:
            cut = min(78, len(rest))
        piece, rest = rest[:cut], rest[cut:]
        pieces.append(piece[:-1] if piece.endswith(b"\n") else piece)
    rules = []
    for number, piece in enumerate(pieces, 1):
        if piece.startswith(b";"):
            continue
        if piece[:1] not in (b"f", b"t", b"s", b"F", b"T", b"S", b"N", b"A"):
            fail(0, "rule file line %d: bad first letter" % number)
        if b"/" not in piece[2:]:
            fail(0, "rule file line %d: no '/'" % number)
        area, pattern = piece[2:].split(b"/", 1)
        rules.append((area.upper(), pattern.upper(), piece[:1].decode()))
    return rules


def killed_by(rules, tag, to, frm, subj):
    if not tag:
        return None
    if any(letter == "A" and area == tag.upper() for area, _, letter in rules):
        return None
    field = {"f": frm.upper(), "t": to.upper(), "s": subj.upper(), "n": to.upper()}
    for number, (area, pattern, letter) in enumerate(rules, 1):
        if letter == "A" or area not in (b"*", tag):
            continue
        same = field[letter.lower()] == pattern
        if letter == "N":
            if same:
                return None
        elif same == letter.islower():
            return number
    return None


def first_line_tag(body):
    line = body[:30001]
    for i, byte in enumerate(line):
        if byte in (1, 13):
            line = line[:i]
            break
    if line[:5] != b"AREA:":
        return b""
    rest = line[5:].lstrip(b" \t\n\x0b\x0c\r")
    end = len(rest)
    for i, byte in enumerate(rest):
        if byte in b" \t\n\x0b\x0c\r":
            end = i
            break
    return rest[:end]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("packet")
    ap.add_argument("--rules", help="rule file: also count the messages chaffer kills")
    args = ap.parse_args()
    rules = read_rules(args.rules) if args.rules else None

    with open(args.packet, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    size = len(data)
    if size < 58 + 2:
        fail(0, "shorter than a packet header and its end")
    head = struct.unpack_from("<12H", data, 0)
    year, month, day, hour, minute, second, packet_type = head[2:8] + head[9:10]
    if packet_type != 2:
        fail(18, "packet type %d, not 2" % packet_type)
    if not (1980 <= year <= 2099 and month <= 11 and 1 <= day <= 31 and hour < 24
            and minute < 60 and second < 60):
        fail(4, "implausible packet date")

    pos, messages, netmail, killed, kept_bytes, big = 58, 0, 0, 0, 58 + 2, 0
    areas, longest = {}, 0
    while True:
        if size - pos < 2:
            fail(pos, "packet ends without its two zero bytes")
        if data[pos:pos + 2] == b"\0\0":
            if pos + 2 != size:
                fail(pos, "%d bytes behind the end of the packet" % (size - pos - 2))
            break
        start = pos
        if size - pos < 34:
            fail(pos, "message header cut short")
        if data[pos:pos + 2] != b"\x02\x00":
            fail(pos, "message type is not 2")
        if b"\0" not in data[pos + 14:pos + 34]:
            fail(pos + 14, "date text is not NUL-terminated within 20 bytes")
        pos += 34
        texts = []
        for name, limit in LIMITS + (("body", None),):
            end = data.find(b"\0", pos)
            if end < 0:
                fail(pos, "%s text runs to the end of the file" % name)
            if limit is not None and end - pos > limit:
                fail(pos, "%s text of %d bytes, over %d" % (name, end - pos, limit))
            texts.append(data[pos:end])
            pos = end + 1
        to, frm, subj, body = texts
        messages += 1
        longest = max(longest, len(body))
        big += len(body) > 30001
        tag = first_line_tag(body)
        if tag:
            areas[tag] = areas.get(tag, 0) + 1
        else:
            netmail += 1
        if rules is not None and killed_by(rules, tag, to, frm, subj):
            killed += 1
        else:
            kept_bytes += pos - start

    n = messages or 1
    mixed = sum(1 for tag in areas if tag != tag.upper())
    print("packet %s: %d bytes, well formed; date %02d.%02d.%d %02d:%02d:%02d"
          % (args.packet, size, day, month, year, hour, minute, second))
    print("messages %d: echomail %d in %d areas (%d with small letters), netmail %d (%.1f%%)"
          % (messages, messages - netmail, len(areas), mixed, netmail, 100 * netmail / n))
    print("bodies: longest %d bytes, %d over 30001 bytes" % (longest, big))
    if rules is not None:
        print("rules %d: kill %d of %d (%.1f%%), rewritten packet %d bytes"
              % (len(rules), killed, messages, 100 * killed / n, kept_bytes))


if __name__ == "__main__":
    main()
