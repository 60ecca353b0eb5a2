// Packets of hundreds of megabytes: a run streams them in fixed memory, and a
// failed run still puts every byte of them back.
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "support/big_file.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = CHAFFER_BINARY;
constexpr long kFixedMemoryKib = 16 * 1024;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

const std::string kFF = "\xff";
const TestMessage kSpam{"All", "Spammer", "Buy", "", 2};
const TestMessage kPlain{"All", "Somebody", "Hi", "", 2};

std::string message_header() { return packed_message({}).substr(0, 34); }

// A message up to the start of its body text.
std::string without_body(const TestMessage& m) {
  std::string packed = packed_message(m);
  return packed.substr(0, packed.size() - 1 - m.body.size());
}

// The elapsed seconds of a long run are no constant.
std::string mask_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex(" in [0-9]+s$"), " in 0s");
}

struct BigCase {
  std::string name;
  BigFile packet;
  int status;
  std::string out, err;
  BigFile after;  // the packet path afterwards
};

void check_big_case(const BigCase& c, uint64_t room) {
  SCOPED_TRACE(c.name);
  fs::path base = big_file_base(room);
  if (base.empty()) GTEST_SKIP() << "no room for " << room / kMiB << " MiB";
  TempDir dir(base);
  c.packet.write(dir.path / "in.pkt");
  write_file(dir.path / "r.cfg", "f */Spammer\n");
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(mask_seconds(mask_time_stamps(r.out)), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_LT(r.peak_rss_kib, kFixedMemoryKib) << "KiB at the peak";
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
  EXPECT_TRUE(c.after.matches(dir.path / "in.pkt"));
  std::cout << c.name << ": peak " << r.peak_rss_kib << " KiB\n";
}

TEST(HostileBig, GigabyteOfFFWithNoNul) {
  const std::string eof = "in.pkt: unexpected eof: No data available\n";
  auto same = [](const BigFile& f) { return f; };
  BigFile all_ff = BigFile().add(kFF, kGiB);
  BigFile to_ff = BigFile().add(packet_header()).add(message_header()).add(kFF, kGiB);
  BigFile kept_body = BigFile().add(packet_header()).add(without_body(kPlain)).add(kFF, kGiB);
  BigFile killed_body = BigFile().add(packet_header()).add(without_body(kSpam));
  killed_body.add("AREA:SPAM\r").add(kFF, kGiB);
  BigCase cases[] = {
      // The bytes where a message type should be say 0xffff: damage.
      // No date is printed for a header that cannot have one.
      {"all 0xFF", all_ff, 2, "",
       "in.pkt: damaged message header at offset 58 (type 0xffff): Bad message\n", same(all_ff)},
      {"a To name of a gigabyte", to_ff, 2, processing(), "in.pkt: read-to: Message too long\n",
       same(to_ff)},
      // A body with no end streams through to the end of the file.
      {"a kept body of a gigabyte", kept_body, 2, processing(), eof, same(kept_body)},
      {"a killed body of a gigabyte", killed_body, 2,
       processing() + killed("SPAM", "Spammer", "All", "Buy", 1), eof, same(killed_body)},
  };
  // The kept body is written out again before the end of the file is met.
  for (const BigCase& c : cases) check_big_case(c, 2 * kGiB + 64 * kMiB);
}

TEST(HostileBig, BodyOfTwoHundredMegabytes) {
  const uint64_t body = 200 * kMiB;
  const std::string pattern = "The quick brown fox jumps over the lazy dog.\r\x01\xff\x80";
  const std::string small = packed_message({});
  BigFile kept = BigFile().add(packet_header());
  kept.add_message(kPlain, "AREA:BIG\r", pattern, body).add(small).add(std::string(2, '\0'));
  BigFile killed_first = BigFile().add(packet_header());
  killed_first.add_message(kSpam, "AREA:SPAM\r", pattern, body)
      .add(small)
      .add(std::string(2, '\0'));
  BigFile survivors = BigFile().add(packet_header()).add(small).add(std::string(2, '\0'));
  BigCase cases[] = {
      {"kept", kept, 0, processing() + summary(0, 2), "", kept},
      {"killed", killed_first, 0,
       processing() + killed("SPAM", "Spammer", "All", "Buy", 1) + summary(1, 2), "", survivors},
  };
  for (const BigCase& c : cases) check_big_case(c, 2 * body + 64 * kMiB);
}

}  // namespace
