// End to end: chaffer-check over packets built here. Every case also proves
// that the run left the working directory exactly as it found it, down to
// the inode and change time of each file and of the directory itself, so
// that no temporary file can have come and gone unseen.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fail/fail.h"
#include "match/pattern.h"

#include "rules/rules.h"
#include "support/damaged_packets.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const std::string kCheck = CHAFFER_CHECK_BINARY;
const std::string kChaffer = CHAFFER_BINARY;

// Everything but the access time, which a reader may change.
using Stamp = std::tuple<ino_t, nlink_t, mode_t, off_t, long, long, long, long>;

// Maps each path below dir, and dir itself as ".", to its stamp and contents, so that comparing
// two maps shows a file added, removed, replaced or touched. Reading the files for it changes only
// their access times, which the stamp leaves out.
std::map<std::string, std::pair<Stamp, std::string>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<Stamp, std::string>> files;
  auto add = [&](const fs::path& path, const std::string& name) {
    struct stat st;
    // lstat stamps a symbolic link itself, not its target, so a link replaced by a copy of the
    // target would show.
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    Stamp stamp{st.st_ino,         st.st_nlink,        st.st_mode,        st.st_size,
                st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    // Only regular files are read. Opening a fifo that has no writer would block the test, and
    // directories and links are told apart by their stamps alone.
    files[name] = {stamp, S_ISREG(st.st_mode) ? read_file(path) : ""};
  };
  add(dir, ".");
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    add(entry.path(), entry.path().lexically_relative(dir).string());
  return files;
}

// The defaults describe a run that succeeds in silence, so a case names only what differs. Packet
// and rules are written to in.pkt and r.cfg whatever args says, which is why a case for a missing
// file just names another one.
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
  // Taken once the inputs are in place and before the run, so that any difference found later
  // comes from chaffer-check.
  auto before = snapshot(dir.path);
  RunResult r = run_binary(kCheck, c.args, dir.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
  if (c.status != 0) {
    // chaffer may write where chaffer-check must not, so it gets fresh copies in a directory of
    // its own. Its standard output is not compared, as it reports in another form.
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
  // TestMessage takes the recipient before the sender, the reverse of this function's parameters.
  // The AREA line opening the body is what makes the message echomail; without it chaffer-check
  // reports netmail.
  return {to, from, subject, "AREA:" + area + "\rSome text.\r", 2};
}

std::string line(int n, const std::string& where, const std::string& from, const std::string& to,
                 const std::string& subject, const std::string& verdict) {
  // Nothing is escaped here: a caller passes names, subject and verdict already in the form in
  // which chaffer-check prints them.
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
      line(8, "area Net.Chat", "Al \\\"Q\\\" \\\\", "\\\"Quoted\\\"\\\\",
           "tab\\x09here\\x7F\\x1B\xe4", "kill by rule 6 (line 8) \"t */\\\"Quoted\\\"\\\\\"") +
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
  // Complaints about a rule's text start with an empty line, those about a file that cannot be
  // opened do not. In the case with the leading blank, that blank itself is the bad first letter.
  // The last case has both a bad rule and a missing packet and must report only the rule, which
  // fixes the order of the two checks.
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
                .status = kStatusDamaged,
                .out = d.check_out,
                .err = d.failure});
}

// Every form, whichever one is got wrong: the manual's SYNOPSIS.
std::string forms_usage() {
  return "Usage: " + kCheck + " packet rules\n       " + kCheck + " --rules rules\n       " +
         kCheck + " --match matchfile\n       " + kCheck + " --stats rules packet ...\n       " +
         kCheck + " --state\n       " + kCheck + " --state --release origin\n       " + kCheck +
         " --help | --version\n";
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
      {{}, forms_usage()},
      {{"target.pkt"}, forms_usage()},
      {{"adir", "r.cfg"}, "adir: Is a directory\n"},
      {{"fifo", "r.cfg"}, "fifo: not a plain file\n"},
      {{"link.pkt", "r.cfg"}, "link.pkt: a symbolic link, not a plain file\n"},
      {{"--rules"}, forms_usage()},
      {{"--rules", "r.cfg", "target.pkt"}, forms_usage()},
      {{"--stats"}, forms_usage()},
      {{"--stats", "r.cfg"}, forms_usage()},
  };
  for (const Case& c : cases) {
    RunResult r = run_binary(kCheck, c.args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
}

// --rules, and --stats before it reads a packet, say of a rule file what
// chaffer says of it, word for word, and the rules are counted as chaffer
// numbers them: comment lines are no rules.
TEST(ChafferCheck, RuleFileAlone) {
  // full holds exactly kMaxRules rules and must pass. over adds one more, so its error names line
  // kMaxRules + 1, there being no comment lines to shift the count.
  std::string full, over;
  for (unsigned i = 1; i <= kMaxRules; ++i) full += "f */name" + std::to_string(i) + "\n";
  over = full + "f */one too many\n";
  // arg is the rule file named on the command line. r.cfg is written in every case, so the missing
  // file and the directory are reached by naming none.cfg or adir instead.
  struct Case {
    std::string name;
    std::string rules = "";
    std::string arg = "r.cfg";
    int status = 0;
    std::string out = "";
    std::string err = "";
  } cases[] = {
      {.name = "empty", .rules = "", .out = "0 rules\n"},
      {.name = "comments only", .rules = "; none\n;\n", .out = "0 rules\n"},
      {.name = "one", .rules = ";c\r\nf */a\r\n", .out = "1 rule\n"},
      {.name = "assorted", .rules = kRules, .out = "6 rules\n"},
      {.name = "the limit", .rules = full, .out = std::to_string(kMaxRules) + " rules\n"},
      {.name = "bad first letter",
       .rules = ";c\nf */a\n x\n",
       .status = 1,
       .err = "\nFirst letter must be in [ftsFTSNA] in line 3 of r.cfg\n"},
      {.name = "no slash",
       .rules = "f */a\nA ECHO\n",
       .status = 1,
       .err = "\nNo '/' in line 2 of r.cfg\n"},
      {.name = "over the limit",
       .rules = over,
       .status = 1,
       .err = "\nMore than " + std::to_string(kMaxRules) + " rules in line " +
              std::to_string(kMaxRules + 1) + " of r.cfg\n"},
      {.name = "no such file",
       .arg = "none.cfg",
       .status = 1,
       .err = "none.cfg: No such file or directory\n"},
      {.name = "a directory", .arg = "adir", .status = 1, .err = "adir: Is a directory\n"},
  };
  const std::string packet = build_packet({{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both programs must meet the same files, as their error texts are compared word for word.
    auto prepare = [&](const fs::path& dir) {
      write_file(dir / "in.pkt", packet);
      write_file(dir / "r.cfg", c.rules);
      fs::create_directory(dir / "adir");
    };
    TempDir dir;
    prepare(dir.path);
    auto before = snapshot(dir.path);
    RunResult r = run_binary(kCheck, {"--rules", c.arg}, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The --stats run falls between the two snapshots as well, so the one comparison below covers
    // both modes. Its output is checked only for rule files that fail; the in.pkt it is given is
    // sound, so the error can only be about the rules.
    RunResult stats = run_binary(kCheck, {"--stats", c.arg, "in.pkt"}, dir.path);
    EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
    if (c.status == 0) continue;
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.out, "");
    EXPECT_EQ(stats.err, c.err);
    TempDir other;
    prepare(other.path);
    // chaffer takes the packet first and the rule file second, and runs apart from the directory
    // whose snapshot was compared.
    RunResult chaffer = run_binary(kChaffer, {"in.pkt", c.arg}, other.path);
    EXPECT_EQ(chaffer.status, 1);
    EXPECT_EQ(chaffer.err, c.err) << "chaffer says otherwise";
  }
}

// Rule numbers of the killed lines of chaffer's report.
std::vector<std::size_t> kills_by_rule(const std::string& report) {
  // One entry comes back for each killed message, repeats included, so a caller can count them:
  // three messages killed by rule 2 give 2, 2, 2.
  static const std::regex by_rule(" by rule: ([0-9]+)");
  std::vector<std::size_t> rules;
  for (std::sregex_iterator m(report.begin(), report.end(), by_rule), end; m != end; ++m)
    rules.push_back(std::stoul((*m)[1]));
  return rules;
}

// What chaffer itself kills, rule by rule, running on a copy of each packet.
std::vector<long> chaffer_kills(const std::vector<std::string>& packets, const std::string& rules,
                                std::size_t rule_count) {
  // Starting with a zero for each rule keeps those that killed nothing in the result, so it can be
  // compared entry by entry with the column from stats_kills.
  std::vector<long> kills(rule_count, 0);
  for (const std::string& packet : packets) {
    // A new directory for each packet keeps one run's rewritten in.pkt out of the next.
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", rules);
    RunResult r = run_binary(kChaffer, {"in.pkt", "r.cfg"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // Rules are numbered from 1 and the vector from 0. at() throws on a number outside 1 to
    // rule_count, a reported 0 included, since 0 - 1 wraps round to a huge index.
    for (std::size_t rule : kills_by_rule(r.out)) ++kills.at(rule - 1);
  }
  return kills;
}

// The killed column of a --stats table, rule by rule, and its total.
std::vector<long> stats_kills(const std::string& table, long& total) {
  std::vector<long> kills;
  // The second column may be empty because the total row has no line number. The heading does not
  // match, as its columns hold words.
  static const std::regex row("([0-9]+|total)\t[0-9]*\t([0-9]+)\t[^\n]*\n");
  for (std::sregex_iterator m(table.begin(), table.end(), row), end; m != end; ++m) {
    // The total goes to the caller apart from the rules, and stays as the caller set it when the
    // table has no such row.
    if ((*m)[1] == "total")
      total = std::stol((*m)[2]);
    else
      kills.push_back(std::stol((*m)[2]));
  }
  return kills;
}

const std::string kStatsHeader = "rule\tline\tkilled\ttext\n";

// A day's packets: each rule's kills as chaffer makes them, a rule that kills
// nothing (and the N and A rules, which never kill) at 0, the rule lines as
// the file has them, a packet without messages, and a killed body of several
// chunks passed over.
TEST(ChafferCheck, StatsAgreeWithChaffer) {
  const std::string rules = kRules + "f */Nobody\r\n";
  const std::vector<std::string> packets = {
      build_packet({
          {},
          echo("TEST.ECHO", "Spam Sender ", "All", "Hi"),
          echo("TEST.ECHO", "Spam Sender", "All", "buy NOW"),
          echo("LOCAL.ANN", "Jim", "All", "Question"),
          echo("FIDO.SYSOP", "Spam Sender ", "All", "Buy now"),
      }),
      build_packet({
          echo("TEST.ECHO", "Spam Sender", "Sysop", "Buy now"),
          {"All", "Spam Sender ", "Long", echo_body("BIG", 100000), 2},
          {"All", "Spam Sender", "Buy now", "\x01INTL 2:5020/2 2:5020/1\rNetmail.\r", 2},
          echo("LOCAL.ANN", "Moderator", "All", "Buy now"),
          echo("Net.Chat", "Al", "\"Quoted\"\\", "Hi"),
          echo("TEST.ECHO", "Spam Sender ", "All", "Again"),
      }),
      packet_header(),
  };
  // Rule 2 kills one message in the first packet and two in the second. Rule 3 kills one in each,
  // the second being the Moderator's "Buy now", which rule 4 lets through. Rule 4 kills Jim's
  // message and rule 6 the one to "Quoted"\, so 3 + 2 + 1 + 1 makes 7. The texts stand unescaped
  // here, unlike in the line for each message.
  const std::string expected = kStatsHeader +
                               "1\t2\t0\tN */Sysop\n"
                               "2\t3\t3\tf */Spam Sender \n"
                               "3\t5\t2\ts */Buy now\n"
                               "4\t6\t1\tF LOCAL.ANN/Moderator\n"
                               "5\t7\t0\tA FIDO.SYSOP/\n"
                               "6\t8\t1\tt */\"Quoted\"\\\n"
                               "7\t9\t0\tf */Nobody\n"
                               "total\t\t7\t\n";
  TempDir dir;
  // The rule file comes first after --stats, and the packets follow in the order in which they are
  // appended below.
  std::vector<std::string> args = {"--stats", "r.cfg"};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::string name = "p" + std::to_string(i) + ".pkt";
    write_file(dir.path / name, packets[i]);
    args.push_back(name);
  }
  write_file(dir.path / "r.cfg", rules);
  auto before = snapshot(dir.path);
  RunResult r = run_binary(kCheck, args, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";

  // No real total is negative, so a table without a total row fails the last comparison instead of
  // passing on a leftover value.
  long total = -1;
  std::vector<long> counted = stats_kills(r.out, total);
  // The 7 is the number of rules in the file, comment lines left out; it has to grow with the
  // rules above.
  std::vector<long> chaffer = chaffer_kills(packets, rules, 7);
  EXPECT_EQ(counted, chaffer) << "chaffer kills otherwise";
  long chaffer_total = 0;
  for (long k : chaffer) chaffer_total += k;
  // The printed total is held against chaffer's own kills, not against the table's column, so a
  // wrong sum cannot confirm itself.
  EXPECT_EQ(total, chaffer_total);
}

// Each packet that cannot be read is named on the error stream with
// chaffer's reason, in the order given; none of its kills count, not even
// those made before its damage, since chaffer would leave such a packet as
// it is; the packets around it are counted all the same.
TEST(ChafferCheck, StatsGoOnPastPacketsThatCannotBeRead) {
  const TestMessage spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string good = build_packet({{}, spam, spam});
  const std::string rules = kDamagedPacketRules + "f */Nobody\n";
  auto table = [](int kills) {
    return kStatsHeader + "1\t1\t" + std::to_string(kills) + "\tf */Spammer\n" +
           "2\t2\t0\tf */Nobody\n" + "total\t\t" + std::to_string(kills) + "\t\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    std::string packet = "";  ///< written to bad.pkt
  };
  std::vector<Case> cases = {
      {.name = "no such file",
       .args = {"good.pkt", "gone.pkt", "good.pkt"},
       .err = "gone.pkt: No such file or directory\n"},
      {.name = "names that are no packet, one after the other",
       .args = {"adir", "good.pkt", "fifo", "link.pkt", "good.pkt"},
       .err =
           "adir: Is a directory\nfifo: not a plain file\nlink.pkt: a symbolic link, not a plain "
           "file\n"},
  };
  for (const DamagedPacket& d : damaged_packets()) {
    cases.push_back({.name = d.name,
                     .args = {"good.pkt", "bad.pkt", "good.pkt"},
                     .err = "bad.pkt" + d.failure.substr(d.failure.find(':')),
                     .packet = d.packet});
  }
  cases.push_back({.name = "two damaged packets",
                   .args = {"bad.pkt", "good.pkt", "bad2.pkt", "good.pkt"},
                   .err =
                       "bad.pkt: damaged message header at offset 58 (type 0x0001): Bad message\n"
                       "bad2.pkt: header-read: No data available\n",
                   .packet = packet_header() + packed_message({.type = 1})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "good.pkt", good);
    write_file(dir.path / "bad.pkt", c.packet);
    write_file(dir.path / "bad2.pkt", "");
    write_file(dir.path / "r.cfg", rules);
    fs::create_directory(dir.path / "adir");
    ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink("good.pkt", dir.path / "link.pkt");
    auto before = snapshot(dir.path);
    std::vector<std::string> args = {"--stats", "r.cfg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_binary(kCheck, args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, table(4));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(snapshot(dir.path) == before) << "the working directory changed";
  }
}

}  // namespace

namespace {

// With CHAFFER_MATCH, every mode reads the match file as chaffer does.
TEST(ChafferCheck, TheMatchFileInEveryMode) {
  TempDir dir;
  auto echo = [](const std::string& from, const std::string& origin) {
    return TestMessage{
        "All", from, "Hi",
        "AREA:NET.CHAT\r\x01MSGID: " + origin + " 1\rtext\r * Origin: x (" + origin + ")\r", 2};
  };
  write_file(dir.path / "in.pkt",
             build_packet({echo("Anna", "2:5020/1234"), echo("Spammer", "2:5020/1"),
                           echo("Bot", "2:5030/1"), echo("Anna", "2:5020/2")}));
  write_file(dir.path / "r.cfg", "f */Spammer\n");
  write_file(dir.path / "m.cfg",
             "audit from Bot\n"
             "# expired rules keep their numbers\n"
             "kill from Anna until 2001-09-09\n"
             "kill origin 2:5020/1234 reason \"spam node\"\n"
             "keep from Bot\n");
  const std::vector<std::string> env = {"CHAFFER_MATCH=m.cfg"};

  RunResult dry = run_binary(kCheck, {"in.pkt", "r.cfg"}, dir.path, env);
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out,
            "1 area NET.CHAT from \"Anna\" to \"All\" subj \"Hi\": kill by match rule 3 (line 4) "
            "\"kill origin 2:5020/1234 reason \\\"spam node\\\"\"\n"
            "2 area NET.CHAT from \"Spammer\" to \"All\" subj \"Hi\": kill by rule 1 (line 1) "
            "\"f */Spammer\"\n"
            "3 area NET.CHAT from \"Bot\" to \"All\" subj \"Hi\": keep by match rule 4 (line 5) "
            "\"keep from Bot\"; audit by match rule 1 (line 1) \"audit from Bot\"\n"
            "4 area NET.CHAT from \"Anna\" to \"All\" subj \"Hi\": keep\n"
            "4 messages: 2 kept, 2 killed\n");

  RunResult rules = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, env);
  EXPECT_EQ(rules.status, 0);
  EXPECT_EQ(rules.out,
            "1 rule, 4 match rules (1 expired)\n"
            "expired: match rule 2 (line 3) \"kill from Anna until 2001-09-09\"\n");
  RunResult without = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path);
  EXPECT_EQ(without.out, "1 rule\n");

  RunResult stats = run_binary(kCheck, {"--stats", "r.cfg", "in.pkt"}, dir.path, env);
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.out,
            "rule\tline\tkilled\ttext\n"
            "1\t1\t1\tf */Spammer\n"
            "m1\t1\t1\taudit from Bot\n"
            "m2\t3\t0\tkill from Anna until 2001-09-09\n"
            "m3\t4\t1\tkill origin 2:5020/1234 reason \"spam node\"\n"
            "m4\t5\t0\tkeep from Bot\n"
            "total\t\t2\t\n");

  // --match reads the same file alone, named on the command line: the lines
  // of --rules after the rule file's count, or what is wrong with it.
  RunResult alone = run_binary(kCheck, {"--match", "m.cfg"}, dir.path);
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.out,
            "4 match rules (1 expired)\n"
            "expired: match rule 2 (line 3) \"kill from Anna until 2001-09-09\"\n");
  EXPECT_EQ(alone.err, "");
  RunResult missing = run_binary(kCheck, {"--match", "none.cfg"}, dir.path);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "none.cfg: No such file or directory\n");

  write_file(dir.path / "bad.cfg", "kill origin 2:5020\n");
  RunResult bad = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, {"CHAFFER_MATCH=bad.cfg"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "\nbad address mask \"2:5020\" in line 1 of bad.cfg\n");
  RunResult bad_alone = run_binary(kCheck, {"--match", "bad.cfg"}, dir.path);
  EXPECT_EQ(bad_alone.status, 1);
  EXPECT_EQ(bad_alone.out, "");
  EXPECT_EQ(bad_alone.err, bad.err);
}

// --rules tries what every run will write as the user who runs it: a
// quarantine or a state file that it cannot write is exit 1 with the place
// and why, since every run after it would fail or count nothing.
TEST(ChafferCheck, RulesRefuseWhatARunCouldNotWrite) {
  TempDir dir;
  write_file(dir.path / "r.cfg", "f */Spammer\n");
  write_file(dir.path / "counts.cfg", "state counts/flood.state\nkill copies > 5 within 1h\n");
  write_file(dir.path / "file", "");
  fs::create_directory(dir.path / "q");
  fs::create_directory(dir.path / "counts");
  struct Case {
    std::string env;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"CHAFFER_QUARANTINE=q", 0, "1 rule\n", ""},
      {"CHAFFER_QUARANTINE=missing", 1, "",
       "CHAFFER_QUARANTINE=missing: No such file or directory\n"},
      {"CHAFFER_QUARANTINE=file", 1, "", "CHAFFER_QUARANTINE=file: Not a directory\n"},
      {"CHAFFER_MATCH=counts.cfg", 0, "1 rule, 1 match rule (0 expired)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    RunResult r = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, {c.env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The check makes nothing: the state file is the first run's to create.
  EXPECT_FALSE(fs::exists(dir.path / "counts/flood.state"));

  // Permissions hold back every user but root; Windows tells a directory
  // that may not be written only by the create in it, which a run does.
  if (geteuid() == 0 || is_windows_program(kCheck)) return;
  const std::string counts = "counts";
  const std::string tail = "; runs as this user would count nothing\n";
  fs::permissions(dir.path / "counts", fs::perms::owner_read | fs::perms::owner_exec);
  RunResult shut = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, {"CHAFFER_MATCH=counts.cfg"});
  EXPECT_EQ(shut.status, 1);
  EXPECT_EQ(shut.err, counts + " (the state file's directory): Permission denied" + tail);
  fs::permissions(dir.path / "counts", fs::perms::owner_all);
  write_file(dir.path / "counts/flood.state", "");
  fs::permissions(dir.path / "counts/flood.state", fs::perms::owner_read);
  RunResult kept = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, {"CHAFFER_MATCH=counts.cfg"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, counts + "/flood.state: Permission denied" + tail);
}

// --rules names what judges the body patterns: the library, where this
// build has one and it finds what it must on this processor, else PCRE2
// alone and why, since then a large packet takes many times as long. A
// match file without body patterns has no such line (above).
TEST(ChafferCheck, RulesNameWhatJudgesTheBodyPatterns) {
  TempDir dir;
  write_file(dir.path / "r.cfg", "f */Spammer\n");
  write_file(dir.path / "m.cfg", "kill body /casino/i\nkill from Bot\n");
  RunResult r = run_binary(kCheck, {"--rules", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg"});
  EXPECT_EQ(r.status, 0);
  const PatternSetLibrary library = pattern_set_library();
  std::string engine;
  std::string warned;
  switch (library.state) {
    case PatternSetLibrary::State::used:
      engine = library.name + " for all of them in one pass, then PCRE2";
      break;
    case PatternSetLibrary::State::refused:
      warned = library.reason + "; body patterns are searched one by one without it (with 100 " +
               "of them, a large packet takes some 50 times as long)\n";
      [[fallthrough]];
    case PatternSetLibrary::State::none:
    case PatternSetLibrary::State::missing:
      engine = "PCRE2 alone, one by one (" + library.reason + ")";
      break;
  }
  EXPECT_EQ(r.out, "1 rule, 2 match rules (0 expired)\nbody patterns: " + engine + "\n");
  EXPECT_EQ(r.err, warned);
#if defined(CHAFFER_HS_LINKED)
  EXPECT_TRUE(std::regex_match(engine, std::regex("Hyperscan 5\\.[0-9]+\\.[0-9]+ for all of them "
                                                  "in one pass, then PCRE2")))
      << engine;
#elif !defined(CHAFFER_HAVE_HS)
  EXPECT_EQ(engine, "PCRE2 alone, one by one (built without Hyperscan or Vectorscan)");
#endif
}

}  // namespace
