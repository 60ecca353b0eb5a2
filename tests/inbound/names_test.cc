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
    const char* path;
    const char* name;  // "" when the entry must not be unpacked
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
  };
  for (const Row& r : rows) EXPECT_EQ(entry_packet_name(r.path), r.name) << r.path;
}

TEST(InboundNames, FreshNames) {
  EXPECT_EQ(first_fresh_number("0000abcd.pkt", 7), 0xabcdu);
  EXPECT_EQ(first_fresh_number("FFFFFFFF.PKT", 7), 0xffffffffu);
  EXPECT_EQ(first_fresh_number("0000abcg.pkt", 7), 7u);
  EXPECT_EQ(first_fresh_number("000abcd.pkt", 7), 7u);
  EXPECT_EQ(first_fresh_number("00000abcd.pkt", 7), 7u);
  EXPECT_EQ(first_fresh_number("0000abcd.mo0", 7), 7u);
  EXPECT_EQ(first_fresh_number("x.pkt", 0x1234567890LL), 0x34567890u);
  EXPECT_EQ(fresh_name(0xabcd), "0000abcd.pkt");
  EXPECT_EQ(fresh_name(0xffffffffu), "ffffffff.pkt");
  // The count wraps, as an unsigned 32-bit number does.
  EXPECT_EQ(fresh_name(static_cast<uint32_t>(0xffffffffu + 1u)), "00000000.pkt");
}

TEST(InboundNames, PrintableShowsEveryByte) {
  EXPECT_EQ(printable("a\tb\xe4/c.txt"), "a?b?/c.txt");
}

}  // namespace
