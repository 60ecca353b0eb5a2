#!/usr/bin/env python3
"""Writes sample.pkt, the packet of the README's worked example."""
import struct
import sys


def header():
    # orig/dest node, year, month (from 0), day, hour, minute, second, baud,
    # type 2, orig/dest net, product, serial, password, orig/dest zone, fill
    return struct.pack("<12H2B8s2H20s", 1, 2, 2026, 11, 22, 13, 59, 41, 0, 2,
                       5020, 5021, 0xFE, 1, b"", 2, 2, b"")


def message(to, frm, subject, body):
    head = struct.pack("<7H20s", 2, 1, 2, 5020, 5021, 0, 0, b"22 Dec 26  13:59:41")
    return head + b"".join(t.encode("latin-1") + b"\0" for t in (to, frm, subject, body))


def echo(area, frm, to, subject, text, serial):
    return message(to, frm, subject,
                   f"AREA:{area}\r\x01MSGID: 2:5020/1 {serial:08x}\r"
                   f"{text}\r--- \r * Origin: a small node (2:5020/1)\rSEEN-BY: 5020/1 2\r"
                   "\x01PATH: 5020/1\r")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "sample.pkt"
    packet = header()
    packet += echo("NET.CHAT", "John Doe", "All", "Hello", "Hello, everybody.", 0x1001)
    packet += echo("NET.CHAT", "Spam Sender", "All", "Buy now", "Cheap watches!", 0x1002)
    packet += echo("LOCAL.ANN", "Jim", "All", "Question", "Where is the meeting?", 0x1003)
    packet += message("Sysop", "Spam Sender", "Buy now",
                      "\x01INTL 2:5020/2 2:5020/1\rSorry for the noise.\r")
    packet += b"\0\0"
    with open(out, "wb") as f:
        f.write(packet)


if __name__ == "__main__":
    main()
