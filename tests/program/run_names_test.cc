// The names that chaffer, chaffer-release and chaffer-inbound give files, and
// chaffer-recover's reading of them: chaffer-recover acts on the names, so
// every name built must parse back to what built it, as its own kind only,
// and a name that merely looks like one must not parse at all.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/run_names.h"

namespace {

// Names the kinds of file name that the tables below sort by. Each table row carries a Kind, and
// build() and parse() switch on it to pick the run_names.h call to make, so one loop can put every
// kind through the same checks. The first test builds a name from its Parts, compares it with the
// spelled-out text, reads it back and then offers it to the other kinds. The second gives parse()
// names that are slightly wrong and expects a refusal. A new kind needs an enumerator, an entry in
// kKinds and a branch in each of the three switches.
enum class Kind {
  temp,
  output,
  quarantine_run,
  quarantine_final,
  release_new,
  held,
  ticket,
  fresh
};

// The round-trip test walks this list to offer each name to the other kinds. A kind left out here
// would still have its own rows checked, but no other row's name would be tried against it.
const Kind kKinds[] = {
    Kind::temp,        Kind::output, Kind::quarantine_run, Kind::quarantine_final,
    Kind::release_new, Kind::held,   Kind::ticket,         Kind::fresh};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::temp:
      return "temp";
    case Kind::output:
      return "output";
    case Kind::quarantine_run:
      return "quarantine_run";
    case Kind::quarantine_final:
      return "quarantine_final";
    case Kind::release_new:
      return "release_new";
    case Kind::held:
      return "held";
    case Kind::ticket:
      return "ticket";
    case Kind::fresh:
      return "fresh";
  }
  // Reached only by a value that is none of the enumerators; it gives the function a result on
  // that path too.
  return "?";
}

// What a name is made of: the packet's (or final) name, the temporary name,
// and a number (the attempt of a quarantine packet, or a fresh name's).
struct Parts {
  std::string head, temp;
  // Stays 0 unless a row or split_fresh_name() sets it, so a kind that reads no number back leaves
  // it at 0.
  uint32_t number = 0;
};

// One fixed time, so that the expected names can be written out in full. The month counts from 0:
// 11 here appears as 12 in 20261224T010203Z. The lambda sets the fields by name and leaves any
// others zero, while the result can still be const.
const os::LocalTime kTime = [] {
  os::LocalTime t{};
  t.year = 2026;
  t.month = 11;
  t.day = 24;
  t.hour = 1;
  t.minute = 2;
  t.second = 3;
  return t;
}();

// Each kind uses only some of the parts: the head for most, the temporary name for temp, output
// and quarantine_run, the number for quarantine_final and fresh. A temporary name is handed back
// as given, so for that kind the real check is parse().
std::string build(Kind kind, const Parts& p) {
  switch (kind) {
    case Kind::temp:
      return p.temp;
    case Kind::output:
      return output_name(p.head, p.temp);
    case Kind::quarantine_run:
      return quarantine_run_name(p.head, p.temp);
    case Kind::quarantine_final:
      // Attempt 1 adds nothing to the name and later ones put their number before the extension:
      // 0000abcd.pkt with 2 gives 0000abcd-2.pkt after the time. A head without the extension gets
      // it, so x-2 with 17 gives x-2-17.pkt.
      return quarantine_file_name(kTime, p.head.c_str(), static_cast<int>(p.number));
    case Kind::release_new:
      return release_new_name(p.head);
    case Kind::held:
      return held_name(p.head);
    case Kind::ticket:
      return ticket_name(p.head);
    case Kind::fresh:
      return fresh_name(p.number);
  }
  return "";
}

// The parts read back from name, false where it is no name of that kind. A
// quarantine packet's final name is only ever checked against its packet,
// packet; the held and the unfinished name of a release read alike.
bool parse(Kind kind, const std::string& name, const std::string& packet, Parts& p) {
  switch (kind) {
    case Kind::temp:
      // Stored before the name is judged, so p holds the rejected text when the result is false.
      // Callers may use p only after a true result.
      p.temp = name;
      return is_temp_name(name);
    case Kind::output:
      return split_output_name(name, p.head, p.temp);
    case Kind::quarantine_run:
      return split_quarantine_name(name, p.head, p.temp);
    case Kind::quarantine_final:
      // Copied from the argument, not read from the name, so comparing heads afterwards proves
      // nothing for this kind; the result of is_quarantine_name_of() is the whole check. The
      // attempt number is not read back either.
      p.head = packet;
      return is_quarantine_name_of(name, packet.c_str());
    case Kind::release_new:
    case Kind::held:
      return split_release_name(name, p.head);
    case Kind::ticket:
      return split_ticket_name(name, p.head);
    case Kind::fresh:
      return split_fresh_name(name, p.number);
  }
  return false;
}

TEST(RunNames, EveryNameBuiltParsesBackAsItsOwnKindOnly) {
  struct Row {
    Kind kind;
    Parts parts;
    const char* name;
  };
  // The row a.TAA.AAA.pkt with TZZ.ZZZ shows why the split has to work from the end: stopping at
  // the first text shaped like a temporary name would give the packet "a". The fresh rows cover
  // both ends of the 32-bit range and the padding to eight lower-case hex digits.
  const Row rows[] = {
      {Kind::temp, {"", "TAA.AAA", 0}, "TAA.AAA"},
      {Kind::temp, {"", "TZZ.ZZZ", 0}, "TZZ.ZZZ"},
      {Kind::output, {"0000abcd.pkt", "TAA.AAA", 0}, "0000abcd.pkt.TAA.AAA.chaffer"},
      {Kind::output, {"0000ABCD.PKT", "TQR.XYZ", 0}, "0000ABCD.PKT.TQR.XYZ.chaffer"},
      // Dots and a temporary name's shape inside the packet's name.
      {Kind::output, {"a.TAA.AAA.pkt", "TZZ.ZZZ", 0}, "a.TAA.AAA.pkt.TZZ.ZZZ.chaffer"},
      {Kind::quarantine_run,
       {"20261224T010203Z-0000abcd.pkt", "TAB.CDE", 0},
       "20261224T010203Z-0000abcd.pkt.TAB.CDE.quarantine"},
      {Kind::quarantine_run,
       {"20261224T010203Z-x-12.pkt", "TAA.AAA", 0},
       "20261224T010203Z-x-12.pkt.TAA.AAA.quarantine"},
      {Kind::quarantine_final, {"0000abcd.pkt", "", 1}, "20261224T010203Z-0000abcd.pkt"},
      {Kind::quarantine_final, {"0000abcd.pkt", "", 2}, "20261224T010203Z-0000abcd-2.pkt"},
      {Kind::quarantine_final, {"x-2", "", 17}, "20261224T010203Z-x-2-17.pkt"},
      {Kind::release_new, {"0000abcd.pkt", "", 0}, "0000abcd.pkt.release"},
      {Kind::release_new,
       {"20261224T010203Z-0000abcd.pkt", "", 0},
       "20261224T010203Z-0000abcd.pkt.release"},
      {Kind::held, {"20261224T010203Z-0000abcd.pkt", "", 0}, "20261224T010203Z-0000abcd.pkt.held"},
      {Kind::ticket, {"0000abcd.pkt", "", 0}, "0000abcd.pkt.released"},
      {Kind::fresh, {"", "", 0xabcd}, "0000abcd.pkt"},
      {Kind::fresh, {"", "", 0xffffffffu}, "ffffffff.pkt"},
      {Kind::fresh, {"", "", 0}, "00000000.pkt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kind_name(row.kind)) + " " + row.name);
    EXPECT_EQ(build(row.kind, row.parts), row.name);
    Parts back;
    // An ASSERT, since the comparisons below mean nothing for parts that were not read. The row's
    // head doubles as the packet that a quarantine packet's final name is checked against.
    ASSERT_TRUE(parse(row.kind, row.name, row.parts.head, back));
    EXPECT_EQ(back.head, row.parts.head);
    EXPECT_EQ(back.temp, row.parts.temp);
    // The quarantine_final rows carry 1, 2 and 17, but parse() returns no number for them, so
    // comparing it for every kind would fail there.
    if (row.kind == Kind::fresh) {
      EXPECT_EQ(back.number, row.parts.number);
    }
    // chaffer-recover would take one file for another's.
    for (Kind other : kKinds) {
      // Held and unfinished release names share one reader, so each is accepted as the other; the
      // exemption has to be given in both directions. A ticket gets none, though .released begins
      // with .release.
      const bool alike = other == row.kind ||
                         (row.kind == Kind::held && other == Kind::release_new) ||
                         (row.kind == Kind::release_new && other == Kind::held);
      Parts wrong;
      if (!alike) {
        EXPECT_FALSE(parse(other, row.name, row.parts.head, wrong)) << "also " << kind_name(other);
      }
    }
  }
  // The ticket while it is written is an unfinished file of a release, of
  // nothing else.
  Parts back;
  // The name here is 0000abcd.pkt.released.release. Accepted as a release name, it would pass the
  // ticket off as a packet being rewritten; accepted as a ticket, a half-written file would count
  // as a finished one.
  EXPECT_FALSE(split_release_name(release_new_name(ticket_name("0000abcd.pkt")), back.head));
  EXPECT_FALSE(split_ticket_name(release_new_name(ticket_name("0000abcd.pkt")), back.head));
}

TEST(RunNames, NearMissesAreNoNames) {
  struct Row {
    Kind kind;
    const char* name;
    const char* packet;  // for a quarantine packet's final name
  };
  // Most rows spoil a valid name in one place: the case of a letter, a length, a separator, a
  // missing packet name or text after the end. Among the quarantine rows, the attempt suffixes -0,
  // a bare hyphen and -2x must be refused, as must a stamp one digit short.
  const Row rows[] = {
      {Kind::temp, "taa.aaa", ""},
      {Kind::temp, "TAa.AAA", ""},
      {Kind::temp, "UAA.AAA", ""},
      {Kind::temp, "TAA-AAA", ""},
      {Kind::temp, "TAA.AA", ""},
      {Kind::temp, "TAA.AAAA", ""},
      {Kind::temp, "TA1.AAA", ""},
      {Kind::temp, "", ""},
      {Kind::output, "x.pkt.TAA.AAA.Chaffer", ""},
      {Kind::output, "x.pkt.Taa.aaa.chaffer", ""},
      {Kind::output, "x.pkt.TAA.AAA.chaffe", ""},
      {Kind::output, "x.pkt.TAA.AAA.chaffer.x", ""},
      {Kind::output, "x.pktTAA.AAA.chaffer", ""},
      {Kind::output, "x.pkt.TA.AAA.chaffer", ""},
      {Kind::output, ".TAA.AAA.chaffer", ""},
      {Kind::output, "TAA.AAA.chaffer", ""},
      {Kind::output, "x.pkt.TAA.AAA.quarantine", ""},
      {Kind::quarantine_run, "q.pkt.TAA.AAA.Quarantine", ""},
      {Kind::quarantine_run, "q.pkt.TAA.AaA.quarantine", ""},
      {Kind::quarantine_run, "q.pktTAA.AAA.quarantine", ""},
      {Kind::quarantine_run, ".TAA.AAA.quarantine", ""},
      {Kind::quarantine_run, "q.pkt.TAA.AAA.chaffer", ""},
      {Kind::quarantine_final, "20261224t010203Z-0000abcd.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203z-0000abcd.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "2026122T010203Z-0000abcd.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z0000abcd.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd.PKT", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abce.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd-0.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd-.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd-2x.pkt", "0000abcd.pkt"},
      {Kind::quarantine_final, "20261224T010203Z-0000abcd.pkt.TAA.AAA.quarantine", "0000abcd.pkt"},
      {Kind::held, "x.pkt.Held", ""},
      {Kind::held, "x.pkt.hold", ""},
      {Kind::held, ".pkt.held", ""},
      {Kind::held, "x.held", ""},
      {Kind::held, "x.pkt.held.x", ""},
      {Kind::release_new, "x.pkt.Release", ""},
      {Kind::release_new, ".pkt.release", ""},
      {Kind::release_new, "x.release", ""},
      {Kind::release_new, "x.pkt.released", ""},
      {Kind::release_new, "x.pkt.released.release", ""},
      {Kind::ticket, "x.pkt.Released", ""},
      {Kind::ticket, ".pkt.released", ""},
      {Kind::ticket, "x.released", ""},
      {Kind::ticket, "x.pkt.release", ""},
      {Kind::ticket, "x.pkt.released.release", ""},
      {Kind::fresh, "0000abcg.pkt", ""},
      {Kind::fresh, "000abcd.pkt", ""},
      {Kind::fresh, "00000abcd.pkt", ""},
      {Kind::fresh, "0000abcd.pkx", ""},
      {Kind::fresh, "0000abcd_pkt", ""},
      {Kind::fresh, "0000abcd.pkt.release", ""},
  };
  for (const Row& row : rows) {
    Parts p;
    EXPECT_FALSE(parse(row.kind, row.name, row.packet, p))
        << kind_name(row.kind) << " " << row.name;
  }
}

// A quarantine packet's final name of any packet, as chaffer-check and
// chaffer-release tell a quarantine packet by it: every name that
// quarantine_file_name builds, and nothing near it.
TEST(RunNames, AQuarantinePacketIsKnownByItsNameAlone) {
  for (const char* packet : {"0000abcd.pkt", "x", "x-2", "a.b.pkt"})
    for (int attempt : {1, 2, 17})
      EXPECT_TRUE(is_quarantine_file_name(quarantine_file_name(kTime, packet, attempt)))
          << packet << " " << attempt;
  for (const char* name :
       {"20261224T010203Z-.pkt", "20261224T010203Z-x.pkt.TAA.AAA.quarantine",
        "20261224T010203Z-x.PKT", "20261224T010203-x.pkt", "2026122xT010203Z-x.pkt", "x.pkt",
        "20261224T010203Z-x.pkt.held", "20261224T010203Z-x.pkt.released"})
    EXPECT_FALSE(is_quarantine_file_name(name)) << name;
}

}  // namespace
