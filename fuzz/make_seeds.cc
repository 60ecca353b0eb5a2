// Writes the seed corpus that is checked in under fuzz/corpus: small packets
// made by the tests' packet builder, rule files and match files, one case a
// file.
//   make_seeds DIR    (writes DIR/packet/*, DIR/rules/* and DIR/match/*)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the CR LF pairs and 0x1A bytes of the seeds exactly as built on every
// platform. Truncation lets a second run replace a seed instead of leaving the tail of a longer
// old one. A file that cannot be opened or written is reported on stderr, and the run goes on with
// the next seed.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  fs::path packets = fs::path(argv[1]) / "packet", rules = fs::path(argv[1]) / "rules";
  fs::path matches = fs::path(argv[1]) / "match";
  // Missing parent directories are made too, and existing ones are left as they are, so files
  // already in DIR whose names no seed uses stay there.
  fs::create_directories(packets);
  fs::create_directories(rules);
  fs::create_directories(matches);

  // The 255 byte values from 1 to 255. Zero is left out because it ends a text field in a packet,
  // so the body would stop there. The counter is an int, as an unsigned char would wrap before
  // reaching 256 and the loop would not end.
  std::string all_bytes;
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::string header = packet_header();
  const std::string one = packed_message({});
  // The cut seeds rely on the message layout: 34 fixed bytes, then the to, from, subject and body
  // texts, each ended by a zero byte. A cut at 20 stops inside the fixed part and one at 36 two
  // bytes past it. In to-too-long, 40 bytes without a zero overrun the 37 allowed for the to name.
  // In field-limits, texts of 37, 37 and 73 bytes are the longest that still fit.
  const struct {
    const char* name;
    std::string bytes;
  } packet_seeds[] = {
      {"header-only", header},
      {"empty-packet", header + std::string(2, '\0')},
      {"one-message", build_packet({{}})},
      {"netmail", build_packet({{"Sysop", "Somebody", "Netmail", "Hi there\r\n\x1a\xff", 2}})},
      {"kill-and-keep", build_packet({{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2},
                                      {},
                                      {"All", "Spammer", "Safe", "AREA:SAFE\rexempt\r", 2},
                                      {"Sysop", "Spammer", "Protected", "AREA:SPAM\r", 2},
                                      {"All", "Noisy", "Loud", "AREA:QUIET\r", 2},
                                      {"All", "Noisy", "Hush", "AREA:QUIET\r", 2},
                                      {"Nobody", "Bot", "Ping", "AREA: \tTAB.ECHO more\r", 2}})},
      {"field-limits", build_packet({{std::string(37, 'T'), std::string(37, 'F'),
                                      std::string(73, 'S'), "AREA:X\r\x01MSGID: 1\r", 2},
                                     {"", "", "", "", 2}})},
      {"every-byte", build_packet({{"To", "From", "Subj", "AREA:ANY\r" + all_bytes, 2}})},
      {"two-chunks", build_packet({{"To", "Spammer", "Subj", echo_body("BIG", 30001), 2},
                                   {"To", "From", "Subj", echo_body("BIG", 30002), 2}})},
      {"behind-the-end", build_packet({{}}) + "trailing bytes"},
      {"header-cut-short", header + one.substr(0, 20)},
      {"name-cut-short", header + one.substr(0, 36)},
      {"to-too-long", header + one.substr(0, 34) + std::string(40, 't')},
      {"damaged-type", header + packed_message({"a", "b", "c", "d", 1}) + std::string(2, '\0')},
  };
  // The seed's name is its file name, so names must differ within a table: a repeated one would
  // overwrite the earlier file.
  for (const auto& s : packet_seeds) put(packets / s.name, s.bytes);

  std::string hundred_and_one;
  // The bound is inclusive: 0 to 100 gives 101 rules, each with a different pattern.
  for (int i = 0; i <= 100; ++i) hundred_and_one += "f */name" + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string bytes;
  } rule_seeds[] = {
      {"one-rule", "f */Spammer\n"},
      {"every-kind",
       ";kinds\nf */a\nt ECHO/b\ns echo/c\nF */d\nT */e\nS */f\nN */Sysop\nA SAFE/\n"},
      {"dos-text",
       "f */a\r\n; comment\r\nA SAFE/\r\n\x1a"
       "f */after the end\n"},
      {"long-piece", "f " + std::string(70, 'A') + "/" + std::string(4, 'B') + "Cs */" +
                         std::string(18, 'x') + "\n"},
      {"nul-byte", std::string("fxAREA/B\0junk\nf\0*/x\n", 20)},
      {"eight-bit", "f\t\xe4r\xe9/\xfc\xdfz\nf//\nf /\n"},
      {"too-many", hundred_and_one},
      {"bad-letter", "x no slash\n"},
      {"no-slash", "f ECHO\n"},
      // Rules, then the bytes the messages to judge are made from.
      {"verdict",
       "A SAFE/\nN */Sysop\nf */Spam Sender\nt NET.CHAT/All Robots\nS NEWS/Daily news\n"
       "T LOCAL.QA/Helpdesk\nF */Moderator\n#MSG\n" +
           all_bytes},
      {"verdict-one-area", "f ECHO/a\nf ECHO/bb\ns ECHO/\nf */A\n#MSG\n" + std::string(64, '\x02')},
  };
  for (const auto& s : rule_seeds) put(rules / s.name, s.bytes);

  // The expired seed pairs a day long past with one far ahead, so one file holds both an expired
  // and a live rule. In long-line, the 10 bytes of "kill from " and 4086 letters make 4096 before
  // the line end.
  const struct {
    const char* name;
    std::string bytes;
  } match_seeds[] = {
      {"every-field",
       "# every field\nkill area R50.SYSOP\nkeep from \"John Doe\"\naudit to Sysop\n"
       "kill subject ~*spam*\nkill body /https?:\\/\\/x\\.example/i\nkill origin 2:5020/1\n"
       "kill msgid 1:2/3.4@fidonet\nkill path 5020/*\nkill seenby 2:*\n"
       "kill kludge TID ~\"Spam*\"\nkill size >64K\nkill lines <2\n"},
      {"every-test",
       "kill from x and not to \"a \\\"b\\\\\" and subject ~ \"?\xe4*\" and body /a#b/ "
       "reason \"why (#1)\" until 2026-12-31\r\n"
       "kill origin 2:*/* and size >1M and lines >0 reason robot until 2020-02-29\r\n"},
      {"expired", "kill from a until 2000-01-01\nkeep to b until 2999-12-31\n"},
      {"bad-regex", "kill body /a(/\n"},
      {"bad-mask", "kill origin 2:50x0/1\n"},
      {"bad-date", "kill from x until 2026-02-30\n"},
      {"unterminated", "kill from \"abc\nkill body /abc\n"},
      {"unknown", "frm x\nkill frm x\nkill from x or y\n"},
      {"long-line", "kill from " + std::string(4086, 'a') + "\r\n"},
  };
  for (const auto& s : match_seeds) put(matches / s.name, s.bytes);
  return 0;
}
