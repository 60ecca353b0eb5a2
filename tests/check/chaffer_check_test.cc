// End to end: chaffer-check over packets built here. Every case also proves
// that the run left the working directory exactly as it found it, down to
// the inode and change time of each file and of the directory itself, so
// that no temporary file can have come and gone unseen.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/damaged_packets.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const std::string kCheck = CHAFFER_CHECK_BINARY;
const std::string kChaffer = CHAFFER_BINARY;

// Everything but the access time, which a reader may change.
using Stamp = std::tuple<ino_t, nlink_t, mode_t, off_t, long, long, long, long>;

std::map<std::string, std::pair<Stamp, std::string>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<Stamp, std::string>> files;
  auto add = [&](const fs::path& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    Stamp stamp{st.st_ino, st.st_nlink, st.st_mode, st.st_size, st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    files[name] = {stamp, S_ISREG(st.st_mode) ? read_file(path) : ""};
  };
  add(dir, ".");
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    add(entry.path(), entry.path().lexically_relative(dir).string());
  return files;
}

struct CheckCase {
  std::string name;
  std::string packet = "";
  std::string rules = "";
  int status = 0;
  std::string out = "";
  std::string err = "";
  std::vector<std::string> args = {"in.pkt", "r.cfg"};
};

// Runs chaffer-check over the case and checks its output and that nothing
// changed; a failing case must fail with the message and status chaffer gives.
void check_case(const CheckCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  write_file(dir.path / "in.pkt", c.packet);
  write_file(dir.path / "r.cfg", c.rules);
  auto before = snapshot(dir.path);
  RunResult r = run_binary(kCheck, c.args, dir.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
  if (c.status != 0) {
    TempDir other;
    write_file(other.path / "in.pkt", c.packet);
    write_file(other.path / "r.cfg", c.rules);
    RunResult chaffer = run_binary(kChaffer, c.args, other.path);
    EXPECT_EQ(chaffer.status, c.status);
    EXPECT_EQ(chaffer.err, c.err) << "chaffer says otherwise";
  }
}

// Comments shift line numbers away from rule numbers; CRs must not show in
// the quoted rule; the blank after "Spam Sender" is part of that pattern.
const std::string kRules =
    "; test rules\r\n"
    "N */Sysop\r\n"
    "f */Spam Sender \r\n"
    ";\r\n"
    "s */Buy now\r\n"
    "F LOCAL.ANN/Moderator\r\n"
    "A FIDO.SYSOP/\r\n"
    "t */\"Quoted\"\\\r\n";

TestMessage echo(const std::string& area, const std::string& from, const std::string& to,
                 const std::string& subject) {
  return {to, from, subject, "AREA:" + area + "\rSome text.\r", 2};
}

std::string line(int n, const std::string& where, const std::string& from, const std::string& to,
                 const std::string& subject, const std::string& verdict) {
  return std::to_string(n) + " " + where + " from \"" + from + "\" to \"" + to + "\" subj \"" +
         subject + "\": " + verdict + "\n";
}

TEST(ChafferCheck, OneLinePerMessage) {
  std::vector<TestMessage> messages = {
      {},
      echo("TEST.ECHO", "Spam Sender ", "All", "Hi"),
      echo("TEST.ECHO", "Spam Sender", "All", "buy NOW"),
      echo("TEST.ECHO", "Spam Sender", "Sysop", "Buy now"),
      echo("LOCAL.ANN", "Jim", "All", "Question"),
      echo("FIDO.SYSOP", "Spam Sender ", "All", "Buy now"),
      {"All", "Spam Sender", "Buy now", "\x01INTL 2:5020/2 2:5020/1\rNetmail.\r", 2},
      echo("Net.Chat", "Al \"Q\" \\", "\"Quoted\"\\", "tab\there\x7f\x1b\xe4"),
      {"All", "Spam Sender ", "Long", echo_body("BIG", 100000), 2},
      {"All", "Kept", "Long", echo_body("BIG", 30001), 2},
      {},
  };
  std::string kill2 = "kill by rule 2 (line 3) \"f */Spam Sender \"";
  std::string out =
      line(1, "area TEST.ECHO", "John Doe", "All", "Hello", "keep") +
      line(2, "area TEST.ECHO", "Spam Sender ", "All", "Hi", kill2) +
      line(3, "area TEST.ECHO", "Spam Sender", "All", "buy NOW",
           "kill by rule 3 (line 5) \"s */Buy now\"") +
      line(4, "area TEST.ECHO", "Spam Sender", "Sysop", "Buy now", "keep") +
      line(5, "area LOCAL.ANN", "Jim", "All", "Question",
           "kill by rule 4 (line 6) \"F LOCAL.ANN/Moderator\"") +
      line(6, "area FIDO.SYSOP", "Spam Sender ", "All", "Buy now", "keep") +
      line(7, "netmail", "Spam Sender", "All", "Buy now", "keep") +
      line(8, "area Net.Chat", "Al \\\"Q\\\" \\\\", "\\\"Quoted\\\"\\\\", "tab\\x09here\\x7F\\x1B\xe4",
           "kill by rule 6 (line 8) \"t */\\\"Quoted\\\"\\\\\"") +
      line(9, "area BIG", "Spam Sender ", "All", "Long", kill2) +
      line(10, "area BIG", "Kept", "All", "Long", "keep") +
      line(11, "area TEST.ECHO", "John Doe", "All", "Hello", "keep") +
      "11 messages: 6 kept, 5 killed\n";
  check_case(
      {.name = "assorted messages", .packet = build_packet(messages), .rules = kRules, .out = out});
}

TEST(ChafferCheck, PacketsAndRuleFilesThatDoNotPass) {
  std::string header = packet_header();
  std::string first = line(1, "area TEST.ECHO", "John Doe", "All", "Hello", "keep");
  std::string too_many;
  for (int i = 0; i < 65536; ++i) too_many += "f */name" + std::to_string(i) + "\n";
  std::string one = build_packet({{}});
  std::vector<CheckCase> cases = {
      {.name = "header only", .packet = header, .out = "0 messages: 0 kept, 0 killed\n"},
      {.name = "one message, empty rule file",
       .packet = one,
       .out = first + "1 message: 1 kept, 0 killed\n"},
      {.name = "bytes behind the end",
       .packet = one + "junk",
       .rules = kRules,
       .out = first + "1 message: 1 kept, 0 killed\n"},
      {.name = "bad first letter",
       .packet = one,
       .rules = ";c\nf */a\n x\n",
       .status = 1,
       .err = "\nFirst letter must be in [ftsFTSNA] in line 3 of r.cfg\n"},
      {.name = "no slash",
       .packet = one,
       .rules = "f */a\nA ECHO\n",
       .status = 1,
       .err = "\nNo '/' in line 2 of r.cfg\n"},
      {.name = "more than 65535 rules",
       .packet = one,
       .rules = too_many,
       .status = 1,
       .err = "\nMore than 65535 rules in line 65536 of r.cfg\n"},
      {.name = "no such rule file",
       .packet = one,
       .status = 1,
       .err = "none.cfg: No such file or directory\n",
       .args = {"in.pkt", "none.cfg"}},
      {.name = "no such packet",
       .packet = one,
       .status = 1,
       .err = "gone.pkt: No such file or directory\n",
       .args = {"gone.pkt", "r.cfg"}},
      {.name = "the rule file is checked first",
       .packet = one,
       .rules = "x\n",
       .status = 1,
       .err = "\nFirst letter must be in [ftsFTSNA] in line 1 of r.cfg\n",
       .args = {"gone.pkt", "r.cfg"}},
  };
  for (const CheckCase& c : cases) check_case(c);
}

// A line for each message it got as far as judging, then the failure that
// chaffer and the packet code (tests/packet) meet in the same table.
TEST(ChafferCheck, DamagedPackets) {
  for (const DamagedPacket& d : damaged_packets())
    check_case({.name = d.name,
                .packet = d.packet,
                .rules = kDamagedPacketRules,
                .status = 1,
                .out = d.check_out,
                .err = d.failure});
}

TEST(ChafferCheck, UsageAndNamesThatAreNoPacket) {
  TempDir dir;
  fs::create_directory(dir.path / "adir");
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  write_file(dir.path / "target.pkt", build_packet({{}}));
  fs::create_symlink("target.pkt", dir.path / "link.pkt");
  write_file(dir.path / "r.cfg", "");
  auto before = snapshot(dir.path);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Usage: " + kCheck + " pktfile cfgfile\n"},
      {{"target.pkt"}, "Usage: " + kCheck + " pktfile cfgfile\n"},
      {{"adir", "r.cfg"}, "adir: Is a directory\n"},
      {{"fifo", "r.cfg"}, "fifo: Invalid argument\n"},
      {{"link.pkt", "r.cfg"}, "link.pkt: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_binary(kCheck, c.args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
}

}  // namespace
