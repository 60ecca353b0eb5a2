#!/usr/bin/env python3
"""Write a synthetic type-2 mail packet, and a kill-rule file that fits it, for timing chaffer.

The bytes depend only on --seed and --size-mb. Messages are drawn one after another
from one random stream, so a small packet is the first part of a larger one made with
the same seed. The rule file does not depend on the seed at all.

While writing, the generator judges every message with its own model of chaffer's
verdict and prints on stderr what chaffer should report and leave behind: the number
of killed messages, and the size and SHA-1 of the rewritten packet. run.sh uses those
numbers to make sure that the program it times did the real work.
"""

import argparse
import hashlib
import json
import math
import random
import struct
import sys

MB = 1 << 20
FIXED_SEED = 0x5020  # pools and rules: identical for every packet seed

# ----------------------------------------------------------------------------------
# Who writes where.  The pools come from a fixed seed so that one rule file fits
# every packet, whatever --seed says.

FIRST = ["Alexander", "Andrey", "Boris", "Dmitry", "Eugene", "Igor", "Konstantin",
         "Maxim", "Michael", "Nikolay", "Oleg", "Pavel", "Roman", "Vadim", "Victor",
         "Vladimir", "Yuri", "Anton", "Ilya", "Kirill", "Leonid", "Valery", "Gennady",
         "Tatyana", "Elena", "Olga", "Natalia", "Irina", "John", "Peter", "Mark",
         "Frank", "Henk", "Jan", "Bjorn", "Lars", "Paul", "Kees", "Ivan", "Sergey"]
LAST = ["Ivanov", "Petrov", "Sidorov", "Smirnov", "Kuznetsov", "Popov", "Volkov",
        "Sokolov", "Lebedev", "Kozlov", "Novikov", "Morozov", "Pavlov", "Orlov",
        "Belov", "Zaitsev", "Frolov", "Egorov", "Titov", "Gusev", "Smith", "Jansen",
        "de Vries", "Miller", "Berg", "Olsen", "Hansen", "Nielsen", "Kowalski",
        "Schmidt", "Konstantinopolsky", "Vinogradov-Zadunaisky"]

SYSOP = "Sergey Ivanov"          # protected by the first rule
FIDONEWS_ROBOT = "FidoNews Robot"
R50_ADMIN_TO = "R50C"
STAT_SUBJECT = "Weekly statistics"

# Spammers on the kill list for every area.  Posters do not keep their case steady,
# which the case-blind comparison has to absorb.
LISTED_SPAMMERS = ["Money Maker", "Best Offer", "Cheap Modems Inc", "Vasya Reklama",
                   "Free Soft Dealer", "Marketing Dept", "Super Deal", "Lucky Winner"]
# Spammers listed for one area only, with the area they are listed for and the
# areas they really post to.  Areas compare without regard to case, so the rule
# for "Net.Chat" hits both NET.CHAT and the mixed-case Net.Chat.
AREA_SPAMMERS = [("Used Cars Dealer", "RU.FORSALE", ["RU.FORSALE", "RU.CAR", "SU.GENERAL"]),
                 ("Job Offers", "SU.GENERAL", ["SU.GENERAL", "RU.JOB", "RU.LINUX"]),
                 ("Boris Flooder", "Net.Chat", ["NET.CHAT", "Net.Chat", "MO.TALKS"])]
# Spammers nobody has listed yet: only their addressee or subject can give them away.
UNLISTED_SPAMMERS = ["Anonymous Advertiser", "Modem Shop", "Hot Deals 1996",
                     "Internet Provider", "Disk Seller"]
SPAM_TO = "Dear Friend"
SPAM_SUBJECTS = ["MAKE MONEY FAST", "make money fast", "Cheap modems!!!",
                 "Free BBS software", "HOT OFFER", "Best prices in town",
                 "Re: MAKE MONEY FAST", "Cheap Modems!!! Only today"]
KILLED_SUBJECTS = ["MAKE MONEY FAST", "Cheap modems!!!", "Free BBS software"]

CAPS_AREAS = ["SU.GENERAL", "RU.FIDONET.TODAY", "RU.LINUX", "RU.HUMOR",
              "SU.HARDW.PC.MODEM", "RU.GOLDED", "RU.COMPRESS", "SU.BBS", "RU.SPORT",
              "MO.TALKS", "FIDONEWS", "NET.CHAT", "NET.SYSOP", "SU.DOS", "RU.OS2",
              "RU.UNIX", "RU.MOVIES", "RU.MUSIC", "RU.CAR", "RU.MATH", "SU.POL", "RU.SF",
              "R50.SYSOP", "R50.ANNOUNCE", "R50.ADMIN", "RU.FTN.DEVELOP", "RU.FORSALE",
              "RU.JOB", "RU.STAT", "5020.SYSOP", "RU.SECURITY", "RU.HACKER",
              "RU.NETMAIL", "SU.FORMULA1", "RU.ANEKDOT", "RU.PASCAL"]
MIXED_AREAS = ["Net.Chat", "Local.Talk", "mo.Flea", "ru.linux.chainik", "Bbs.Ads",
               "z2.Elist", "Hobby.Photo", "FidoTest", "r50.Local", "Ru.Books",
               "su.Chainik", "Sysop.Lounge", "Pvt.Robots", "mo.Beer"]
AREAS = CAPS_AREAS + MIXED_AREAS

WORDS = ("the a to of and in is it that for you was with on as have but be they at "
         "this from or had by not what all were we when your can said there use an "
         "each which do how if will up other about out many then them these so some "
         "her would make like him into time has look two more write go see number no "
         "way could people my than first water been call who oil its now find long "
         "down day did get come made may part modem node point sysop echo netmail "
         "tosser packet mailer nodelist uplink downlink zone net hub boss binkley "
         "fido squish jam msgbase areafix filefix tic crash hold direct zmodem "
         "baud v.34 v.32bis usr courier zyxel bbs door ansi golded fastecho").split()
CYRILLIC = ("привет всем модем нода поинт сисоп линк эха письмо пакет почта "
            "тоссер мэйлер нодлист конференция модератор правила флейм оффтопик "
            "спасибо ответ вопрос проблема решение работает").split()
TOPICS = ["modem", "nodelist", "GoldED", "Squish base", "BinkleyTerm", "USR Courier",
          "ZyXEL", "tosser", "areafix", "point setup", "OS/2 Warp", "Linux", "DOS 6.22",
          "Windows 95", "FidoNews", "zone 2", "R50 nodelist", "crash mail", "freq",
          "ANSI art", "doors", "Pascal", "assembler", "Formula 1", "beer", "cars"]
SUBJECT_FORMS = ["%s problem", "Help with %s", "%s", "About %s", "%s again",
                 "Who knows %s?", "%s vs everything", "New %s", "%s settings",
                 "Cheap %s"]
PROGRAMS = ["GoldED 2.50+", "GoldED+/LNX 1.1.5", "timEd 1.10", "FastEcho 1.46",
            "Squish v1.11", "MsgEd 4.00", "Terminate 5.00", "BlueWave/DOS v2.30"]
# The tosser that packed an echomail message (its TID kludge) follows from the node,
# not from the random stream, so that the messages and verdicts stay those of packets
# made before the kludge was there.
TOSSERS = ["FastEcho 1.46", "Squish v1.11", "hpt 1.4.0-cur", "ParToss 1.10.073",
           "FMail-lnx 2.1.0.18", "CrashMail II/Linux 1.6"]


def make_pools():
    rng = random.Random(FIXED_SEED)
    people = set()
    while len(people) < 300:
        name = "%s %s" % (rng.choice(FIRST), rng.choice(LAST))
        people.add(name)
    people = sorted(people)
    people += ["VASYA PUPKIN", "vasya pupkin", "Вася Пупкин", "Moderator"]
    subjects = sorted(form % topic for form in SUBJECT_FORMS for topic in TOPICS)
    subjects.append("Правила конференции")
    subjects.append("Long subject line that goes on and on about a modem and a nodelist")
    return people, subjects


# ----------------------------------------------------------------------------------
# The rule file.  A kill file grows by accretion: most entries name spammers that
# have long gone quiet, so almost every message is compared against the whole table.

DEAD_ADJ = ["Cheap", "Free", "Hot", "Mega", "Turbo", "Crazy", "Golden", "Quick"]
DEAD_NOUN = ["Deals", "Warez", "Prizes", "Disks", "Games", "Loans", "Pills", "Flowers"]


def dead_names(n):
    rng = random.Random(FIXED_SEED + 1)
    names = []
    pairs = [(a, b) for a in DEAD_ADJ for b in DEAD_NOUN]
    rng.shuffle(pairs)
    for a, b in pairs[:n]:
        names.append("%s %s" % (a, b))
    return names


def rule_lines():
    dead = dead_names(63)
    dead_subj = ["WIN A FREE CAR", "Warez list", "Hot pictures", "Chain letter",
                 "Pyramid", "Earn $$$ at home", "BBS for sale", "Free nodelist CD"]
    caps_for_dead = [a for a in CAPS_AREAS if a not in ("5020.SYSOP", "R50.ANNOUNCE")]

    live = ["f */%s" % n for n in LISTED_SPAMMERS]
    live += ["f %s/%s" % (area, name) for name, area, _ in AREA_SPAMMERS]
    live += ["t */%s" % SPAM_TO]
    live += ["s */%s" % s for s in KILLED_SUBJECTS]
    live += ["F FIDONEWS/%s" % FIDONEWS_ROBOT,
             "T R50.ADMIN/%s" % R50_ADMIN_TO,
             "S RU.STAT/%s" % STAT_SUBJECT,
             "N RU.FTN.DEVELOP/Moderator"]

    filler = ["f */%s" % n for n in dead[:36]]
    filler += ["f %s/%s" % (caps_for_dead[i % len(caps_for_dead)], n)
               for i, n in enumerate(dead[36:52])]
    # Rules for areas with mixed-case tags, written as the tags are: they meet
    # their areas, but name nobody who still writes there.
    filler += ["f %s/%s" % (a, n) for a, n in zip(MIXED_AREAS[2:6], dead[52:56])]
    filler += ["t */%s" % n for n in dead[56:63]]
    filler += ["s */%s" % s for s in dead_subj]
    # Robot areas that this node no longer carries: they never meet a message.
    filler += ["F Ru.Books.Robot/Book Robot", "F su.Chainik.Bot/Teacher",
               "T Pvt.Robots.Old/Robot", "T mo.Beer.Bot/Brewer",
               "S Hobby.Photo.Week/Photo of the week", "S z2.Elist.Bot/Elist update"]
    # Bytes above 0x7F are not folded: this pattern never equals "Вася Пупкин".
    filler[5] = "f */вася пупкин"

    rng = random.Random(FIXED_SEED + 2)
    body = live + filler
    rng.shuffle(body)

    # Exemptions are looked for before any other rule, so where they stand does not
    # matter; two of them are spelled in small letters on purpose.
    head = ["N */%s" % SYSOP, "A 5020.SYSOP/", "A local.talk/"]
    body.insert(40, "A r50.announce/")
    rules = head + body
    assert len(rules) == 100, len(rules)
    return rules


def inert_rules(rules):
    """The same rules, made so that none can decide: the judging costs the same,
    the packet comes out whole. Kill-on-equal and protect rules keep their
    pattern's length and initial, which is what the verdict sorts rules by."""
    out = []
    for line in rules:
        letter, rest = line[0], line[2:]
        area, pattern = rest.split("/", 1)
        if letter in "ftsN" and pattern:
            pattern = pattern[:-1] + "~"
        elif letter in "FTS":
            area = "NO.SUCH.AREA"
        out.append("%s %s/%s" % (letter, area, pattern))
    return out


DEAD_TOPICS = ["Telix", "Maximus", "RemoteAccess", "CD-ROM", "Pentium 60", "Windows 3.11",
               "QEMM", "Stacker", "Fido CD", "Blue Wave", "Frontdoor", "T-Mail", "Opus",
               "Xenia", "386 board", "SIMM", "Sound Blaster", "Doom", "Turbo C", "Clipper"]
DEAD_PREFIXES = ["RU", "SU", "MO", "SPB", "R50", "N5020", "UA", "BY", "KZ", "FIDO", "Z2",
                 "XX", "OLD"]
DEAD_WORDS = ["TALK", "FLAME", "SALE", "WAREZ", "ADS", "CHAT", "MODEM", "GAMES", "JOKES",
              "LINUX", "DOS", "OS2", "CARS", "MUSIC", "BEER", "PHOTO", "SF", "JOB", "HAM",
              "RADIO", "BBS", "SYSOP", "LOCAL", "ROBOTS", "STAT", "TEST", "NEWS", "HELP"]


def texts_in_use():
    """Every From, To and Subject a message made here can carry, in capitals."""
    people, subjects = make_pools()
    names_in_use = set(people) | set(LISTED_SPAMMERS) | set(UNLISTED_SPAMMERS)
    names_in_use |= {name for name, _, _ in AREA_SPAMMERS}
    names_in_use |= {SYSOP, FIDONEWS_ROBOT, R50_ADMIN_TO, SPAM_TO, "All", "Moderator"}
    subjects_in_use = set(subjects) | {"Re: " + s for s in subjects}
    subjects_in_use |= set(SPAM_SUBJECTS) | {STAT_SUBJECT}
    return {t.upper() for t in names_in_use | subjects_in_use}


def many_rules(count):
    """A twit list of count rules, grown over the years, that kills nothing in
    any packet made here: the 100 inert rules, then entries for people and
    subjects long gone quiet, in every area, in the packet's areas (typed in
    either case) and in some of 3,000 areas this node no longer carries.
    The patterns have the lengths and initials of the names and subjects that
    messages do have, so that judging meets them as it would a real list."""
    rng = random.Random(FIXED_SEED + 4)
    taken = texts_in_use()

    def fresh(make):
        while True:
            text = make()
            if text.upper() not in taken:
                return text

    def name():
        if rng.random() < 0.5:
            return fresh(lambda: "%s %s" % (rng.choice(FIRST), rng.choice(LAST)))
        return fresh(lambda: "%s %s. %s" % (rng.choice(FIRST), chr(65 + rng.randrange(26)),
                                            rng.choice(LAST)))

    def subject():
        reply = "Re: " if rng.random() < 0.2 else ""
        return fresh(lambda: reply + rng.choice(SUBJECT_FORMS) % rng.choice(DEAD_TOPICS))

    live_upper = {a.upper() for a in AREAS}
    gone = set()
    while len(gone) < 3000:
        area = "%s.%s" % (rng.choice(DEAD_PREFIXES), rng.choice(DEAD_WORDS))
        if rng.random() < 0.7:
            area += ".%s" % rng.choice(DEAD_WORDS)
        if rng.random() < 0.3:
            area += str(rng.randrange(100))
        if area not in live_upper:
            gone.add(area)
    gone = sorted(gone)

    def live_area():
        area = rng.choice(AREAS)
        r = rng.random()
        return area.lower() if r < 0.2 else area.upper() if r < 0.4 else area

    def area_for_kill():
        r = rng.random()
        return "*" if r < 0.55 else live_area() if r < 0.8 else rng.choice(gone)

    rules = inert_rules(rule_lines())
    while len(rules) < count:
        r = rng.random()
        if r < 0.55:
            line = "f %s/%s" % (area_for_kill(), name())
        elif r < 0.65:
            line = "t %s/%s" % (area_for_kill(), name())
        elif r < 0.85:
            line = "s %s/%s" % (area_for_kill(), subject())
        elif r < 0.88:
            line = "N %s/%s" % (rng.choice(["*", live_area()]), name())
        elif r < 0.92:
            line = "A %s/" % rng.choice(gone)
        else:
            # Only these kill on a field that differs: in a live area they would
            # take nearly everything, so they stand for areas long gone.
            kind = rng.choice("FTS")
            line = "%s %s/%s" % (kind, rng.choice(gone), subject() if kind == "S" else name())
        rules.append(line)
    return rules


def rule_file_bytes(rules):
    lines = ["; chaffer kill rules for the benchmark packet",
             "; N before everything: mail to the sysop survives any later rule",
             "; f/t/s kill on equal From/To/Subject, F/T/S kill when it differs"]
    lines += rules[:3]
    lines += ["; accumulated kill list, oldest first"]
    lines += rules[3:]
    out = []
    for line in lines:
        raw = line.encode("cp866")
        assert len(raw) <= 77, line  # a longer line would be split in two
        out.append(raw + b"\r\n")
    return b"".join(out)


# ----------------------------------------------------------------------------------
# Match files (CHAFFER_MATCH).  Like the long rule file, they kill nothing in any
# packet made here, so that every echomail message is tried against every rule
# and the rewritten packet must come out whole.  What makes each rule miss:
#   - every message comes from, and has passed through, net 2:5020 at point 0:
#     address rules name other nets and zones, or points of 2:5020;
#   - names, subjects, TID and PID values are none that a message carries,
#     though many differ from one only in a version or an initial;
#   - regular expressions and wildcards need a word the packet's text never has.

OTHER_NETS = [n for n in range(400, 6100, 7) if n != 5020]
ROBOT_NAMES = ["SpamBlaster", "AutoPoster", "MassMailer", "EchoBomber", "FloodBot",
               "hpt", "FastEcho", "Squish", "ParToss", "FMail-lnx", "GoldED+/LNX", "timEd"]
# Words of spam that no text, kludge or Origin line of the packet holds, in any case.
SPAM_WORDS = ["casino", "viagra", "lottery", "jackpot", "bitcoin", "crypto", "forex",
              "payday", "rolex", "replica", "poker", "betting", "cialis", "pharmacy",
              "mortgage", "refinance", "webcam", "escort", "unsubscribe", "kasino"]
REGEX_FORMS = [r"/%s[0-9]{3}/i",
               r"/\b%s\b/i",
               r"/https?:\/\/(www\.)?%s[a-z0-9-]*\.(com|net|biz|info|ru)/i",
               r"/www\.%s-?[a-z]*\.(com|ru)\b/i",
               r"/\b(buy|cheap|free|best)\s+%s\b/i",
               r"/^%s:/",
               r"/%s\s*(club|online|24|777)/i",
               r"/\$\$\$\s*%s/",
               r"/\b%ss?\b.{0,40}\bnow\b/i",
               r"/[a-z0-9._-]+@%s\.(com|ru|net)/i"]
TEXT_IN_USE = (" ".join(WORDS) + " ".join(PROGRAMS) + " ".join(TOSSERS) + "BBS, Moscow "
               "AREA SEEN-BY PATH MSGID REPLY INTL PID TID CHRS CP866 Origin"
               + " ".join(AREAS)).lower()
assert not [w for w in SPAM_WORDS if w in TEXT_IN_USE]


def regex_rules(count, rng):
    """count distinct body regular expressions that match nothing here."""
    forms = [(f, w) for f in REGEX_FORMS for w in SPAM_WORDS]
    rng.shuffle(forms)
    out = []
    for i in range(count):
        form, word = forms[i % len(forms)]
        if i >= len(forms):
            word += str(i // len(forms))  # casino1, ...: still not in the packet
        if form.endswith("/i") and rng.random() < 0.3:
            word = word.upper()
        out.append("kill body " + form % word)
    return out


def match_rules(count, regexes=0, wildcards=0, expired=0, salt=0, fields=0):
    """Lines of a match file: count rules, of them regexes body regular expressions
    and wildcards wildcard rules, spread through address, name and kludge rules;
    expired of the others end in an "until" day long past.  fields more are wildcards
    and regular expressions on the subject, the From and a kludge's value, half of
    them subject and TID wildcards of the forms ~"*never 12*" and ~"NoSuchBot 12*"."""
    rng = random.Random(FIXED_SEED + 5 + salt)
    taken = texts_in_use() | {p.upper() for p in PROGRAMS + TOSSERS}
    used = set()

    def fresh(make):
        for _ in range(1000):
            text = make()
            if text.upper() not in taken and text.upper() not in used:
                used.add(text.upper())
                return text
        raise RuntimeError("match_rules: ran out of fresh values")

    def name():
        # One form drawn per try, so that a form whose names run out gives way to others.
        def make():
            r = rng.random()
            initial = "%s. " % chr(65 + rng.randrange(26))
            if r < 0.05:
                return "%s %s. %s" % (rng.choice(["Вася", "Петя", "Коля", "Миша"]),
                                      rng.choice("АБВГДЕЖЗИКЛМНОПРСТУФ"),
                                      rng.choice(["Спамов", "Рекламов", "Флудов"]))
            if r < 0.55:
                return "%s %s" % (rng.choice(FIRST), rng.choice(LAST))
            if r < 0.85:
                return "%s %s%s" % (rng.choice(FIRST), initial, rng.choice(LAST))
            return "%s %s%s%s" % (rng.choice(FIRST), initial, initial, rng.choice(LAST))
        return fresh(make)

    def subject():
        def make():
            text = rng.choice(SUBJECT_FORMS) % rng.choice(DEAD_TOPICS + TOPICS)
            return "%s %s" % (text, rng.choice(["!!!", "(%d)" % rng.randrange(1000),
                                                "%d%%" % rng.randrange(100), "$$$"]))
        return fresh(make)

    def robot():
        return fresh(lambda: "%s %d.%d%s" % (rng.choice(ROBOT_NAMES), rng.randrange(10),
                                             rng.randrange(100),
                                             rng.choice(["", "", "-cur", "/W32", "/LNX"])))

    def net():
        return rng.choice(OTHER_NETS)

    def node():
        return rng.randint(1, 9999)

    def address():
        r = rng.random()
        if r < 0.7:
            return "2:%d/%d" % (net(), node())
        if r < 0.85:
            return "2:5020/%d.%d" % (node(), rng.randint(1, 99))
        return "%d:%d/%d" % (rng.choice([1, 3, 4, 5]), rng.randint(1, 999), node())

    def condition():
        r = rng.random()
        if r < 0.27:
            return "origin " + address()
        if r < 0.32:
            return "origin 2:%d/*" % net()
        if r < 0.34:
            return "origin %d:*" % rng.choice([1, 3, 4, 5])
        if r < 0.42:
            return "msgid " + address()
        if r < 0.64:
            return 'from "%s"' % name()
        if r < 0.68:
            return 'to "%s"' % name()
        if r < 0.74:
            return 'subject "%s"' % subject()
        if r < 0.82:
            return 'kludge TID "%s"' % robot()
        if r < 0.86:
            return 'kludge PID "%s"' % robot()
        if r < 0.87:
            return 'kludge REPLYADDR "%s@example.com"' % name().split()[0].lower()
        if r < 0.93:
            return "path %d/%d" % (net(), node())
        return "seenby %d/*" % net()

    def other():
        r = rng.random()
        if r < 0.06:
            # Two conditions, the second one that would hold alone.
            first = rng.choice(["area %s" % rng.choice(AREAS), "not origin 2:%d/*" % net()])
            return "kill %s and %s" % (condition(), first)
        action = "keep" if r < 0.08 else "audit" if r < 0.09 else "kill"
        line = "%s %s" % (action, condition())
        r = rng.random()
        if r < 0.1:
            line += ' reason "%s"' % rng.choice(["spam", "robot", "flood", "ads node"])
        elif r < 0.15:
            line += " until 2099-12-31"
        return line

    def wildcard():
        word = rng.choice(SPAM_WORDS)
        field = rng.choice(["subject", "from", "body", "kludge TID"])
        return 'kill %s ~"*%s*"' % (field, word)

    def field_pattern():
        # A word or robot no message has, with a number after it: such rules share
        # most of their text, as a sysop's list of them does.
        word = rng.choice(SPAM_WORDS)
        n = rng.randrange(1000)
        r = rng.random()
        if r < 0.25:
            return 'kill subject ~"*%s %d*"' % (word, n)
        if r < 0.5:
            return 'kill kludge TID ~"%s %d*"' % (rng.choice(ROBOT_NAMES[:5]), n)
        if r < 0.6:
            return 'kill from ~"*%s*"' % fresh(
                lambda: "%s*%s%d" % (rng.choice(LAST), word, rng.randrange(100)))
        if r < 0.7:
            return 'kill kludge PID ~"*%s?%d*"' % (rng.choice(ROBOT_NAMES[:5]), n)
        if r < 0.8:
            return "kill subject /\\b%s\\s*%d\\b/i" % (word, n)
        if r < 0.9:
            return "kill from /^%s [A-Z]\\.? ?%s$/" % (rng.choice(FIRST), word.capitalize())
        return "kill subject /(cheap|free|best) %s (now|today) %d/i" % (word, n)

    special = (["r"] * regexes + ["w"] * wildcards + ["x"] * expired + ["f"] * fields
               + ["o"] * (count - regexes - wildcards - expired - fields))
    rng.shuffle(special)
    regex = iter(regex_rules(regexes, rng))
    lines = []
    for kind in special:
        if kind == "r":
            lines.append(next(regex))
        elif kind == "w":
            lines.append(wildcard())
        elif kind == "f":
            lines.append(field_pattern())
        elif kind == "x":
            lines.append("kill %s until %d-%02d-%02d" % (condition(), rng.randint(1997, 2010),
                                                         rng.randint(1, 12), rng.randint(1, 28)))
        else:
            lines.append(other())
    return lines


MATCH_FILES = {
    "rules": ("10,000 address, name and kludge rules, 6,000 of them wildcards and regular "
              "expressions on the subject, the From and the TID and PID kludges",
              dict(count=10000, salt=0, fields=6000)),
    "regex": ("100 body regular expressions, 1,000 other rules",
              dict(count=1100, regexes=100, salt=1)),
    "load": ("65,535 rules, the most a match file may hold",
             dict(count=65535, regexes=300, wildcards=100, expired=35, salt=2)),
}


def match_file_bytes(lines, what):
    head = ["# chaffer match rules for the benchmark packet: %s" % what,
            "# none of them holds for a message of the packet, which comes out whole",
            ""]
    return b"".join(line.encode("cp866") + b"\n" for line in head + lines)


# ----------------------------------------------------------------------------------
# Model of chaffer's rule reader and verdict, kept close to the program's own steps
# so that the expected kill count can be trusted.

KINDS = b"ftsFTSNA"
EXEMPT, PROTECT = 7, 6


def parse_rules(data):
    """Read rule-file bytes as chaffer does: DOS text in pieces of at most 78 bytes."""
    data = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    rules, pos, line_no = [], 0, 0
    while pos < len(data):
        line_no += 1
        lf = data.find(b"\n", pos)
        end = lf + 1 if 0 <= lf < pos + 78 else min(pos + 78, len(data))
        piece, pos = data[pos:end], end
        if piece.endswith(b"\n"):
            piece = piece[:-1]
        if piece[:1] == b";":
            continue
        kind = KINDS.find(piece[:1]) if piece else -1
        if kind < 0:
            raise ValueError("line %d: bad first letter" % line_no)
        slash = piece.find(b"/", 2)
        if slash < 0:
            raise ValueError("line %d: no '/'" % line_no)
        rules.append((piece[2:slash].upper(), piece[slash + 1:].upper(), kind))
    return rules


def area_tag(body):
    """The tag as chaffer's "AREA:%s" scan of the first line takes it."""
    first = body[:30001]
    for stop in (b"\x01", b"\r"):
        i = first.find(stop)
        if i >= 0:
            first = first[:i]
    if not first.startswith(b"AREA:"):
        return b""
    words = first[5:].split()  # split() knows the same six white-space bytes
    return words[0] if words else b""


class Judge:
    """Verdict per message; the rules that can apply to a tag are worked out once."""

    def __init__(self, rules):
        self.rules = rules
        self.by_tag = {}

    def _plan(self, tag):
        up = tag.upper()
        if any(kind == EXEMPT and area == up for area, _, kind in self.rules):
            return None
        return [(number, kind, pattern)
                for number, (area, pattern, kind) in enumerate(self.rules, 1)
                if kind != EXEMPT and (area == b"*" or area == up)]

    def rule_number(self, tag, from_name, to_name, subject):
        """0 for keep, else the number of the rule that kills."""
        if not tag:
            return 0
        plan = self.by_tag.get(tag, False)
        if plan is False:
            plan = self.by_tag[tag] = self._plan(tag)
        if plan is None:
            return 0
        fields = (from_name.upper(), to_name.upper(), subject.upper())
        for number, kind, pattern in plan:
            if kind < 3:
                if fields[kind] == pattern:
                    return number
            elif kind < 6:
                if fields[kind - 3] != pattern:
                    return number
            elif fields[1] == pattern:  # ProtectTo
                return 0
        return 0


# ----------------------------------------------------------------------------------
# The packet.

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
          "Nov", "Dec"]


def text_pool(rng, size):
    """CR-ended lines of chatter; bodies are cut from it at line boundaries."""
    words = [w.encode() for w in WORDS]
    cyr = [w.encode("cp866") for w in CYRILLIC]
    lines, total = [], 0
    while total < size:
        r = rng.random()
        if r < 0.06:
            line = b""
        else:
            vocab = cyr if r < 0.2 else words
            n = rng.randint(3, 13)
            line = b" ".join(rng.choice(vocab) for _ in range(n))
            if r > 0.85:
                line = b" %s> %s" % (rng.choice([b"VP", b"AI", b"SP", b"JD"]), line)
            line = line[:78]
        lines.append(line + b"\r")
        total += len(line) + 1
    return b"".join(lines)


def body_size(rng):
    r = rng.random()
    if r < 0.88:
        return rng.randint(500, 4096)
    if r < 0.985:
        return int(4096 * math.exp(rng.random() * math.log(30000 / 4096)))
    return int(30000 * math.exp(rng.random() * math.log(65536 / 30000)))


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.people, self.subjects = make_pools()
        self.pool = text_pool(self.rng, 1 << 20)
        rng = random.Random(FIXED_SEED + 3)
        weights = [1 / (rank + 1) ** 0.8 for rank in range(len(AREAS))]
        order = AREAS[:]
        rng.shuffle(order)
        self.area_order, self.area_weights = order, weights
        self.when = 0  # minutes since 1 Jan 1996

    def pick_area(self):
        return self.rng.choices(self.area_order, self.area_weights)[0]

    def person(self):
        return self.rng.choice(self.people)

    def subject(self):
        s = self.rng.choice(self.subjects)
        return "Re: " + s if self.rng.random() < 0.35 else s

    def text(self, need):
        """need bytes of whole lines (a little fewer), taken from the pool."""
        pool = self.pool
        if need <= 0:
            return b""
        start = self.rng.randrange(len(pool) - need - 100)
        start = pool.find(b"\r", start) + 1
        end = pool.rfind(b"\r", start, start + need) + 1
        return pool[start:end] if end > start else b""

    def date_text(self):
        self.when += self.rng.randint(0, 3)
        m = self.when
        day, month = (m // 1440) % 28 + 1, (m // 40320) % 12
        return b"%02d %s 96  %02d:%02d:%02d" % (day, MONTHS[month].encode(),
                                                (m // 60) % 24, m % 60,
                                                self.rng.randint(0, 59))

    def echo_message(self):
        rng = self.rng
        to, area = "All", None
        r = rng.random()
        if r < 0.232:
            frm = rng.choice(LISTED_SPAMMERS)
            if rng.random() < 0.2:
                frm = frm.upper() if rng.random() < 0.5 else frm.lower()
            subj = rng.choice(SPAM_SUBJECTS)
        elif r < 0.255:
            frm, _, posts_to = rng.choice(AREA_SPAMMERS)
            area = rng.choice(posts_to)
            subj = rng.choice(SPAM_SUBJECTS)
        elif r < 0.285:
            frm = rng.choice(UNLISTED_SPAMMERS)
            to = SPAM_TO if rng.random() < 0.5 else "All"
            subj = rng.choice(SPAM_SUBJECTS)
        else:
            frm, subj = self.person(), self.subject()
            r = rng.random()
            if r < 0.04:
                to = SYSOP
            elif r < 0.45:
                to = self.person()
        if area is None:
            area = self.pick_area()
        if area == "FIDONEWS" and rng.random() < 0.85:
            frm = FIDONEWS_ROBOT
        elif area == "R50.ADMIN" and rng.random() < 0.8:
            to = R50_ADMIN_TO
        elif area == "RU.STAT" and rng.random() < 0.8:
            subj = STAT_SUBJECT
        return area, frm, to, subj

    def message(self):
        """Bytes of one packed message, and its (from, to, subject, body) for the verdict."""
        rng = self.rng
        node = rng.randint(1, 9999)
        if rng.random() < 0.05:
            area, frm, to, subj = None, self.person(), self.person(), self.subject()
            if rng.random() < 0.1:
                frm = rng.choice(LISTED_SPAMMERS)  # netmail is never judged
        else:
            area, frm, to, subj = self.echo_message()
        frm_b, to_b, subj_b = (s.encode("cp866") for s in (frm, to, subj))
        head = [b"\x01MSGID: 2:5020/%d %08x\r" % (node, rng.getrandbits(32))]
        if area is None:
            head.insert(0, b"\x01INTL 2:5020/1 2:5020/%d\r" % node)
        elif rng.random() < 0.4:
            head.append(b"\x01REPLY: 2:5020/%d %08x\r" % (rng.randint(1, 9999),
                                                          rng.getrandbits(32)))
        program = rng.choice(PROGRAMS).encode()
        head.append(b"\x01PID: %s\r\x01CHRS: CP866 2\r" % program)
        if area is not None:
            head.append(b"\x01TID: %s\r" % TOSSERS[node % len(TOSSERS)].encode())
        tail = [b"--- %s\r" % program,
                b" * Origin: %s BBS, Moscow (2:5020/%d)\r" % (rng.choice(WORDS).encode(),
                                                             node)]
        if area is not None:
            head.insert(0, b"AREA:%s\r" % area.encode())
            tail.append(b"SEEN-BY: 5020/1 2 52 %d 100 128 400 1024\r" % node)
            tail.append(b"\x01PATH: 5020/%d 1\r" % node)
        frame = b"".join(head) + b"".join(tail)
        body = b"".join(head) + self.text(body_size(rng) - len(frame)) + b"".join(tail)
        header = struct.pack("<7H20s", 2, node, 1, 5020, 5020,
                             0x0101 if area is None else 0, 0, self.date_text())
        packed = b"".join((header, to_b, b"\0", frm_b, b"\0", subj_b, b"\0", body, b"\0"))
        return packed, (frm_b, to_b, subj_b, body)


def packet_header():
    # year 1996, month 4 (May: months count from 0), 5th, 09:07:03, type 2
    return struct.pack("<12HBB8sHH20s", 1, 2, 1996, 4, 5, 9, 7, 3, 0, 2, 5020, 5020,
                       0xFE, 0, b"SECRET", 2, 2, b"")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size-mb", type=float, default=16, help="packet size (default 16)")
    ap.add_argument("--out", help="packet file to write")
    ap.add_argument("--rules", help="also write the matching 100-rule file here")
    ap.add_argument("--seed", type=int, default=1996)
    ap.add_argument("--expect", help="write the expected result as JSON here")
    ap.add_argument("--inert-rules", help="also write the 100 rules made to kill nothing here")
    ap.add_argument("--many-rules", help="also write a long rule file that kills nothing here")
    ap.add_argument("--many-count", type=int, default=10000,
                    help="rules in the --many-rules file (default 10000)")
    ap.add_argument("--match-rules", help="also write a match file of 10,000 address, name "
                    "and kludge rules that kill nothing here")
    ap.add_argument("--match-regex", help="also write a match file of 100 body regular "
                    "expressions and 1,000 other rules that kill nothing here")
    ap.add_argument("--match-load", help="also write a match file of 65,535 rules, some of "
                    "them regular expressions, wildcards and expired, that kill nothing here")
    args = ap.parse_args()

    matches = [(args.match_rules, MATCH_FILES["rules"]), (args.match_regex, MATCH_FILES["regex"]),
               (args.match_load, MATCH_FILES["load"])]
    for path, (what, kw) in matches:
        if path:
            with open(path, "wb") as f:
                f.write(match_file_bytes(match_rules(**kw), what))
    rule_bytes = rule_file_bytes(rule_lines())
    if args.rules:
        with open(args.rules, "wb") as f:
            f.write(rule_bytes)
    if args.inert_rules:
        with open(args.inert_rules, "wb") as f:
            f.write(rule_file_bytes(inert_rules(rule_lines())))
    if args.many_rules:
        with open(args.many_rules, "wb") as f:
            f.write(rule_file_bytes(many_rules(args.many_count)))
    if not args.out:
        if not (args.rules or args.inert_rules or args.many_rules or any(p for p, _ in matches)):
            ap.error("nothing to do: give --out and/or --rules")
        return

    judge = Judge(parse_rules(rule_bytes))
    gen = Generator(args.seed)
    limit = int(args.size_mb * MB)
    kept_hash = hashlib.sha1()
    stats = {"messages": 0, "netmail": 0, "killed": 0, "over_chunk": 0}
    areas, by_rule = set(), {}
    with open(args.out, "wb", buffering=4 * MB) as out:
        head = packet_header()
        out.write(head)
        kept_hash.update(head)
        size = kept = len(head)
        while True:
            packed, (frm, to, subj, body) = gen.message()
            if size + len(packed) + 2 > limit:
                break
            out.write(packed)
            size += len(packed)
            stats["messages"] += 1
            stats["over_chunk"] += len(body) > 30001
            tag = area_tag(body)
            if tag:
                areas.add(tag)
            else:
                stats["netmail"] += 1
            number = judge.rule_number(tag, frm, to, subj)
            if number:
                stats["killed"] += 1
                by_rule[number] = by_rule.get(number, 0) + 1
            else:
                kept_hash.update(packed)
                kept += len(packed)
        out.write(b"\0\0")
        kept_hash.update(b"\0\0")
        size += 2
        kept += 2

    n = stats["messages"] or 1
    expect = dict(stats, bytes=size, out_bytes=kept, out_sha1=kept_hash.hexdigest(),
                  areas=len(areas), seed=args.seed)
    print("gen_packet: %s: %d bytes, %d messages in %d areas, %d netmail (%.1f%%), "
          "%d bodies over 30001 bytes" % (args.out, size, stats["messages"], len(areas),
                                          stats["netmail"], 100 * stats["netmail"] / n,
                                          stats["over_chunk"]), file=sys.stderr)
    print("gen_packet: expected kills %d of %d (%.1f%%), rewritten packet %d bytes, "
          "sha1 %s" % (stats["killed"], stats["messages"], 100 * stats["killed"] / n,
                       kept, expect["out_sha1"]), file=sys.stderr)
    top = sorted(by_rule.items(), key=lambda kv: -kv[1])[:6]
    print("gen_packet: top killing rules: " +
          ", ".join("#%d x%d" % kv for kv in top), file=sys.stderr)
    if args.expect:
        with open(args.expect, "w") as f:
            json.dump(expect, f)


if __name__ == "__main__":
    main()
