// Which names of an inbound chaffer-inbound takes, and what an archive entry
// may be unpacked as: the entries' names are outside input.
#include "inbound/names.h"

#include <gtest/gtest.h>

namespace {

TEST(InboundNames, PacketsAndBundles) {
  struct Row {
    const char* name;
    bool packet, bundle;
  };
  const Row rows[] = {
      {"0000abcd.pkt", true, false},
      {"0000ABCD.PKT", true, false},
      {"x.Pkt", true, false},
      {".pkt", false, false},
      {".hidden.pkt", false, false},
      {"x.pkt.bak", false, false},
      {"x.pk", false, false},
      {"pkt", false, false},
      {"x.pkt ", false, false},
      {"0000abcd.su0", false, true},
      {"0000abcd.mo9", false, true},
      {"0000abcd.TUa", false, true},
      {"0000abcd.we_", false, true},
      {"0000abcd.TH1", false, true},
      {"x.fr0", false, true},
      {"x.Sa9", false, true},
      {".x.mo0", false, true ? false : false},
      {"x.mo", false, false},
      {"x.mo10", false, false},
      {"x.xx0", false, false},
      {"x.om0", false, false},
      {"mo0", false, false},
      {"x.su0.tmp", false, false},
      {"x.so0", false, false},
      {".mo0", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_packet_name(r.name), r.packet) << r.name;
    EXPECT_EQ(is_bundle_name(r.name), r.bundle) << r.name;
  }
}

TEST(InboundNames, WhatAnEntryMayBeUnpackedAs) {
  struct Row {
    std::string path;
    std::string name;  // "" when the entry must not be unpacked
  };
  const Row rows[] = {
      {"0000abcd.pkt", "0000abcd.pkt"},
      {"dir/0000abcd.PKT", "0000abcd.PKT"},
      {"dir\\sub\\x.pkt", "x.pkt"},
      {"./x.pkt", "x.pkt"},
      {"-x.pkt", "-x.pkt"},
      {"../x.pkt", ""},
      {"a/../x.pkt", ""},
      {"a\\..\\x.pkt", ""},
      {"/x.pkt", ""},
      {"\\x.pkt", ""},
      {"C:x.pkt", ""},
      {"C:\\x.pkt", ""},
      {"dir/", ""},
      {"", ""},
      {"readme.txt", ""},
      {"x.pkt/", ""},
      {".pkt", ""},
      {".x.pkt", ""},
      {"a b.pkt", ""},
      {"a\tb.pkt", ""},
      {"a\x7f.pkt", ""},
      {"\xe4.pkt", ""},
      {"a*.pkt", ""},
      {"a?.pkt", ""},
      {"a\".pkt", ""},
      {"a<b>.pkt", ""},
      {"a|b.pkt", ""},
      {"..pkt", ""},
      {"dir/" + std::string(60, 'a') + ".pkt", std::string(60, 'a') + ".pkt"},
      {std::string(61, 'a') + ".pkt", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(entry_packet_name(r.path), r.name) << r.path;
}

TEST(InboundNames, FreshNames) {
  struct Row {
    const char* name;
    bool taken;  // the name tried is taken, so the packet tries the next
    uint32_t number;
  };
  // One run: each row a name tried, in turn.
  const Row rows[] = {
      {"0000abcd.pkt", false, 0xabcd},  // its own number
      {"x.pkt", true, 7},               // from the clock at first
      {"x.pkt", false, 8},
      {"y.pkt", false, 9},  // on from the last, not from the clock again
      {"FFFFFFFF.PKT", true, 0xffffffffu},
      {"FFFFFFFF.PKT", false, 10},   // its own taken: on from the last
      {"0000000b.pkt", false, 0xb},  // its own, which the run would have given next
      {"0000abcg.pkt", false, 12},
      {"000abcd.pkt", false, 13},
      {"00000abcd.pkt", false, 14},
      {"0000abcd.mo0", false, 15},
  };
  FreshNames fresh;
  uint32_t attempt = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t n = fresh_number(fresh, r.name, attempt, 7);
    EXPECT_EQ(n, r.number);
    fresh_taken(fresh, n);
    attempt = r.taken ? attempt + 1 : 0;
  }
  // The own number's next one up when a run starts with it taken.
  FreshNames other;
  EXPECT_EQ(fresh_number(other, "0000abcd.pkt", 0, 7), 0xabcdu);
  fresh_taken(other, 0xabcd);
  EXPECT_EQ(fresh_number(other, "0000abcd.pkt", 1, 7), 0xabceu);
  // The clock's low 32 bits.
  FreshNames late;
  EXPECT_EQ(fresh_number(late, "x.pkt", 0, 0x1234567890LL), 0x34567890u);

  EXPECT_EQ(fresh_name(0xabcd), "0000abcd.pkt");
  EXPECT_EQ(fresh_name(0xffffffffu), "ffffffff.pkt");
  // The count wraps, as an unsigned 32-bit number does.
  EXPECT_EQ(fresh_name(static_cast<uint32_t>(0xffffffffu + 1u)), "00000000.pkt");
}

}  // namespace
