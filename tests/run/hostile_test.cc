// Hostile input to the real binary: rule files no editor would make, names
// and tags of every byte value, and paths a shell script would trip over.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = CHAFFER_BINARY;
// Under AddressSanitizer (its shadow memory, the fake stacks of
// detect_stack_use_after_return) the same run takes about 16 MiB more or
// less by itself: there the bound only catches memory that grows with the
// rule file, and the other builds hold chaffer's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFixedMemoryKib = 24 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kFixedMemoryKib = 24 * 1024;
#else
constexpr long kFixedMemoryKib = 16 * 1024;
#endif
#else
constexpr long kFixedMemoryKib = 16 * 1024;
#endif

// Writes count copies of piece and then tail, without holding the file in
// memory: the test's own resident set counts in the child's.
void write_repeated(const fs::path& path, const std::string& piece, std::size_t count,
                    const std::string& tail) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i)
    f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  ASSERT_TRUE(f.good()) << path;
}

TEST(Hostile, RuleFileOfOneTenMegabyteLine) {
  const std::size_t pieces = 10 * 1024 * 1024 / 78;
  const std::string comment = ";" + std::string(77, 'c');
  const std::string rule = "f */" + std::string(74, 'x');
  std::string packet = build_packet({{}, {"All", "Spammer", "Buy", "AREA:SPAM\rnow", 2}});
  std::string kept = build_packet({{}});
  struct Case {
    std::string name, piece, tail;
    int status;
    std::string out, err;
  } cases[] = {
      // Every 78 characters are a line of their own; a comment stays one.
      {"comment pieces, then a rule", comment, ";end\nf */Spammer\n", 0,
       processing() + killed("SPAM", "Spammer", "All", "Buy", 1) + summary(1, 2), ""},
      // A line that is a whole number of pieces long leaves its line feed
      // alone, as an empty line.
      {"comment pieces, then the line feed alone", comment, "\n", 1, "",
       "\nLine " + std::to_string(pieces + 1) + " of r.cfg is empty: a blank line needs its ';'\n"},
      {"rule pieces", rule, "\n", 1, "", "\nMore than 65535 rules in line 65536 of r.cfg\n"},
      {"a rule, then text", "f */" + std::string(74, 'a') + std::string(78, 'b'), "\n", 1, "",
       "\nFirst letter must be in [ftsFTSNA] in line 2 of r.cfg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_repeated(dir.path / "r.cfg", c.piece, pieces / (c.piece.size() / 78), c.tail);
    ASSERT_GT(fs::file_size(dir.path / "r.cfg"), 10u * 1000 * 1000);
    RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(mask_time_stamps(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(r.peak_rss_kib, kFixedMemoryKib);
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), c.status == 0 ? kept : packet));
  }
}

TEST(Hostile, NulBytesInTheRuleFile) {
  std::string packet = build_packet({{"All", "Spam", "Buy", "AREA:SPAM\rnow", 2},
                                     {"All", "Spammer", "Buy", "AREA:SPAM\rnow", 2}});
  std::string first_kept = build_packet({{"All", "Spam", "Buy", "AREA:SPAM\rnow", 2}});
  auto bytes = [](const char* text, std::size_t n) { return std::string(text, n); };
  std::vector<E2ECase> cases = {
      // A NUL ends the text of its line: the rule is for "SPAM" alone.
      {.name = "inside a pattern",
       .packet = packet,
       .rules = bytes("f */spam\0mer\n", 13),
       .out = processing() + killed("SPAM", "Spam", "All", "Buy", 1) + summary(1, 2),
       .packet_after = build_packet({{"All", "Spammer", "Buy", "AREA:SPAM\rnow", 2}})},
      {.name = "before the slash",
       .packet = packet,
       .rules = bytes("f *\0/Spammer\n", 13),
       .status = 1,
       .err = "\nNo '/' in line 1 of r.cfg\n",
       .packet_after = packet},
      {.name = "opening a line",
       .packet = packet,
       .rules = bytes(";ok\n\0f */Spammer\n", 17),
       .status = 1,
       .err = "\nFirst letter must be in [ftsFTSNA] in line 2 of r.cfg\n",
       .packet_after = packet},
      {.name = "a line of NULs",
       .packet = packet,
       .rules = ";ok\n" + std::string(200, '\0') + "\n",
       .status = 1,
       .err = "\nFirst letter must be in [ftsFTSNA] in line 2 of r.cfg\n",
       .packet_after = packet},
      // Behind a comment's NUL nothing of the line counts, a slash neither.
      {.name = "inside a comment",
       .packet = packet,
       .rules = bytes(";\0f */Spammer\nf */Spammer\n", 26),
       .out = processing() + killed("SPAM", "Spammer", "All", "Buy", 1) + summary(1, 2),
       .packet_after = first_kept},
  };
  for (const E2ECase& c : cases) check_case(c, kBinary);
}

// Message b (1 to 255) carries the byte b in every field and in its area tag;
// names at their full length of 37.
TestMessage every_byte_message(int b) {
  std::string c(1, static_cast<char>(b));
  TestMessage m;
  m.to = std::string(36, 'T') + c;
  m.from = "F" + c;
  m.subject = c + std::string(72, 'S');
  m.body = "AREA:T" + c + "G\r" + c + "\r";
  return m;
}

// The tag as the first body line gives it: white space ends it, and 0x01 or
// CR end the line.
std::string every_byte_tag(int b) {
  bool ends = b == ' ' || (b >= '\t' && b <= '\r') || b == 0x01;
  return ends ? "T" : std::string{'T', static_cast<char>(b), 'G'};
}

TEST(Hostile, NamesAndTagsOfEveryByteValue) {
  std::vector<TestMessage> messages;
  for (int b = 1; b < 256; ++b) messages.push_back(every_byte_message(b));
  std::string packet = build_packet(messages);
  auto killed_line = [](int b, int rule) {
    TestMessage m = every_byte_message(b);
    return killed(every_byte_tag(b), m.from, m.to, m.subject, rule);
  };
  std::string all_killed = processing();
  for (int b = 1; b < 256; ++b) all_killed += killed_line(b, 1);
  // Only a to z fold; 0xE4 is no 0xC4, and a rule's area is matched exactly.
  std::vector<TestMessage> survivors;
  for (int b = 1; b < 256; ++b)
    if (b != 'a' && b != 'A' && b != 0xe4 && b != 0xff) survivors.push_back(every_byte_message(b));
  std::string some_killed = processing();
  for (int b = 1; b < 256; ++b) {
    if (b == 'A' || b == 'a') some_killed += killed_line(b, 1);
    if (b == 0xe4) some_killed += killed_line(b, 2);
    if (b == 0xff) some_killed += killed_line(b, 3);
  }
  std::vector<E2ECase> cases = {
      {.name = "no rules: every byte passes",
       .packet = packet,
       .out = processing() + summary(0, 255),
       .packet_after = packet},
      {.name = "every message killed, every byte reported as it is",
       .packet = packet,
       .rules = "T */nobody\n",
       .out = all_killed + summary(255, 255),
       .packet_after = build_packet({})},
      {.name = "patterns and areas of eight-bit bytes",
       .packet = packet,
       .rules = "f */Fa\nf */F\xe4\nf T\xffG/F\xff\nf T\xc4G/F\xe4\n",
       .out = some_killed + summary(4, 255),
       .packet_after = build_packet(survivors)},
  };
  for (const E2ECase& c : cases) check_case(c, kBinary);
}

TEST(Hostile, PathsWithBlanksEightBitBytesAndALeadingDash) {
  std::string packet = build_packet({{}, {"All", "Spammer", "Buy", "AREA:SPAM\rnow", 2}});
  std::string kept = build_packet({{}});
  struct Case {
    std::string packet_path, rules_path;
  } cases[] = {
      {"-in.pkt", "-r.cfg"},
      {"-- my packet \xe4\xff.pkt", "-f r\xe9gles .cfg"},
      {"-d ir \xfc/ -x\t.pkt", "- \xb0/-r \x01.cfg"},
      {"--help", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_path);
    // A control byte in a name must not break the report's lines.
    std::string shown = c.packet_path;
    if (std::size_t tab = shown.find('\t'); tab != std::string::npos)
      shown.replace(tab, 1, "\\x09");
    TempDir dir;
    fs::create_directories((dir.path / c.packet_path).parent_path());
    fs::create_directories((dir.path / c.rules_path).parent_path());
    write_file(dir.path / c.packet_path, packet);
    write_file(dir.path / c.rules_path, "f */Spammer\n");
    std::set<std::string> files = list_files(dir.path);
    RunResult r = run_binary(kBinary, {c.packet_path, c.rules_path}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mask_time_stamps(r.out), processing("03.04.1996 09:05:00", shown) +
                                           killed("SPAM", "Spammer", "All", "Buy", 1) +
                                           summary(1, 2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_files(dir.path), files);
    EXPECT_TRUE(same_bytes(read_file(dir.path / c.packet_path), kept));

    // Failures name such paths as given, but for the control bytes.
    RunResult gone = run_binary(kBinary, {c.packet_path + "x", c.rules_path}, dir.path);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, shown + "x: No such file or directory\n");
    RunResult no_rules = run_binary(kBinary, {c.packet_path, c.rules_path + "x"}, dir.path);
    EXPECT_EQ(no_rules.status, 1);
    EXPECT_EQ(no_rules.err, c.rules_path + "x: No such file or directory\n");
    EXPECT_EQ(list_files(dir.path), files);
  }
}

}  // namespace
