// End to end: chaffer-release over quarantine packets built here. The chosen
// messages go, byte for byte and with the quarantine packet's header, into a
// new packet in the inbound, with its ticket beside the quarantine packet,
// and the quarantine packet keeps the rest or goes; any failure leaves the
// quarantine packet as it was and nothing in the inbound, and prints no
// report.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bytes.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const std::string kRelease = CHAFFER_RELEASE_BINARY;
const std::string kFaulty = CHAFFER_RELEASE_FAULTS_BINARY;
const std::string kCheck = CHAFFER_CHECK_BINARY;

// A date of its own, so that the header that comes out is seen to be this one.
const TestDate kDate = {2026, 11, 24, 1, 2, 3};

// Bodies across the 256 KiB read blocks, and one of exactly one chunk.
std::vector<TestMessage> quarantined() {
  return {
      {"All", "Spammer", "One", "AREA:SPAM\rone", 2},
      {"All", "Spammer", "Two", echo_body("SPAM", 300000), 2},
      {"Sysop", "Pest", "Three", "AREA:NET.CHAT\rthree", 2},
      {"All", "Spammer", "Four", echo_body("SPAM", 30001), 2},
      {"All", "Pest", "Five", echo_body("NET.CHAT", 600000), 2},
  };
}

// The messages numbered (from 1) as in numbers, or all the others.
std::vector<TestMessage> pick(const std::set<int>& numbers, bool chosen) {
  std::vector<TestMessage> all = quarantined(), picked;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (numbers.count(static_cast<int>(i) + 1) == chosen) picked.push_back(all[i]);
  return picked;
}

// The released packet's name in the inbound, as "<P>".
std::string mask_packet(const std::string& text) {
  static const std::regex name(R"([0-9a-f]{8}\.pkt)");
  return std::regex_replace(text, name, "<P>.pkt");
}

std::string the_packet_in(const fs::path& inbound) {
  static const std::regex name(R"([0-9a-f]{8}\.pkt)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(inbound))
    names.push_back(entry.path().filename());
  return names.size() == 1 && std::regex_match(names[0], name) ? names[0] : "";
}

struct ReleaseDir {
  TempDir dir;
  std::string packet = build_packet(quarantined(), kDate);
  ReleaseDir() {
    write_file(dir.path / "q", packet);
    fs::create_directory(dir.path / "in");
  }
  RunResult run(const std::vector<std::string>& numbers, const std::string& binary = kRelease,
                const std::vector<std::string>& env = {}, const char* stdout_to = nullptr) {
    std::vector<std::string> args = {"q", "in"};
    args.insert(args.end(), numbers.begin(), numbers.end());
    return run_binary(binary, args, dir.path, env, stdout_to);
  }
  /// The quarantine packet as it was and nothing in the inbound.
  void expect_as_it_was() {
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in/", "q"}));
    EXPECT_TRUE(same_bytes(read_file(dir.path / "q"), packet));
  }
};

TEST(Release, SomeAndAll) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::set<int> chosen;
    std::string out;
  } cases[] = {
      {"one",
       {"2"},
       {2},
       "q: 1 of 5 messages (2 area SPAM from \"Spammer\" subj \"Two\") released to in/<P>.pkt, 4 "
       "left\n"},
      {"some, out of order, one twice",
       {"5", "1", "05"},
       {1, 5},
       "q: 2 of 5 messages (1 area SPAM from \"Spammer\" subj \"One\"; 5 area NET.CHAT from "
       "\"Pest\" subj \"Five\") released to in/<P>.pkt, 3 left\n"},
      {"all by number",
       {"1", "2", "3", "4", "5"},
       {1, 2, 3, 4, 5},
       "q: 5 of 5 messages (1 area SPAM from \"Spammer\" subj \"One\"; 2 area SPAM from "
       "\"Spammer\" subj \"Two\"; 3 area NET.CHAT from \"Pest\" subj \"Three\"; 4 area SPAM from "
       "\"Spammer\" subj \"Four\"; 5 area NET.CHAT from \"Pest\" subj \"Five\") released to "
       "in/<P>.pkt, none left: deleted\n"},
      {"all, none given",
       {},
       {1, 2, 3, 4, 5},
       "q: 5 of 5 messages (1 area SPAM from \"Spammer\" subj \"One\"; 2 area SPAM from "
       "\"Spammer\" subj \"Two\"; 3 area NET.CHAT from \"Pest\" subj \"Three\"; 4 area SPAM from "
       "\"Spammer\" subj \"Four\"; 5 area NET.CHAT from \"Pest\" subj \"Five\") released to "
       "in/<P>.pkt, none left: deleted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseDir s;
    RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_packet(r.out), c.out);
    std::string name = the_packet_in(s.dir.path / "in");
    ASSERT_NE(name, "");
    EXPECT_NE(r.out.find("in/" + name), std::string::npos);
    const std::string released = build_packet(pick(c.chosen, true), kDate);
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / "in" / name), released));
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / (name + ".released")), released));
    std::vector<TestMessage> rest = pick(c.chosen, false);
    std::set<std::string> files = {"in/", "in/" + name, name + ".released"};
    if (!rest.empty()) {
      files.insert("q");
      EXPECT_TRUE(same_bytes(read_file(s.dir.path / "q"), build_packet(rest, kDate)));
    }
    EXPECT_EQ(list_files(s.dir.path), files);
  }
}

// The messages chosen by their fields: area, From and Subject whole, in
// either case; a MSGID exactly. Each kind given must hold, any one of a kind
// will do; numbers are one more kind. The line names what went.
TEST(Release, ChosenByAreaFromSubjectOrMsgid) {
  const std::vector<TestMessage> mail = {
      {"All", "Spammer", "One", "AREA:SPAM\r\x01MSGID: 2:5020/1 aa01\rone\r", 2},
      {"All", "Pest", "Two", "AREA:net.chat\r\x01MSGID:  2:5020/1 aa02 \rtwo\r", 2},
      {"Sysop", "Pest", "Buy Now", "\x01MSGID: 2:5020/2 aa03\rthree\r", 2},
  };
  const std::string which[] = {
      "",
      "1 area SPAM from \"Spammer\" subj \"One\"",
      "2 area net.chat from \"Pest\" subj \"Two\"",
      "3 netmail from \"Pest\" subj \"Buy Now\"",
  };
  struct Case {
    std::vector<std::string> args;
    std::set<int> chosen;  // empty: refused, with err
    std::string err = "";
  } cases[] = {
      {{"--area", "spam"}, {1}},
      {{"--area", "NET.CHAT"}, {2}},
      {{"--from", "pest"}, {2, 3}},
      {{"--subject", "buy now"}, {3}},
      {{"--msgid", "2:5020/1 aa02"}, {2}},
      {{"--from", "Pest", "--area", "NET.CHAT"}, {2}},
      {{"--from", "Pest", "3"}, {3}},
      {{"--area", "SPAM", "--area", "net.chat"}, {1, 2}},
      {{"--msgid", "2:5020/1 AA02"}, {}, "q: no message is in every one of the choices given\n"},
      {{"--subject", "Buy"}, {}, "q: no message is in every one of the choices given\n"},
      {{"--from", "Spammer", "2"}, {}, "q: no message is in every one of the choices given\n"},
      {{"--area"}, {}, "--area: needs a text to look for\n"},
      {{"--area", "SPAM", "4"}, {}, "4: no such message in q, which holds 3\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ReleaseDir s;
    s.packet = build_packet(mail, kDate);
    write_file(s.dir.path / "q", s.packet);
    RunResult r = s.run(c.args);
    if (c.chosen.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      s.expect_as_it_was();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<TestMessage> released, rest;
    std::string names;
    for (int n = 1; n <= 3; ++n) {
      const bool chosen = c.chosen.count(n) != 0;
      (chosen ? released : rest).push_back(mail[static_cast<std::size_t>(n - 1)]);
      if (chosen) names += (names.empty() ? "" : "; ") + which[n];
    }
    EXPECT_EQ(mask_packet(r.out), "q: " + std::to_string(released.size()) + " of 3 messages (" +
                                      names + ") released to in/<P>.pkt, " +
                                      std::to_string(rest.size()) + " left\n");
    const std::string name = the_packet_in(s.dir.path / "in");
    ASSERT_NE(name, "");
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / "in" / name), build_packet(released, kDate)));
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / "q"), build_packet(rest, kDate)));
  }
}

// Past ten messages the line only counts the rest.
TEST(Release, ALongReleaseNamesTenMessages) {
  std::vector<TestMessage> mail;
  std::string names;
  for (int n = 1; n <= 12; ++n) {
    mail.push_back({"All", "Spammer", "S" + std::to_string(n), "AREA:SPAM\rx\r", 2});
    if (n <= 10)
      names += (n == 1 ? "" : "; ") + std::to_string(n) + " area SPAM from \"Spammer\" subj \"S" +
               std::to_string(n) + "\"";
  }
  ReleaseDir s;
  write_file(s.dir.path / "q", build_packet(mail, kDate));
  RunResult r = s.run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mask_packet(r.out), "q: 12 of 12 messages (" + names +
                                    "; and 2 more) released to in/<P>.pkt, none left: deleted\n");
}

// The quarantine is no inbound: a release there would only move messages
// from one quarantine packet into another, which no tosser reads. The
// quarantine is the packet's own directory, CHAFFER_QUARANTINE, and, where
// the packet has a quarantine packet's name, what lies below its directory.
TEST(Release, IntoTheQuarantineIsRefused) {
  const std::string why =
      ", where no tosser reads: give the inbound that the tosser takes packets "
      "from\n";
  const std::string qname = "20261224T010203Z-x.pkt";
  struct Case {
    std::string name, packet, inbound;
    std::vector<std::string> env;
    std::string err;  // "" where the release goes ahead
  } cases[] = {
      {"its own directory", "q", ".", {}, ".: is the quarantine directory ." + why},
      {"its own directory by another path",
       "quar/" + qname,
       "in/../quar/",
       {},
       "in/../quar/: is the quarantine directory quar" + why},
      {"through a link",
       "quar/" + qname,
       "link",
       {},
       "link: is the quarantine directory quar" + why},
      {"below a quarantine packet's directory",
       "quar/" + qname,
       "quar/in",
       {},
       "quar/in: lies inside the quarantine directory quar" + why},
      {"CHAFFER_QUARANTINE",
       "q",
       "quar",
       {"CHAFFER_QUARANTINE=quar"},
       "quar: is the quarantine directory quar" + why},
      {"below CHAFFER_QUARANTINE",
       "q",
       "quar/in",
       {"CHAFFER_QUARANTINE=quar"},
       "quar/in: lies inside the quarantine directory quar" + why},
      // A packet of another name, copied beside the inbound's directory, is
      // no quarantine's: the directory below it is an inbound like any.
      {"below the directory of a packet of another name", "q", "in", {}, ""},
      {"an inbound beside the quarantine", "quar/" + qname, "in", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "through a link" && is_windows_program(kRelease)) continue;
    ReleaseDir s;
    fs::create_directories(s.dir.path / "quar" / "in");
    fs::create_directory_symlink("quar", s.dir.path / "link");
    if (c.packet != "q") fs::rename(s.dir.path / "q", s.dir.path / c.packet);
    RunResult r = run_binary(kRelease, {c.packet, c.inbound, "1"}, s.dir.path, c.env);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(list_files(s.dir.path),
                (std::set<std::string>{"in/", "link", "quar/", "quar/in/", c.packet}));
      EXPECT_TRUE(same_bytes(read_file(s.dir.path / c.packet), s.packet));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(the_packet_in(s.dir.path / c.inbound), "");
  }
}

// The numbers are those that chaffer-check shows for the packet.
TEST(Release, NumbersAreThoseOfChafferCheck) {
  ReleaseDir s;
  write_file(s.dir.path / "r.cfg", "");
  RunResult check = run_binary(kCheck, {"q", "r.cfg"}, s.dir.path);
  ASSERT_EQ(check.status, 0) << check.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(check.out, m, std::regex("\n?([0-9]+) [^\n]*subj \"Four\"")));
  RunResult r = s.run({m[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name = the_packet_in(s.dir.path / "in");
  ASSERT_NE(name, "");
  EXPECT_TRUE(
      same_bytes(read_file(s.dir.path / "in" / name), build_packet({quarantined()[3]}, kDate)));
}

// Whatever is wrong is found before anything is written.
TEST(Release, RefusedBeforeAnythingIsWritten) {
  const std::string usage =
      "Usage: " + kRelease +
      " quarantine-packet inbound [number ...] [--area tag] [--from name] [--subject text] "
      "[--msgid id]\n       " +
      kRelease + " --help | --version\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    std::string q = "";  // written to q instead of the packet
  } cases[] = {
      {"a number out of range", {"q", "in", "2", "6"}, "6: no such message in q, which holds 5\n"},
      {"a huge number",
       {"q", "in", "99999999999999999999"},
       "99999999999999999999: no such message in q, which holds 5\n"},
      {"number 0", {"q", "in", "0"}, "0: not a message number\n"},
      {"no number", {"q", "in", "2x"}, "2x: not a message number\n"},
      {"a negative one", {"q", "in", "-1"}, "-1: not a message number\n"},
      {"an empty one", {"q", "in", ""}, ": not a message number\n"},
      {"no inbound", {"q", "nowhere"}, "nowhere: No such file or directory\n"},
      {"an inbound that is a file", {"q", "q"}, "q: Not a directory\n"},
      {"no quarantine packet", {"none", "in"}, "none: No such file or directory\n"},
      {"usage", {"q"}, usage},
      {"a packet without messages",
       {"q", "in"},
       "q: no messages to release\n",
       build_packet({}, kDate)},
      {"a damaged packet",
       {"q", "in"},
       "q: unexpected eof: No data available\n",
       build_packet(quarantined(), kDate).substr(0, 58 + 34 + 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseDir s;
    if (!c.q.empty()) {
      s.packet = c.q;
      write_file(s.dir.path / "q", c.q);
    }
    RunResult r = run_binary(kRelease, c.args, s.dir.path);
    EXPECT_EQ(r.status, c.name == "a damaged packet" ? 2 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    s.expect_as_it_was();
  }
}

TEST(Release, LeftoversOfAnUnfinishedReleaseAreTheSysops) {
  struct Case {
    std::string name, err;
  } cases[] = {{"q.held", "q.held: File exists\n"}, {"q.release", "q.release: File exists\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseDir s;
    write_file(s.dir.path / c.name, "left");
    RunResult r = s.run({"1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_files(s.dir.path), (std::set<std::string>{"in/", "q", c.name}));
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / "q"), s.packet));
    EXPECT_EQ(read_file(s.dir.path / c.name), "left");
  }
}

// Names the mailer or the tosser has taken, or takes meanwhile, are skipped,
// and so are those whose ticket's names are taken beside the quarantine
// packet (a ticket left by an earlier release would pass another packet);
// the clock gives the first one tried.
TEST(Release, TakenNamesAreSkipped) {
  struct Case {
    std::string name;
    std::string where, suffix;  // of the files that take the names
  } cases[] = {
      {"packets in the inbound", "in/", ""},
      {"tickets", "", ".released"},
      {"tickets being written", "", ".released.release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseDir s;
    unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    std::set<std::string> taken;
    for (unsigned long n = now; n < now + 100; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%08lx.pkt", n & 0xffffffffUL);
      const std::string file = c.where + name + c.suffix;
      write_file(s.dir.path / file, name);
      taken.insert(file);
    }
    RunResult r = s.run({"1"}, kFaulty, {"CHAFFER_FAULT=create:*.pkt.release:EEXIST"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string made = the_packet_in(s.dir.path / "in");
    if (c.where == "in/") {
      made.clear();
      for (const auto& entry : fs::directory_iterator(s.dir.path / "in")) {
        std::string name = entry.path().filename();
        if (!taken.count("in/" + name)) {
          EXPECT_EQ(made, "") << "one new packet";
          made = name;
        }
      }
    }
    ASSERT_TRUE(std::regex_match(made, std::regex(R"([0-9a-f]{8}\.pkt)"))) << made;
    EXPECT_FALSE(taken.count(c.where + made + c.suffix)) << made;
    for (const std::string& file : taken) {
      EXPECT_EQ(read_file(s.dir.path / file), file.substr(c.where.size(), 12)) << file;
    }
    EXPECT_TRUE(
        same_bytes(read_file(s.dir.path / "in" / made), build_packet({quarantined()[0]}, kDate)));
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / (made + ".released")),
                           build_packet({quarantined()[0]}, kDate)));
  }
}

// What a release cannot do is found out before anything is written: a
// quarantine directory or an inbound in which the release may not make and
// remove files. Root may write anywhere, so root runs these as nobody, with a
// copy of chaffer-release that nobody can reach wherever the build lies.
TEST(Release, RefusedWhereItCouldNotFinish) {
  constexpr unsigned kNobody = 65534;
  const bool root = geteuid() == 0;
  const std::string setpriv = "/usr/bin/setpriv";
  if (root && !fs::exists(setpriv)) GTEST_SKIP() << "no setpriv to run as nobody";
  std::optional<ReachableCopy> copy;
  if (root) {
    copy.emplace(kRelease);
    if (!copy->unreachable.empty())
      GTEST_SKIP() << "nobody could not run chaffer-release: " << copy->unreachable;
  }
  struct Case {
    std::string name;
    std::string read_only;  // the directory made read-only
    std::string err;
  } cases[] = {
      {"a read-only quarantine directory", "qd", "qd: Permission denied\n"},
      {"a read-only inbound", "in", "in: Permission denied\n"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& numbers :
         {std::vector<std::string>{}, std::vector<std::string>{"2"}}) {
      SCOPED_TRACE(c.name + (numbers.empty() ? ", all" : ", some"));
      TempDir dir;
      const std::string packet = build_packet(quarantined(), kDate);
      fs::create_directory(dir.path / "qd");
      fs::create_directory(dir.path / "in");
      write_file(dir.path / "qd/q", packet);
      if (root) {
        for (const char* name : {".", "qd", "qd/q", "in"})
          ASSERT_EQ(chown((dir.path / name).c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(chmod((dir.path / c.read_only).c_str(), 0555), 0);
      std::vector<std::string> args = {"qd/q", "in"};
      args.insert(args.end(), numbers.begin(), numbers.end());
      std::string binary = kRelease;
      if (root) {
        args.insert(args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy->path});
        binary = setpriv;
      }
      RunResult r = run_binary(binary, args, dir.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in/", "qd/", "qd/q"}));
      EXPECT_TRUE(same_bytes(read_file(dir.path / "qd/q"), packet));
      ASSERT_EQ(chmod((dir.path / c.read_only).c_str(), 0755), 0);
    }
  }
}

// The report comes after the release is done: one that cannot be written
// says so, and the release stands.
TEST(Release, ReportThatCannotBeWrittenSaysTheReleaseIsDone) {
  ReleaseDir s;
  RunResult r = s.run({"1"}, kRelease, {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stdout: No space left on device (the release itself is done)\n");
  std::string name = the_packet_in(s.dir.path / "in");
  ASSERT_NE(name, "");
  const std::string released = build_packet({quarantined()[0]}, kDate);
  EXPECT_TRUE(same_bytes(read_file(s.dir.path / "in" / name), released));
  EXPECT_TRUE(same_bytes(read_file(s.dir.path / (name + ".released")), released));
  EXPECT_TRUE(same_bytes(read_file(s.dir.path / "q"), build_packet(pick({1}, false), kDate)));
  EXPECT_EQ(list_files(s.dir.path),
            (std::set<std::string>{"in/", "in/" + name, name + ".released", "q"}));
}

// The calls of a release by op and file, as CHAFFER_FAULT_COUNTS writes them,
// with the released packet's names as a plan gives them.
using Counts = std::map<std::pair<std::string, std::string>, long>;

Counts read_counts(const fs::path& path) {
  static const std::regex packet(R"([0-9a-f]{8}(\.pkt\.release|\.pkt\.released(\.release)?))");
  Counts counts;
  std::ifstream f(path);
  std::string op, file;
  long n;
  std::smatch m;
  while (f >> op >> file >> n)
    counts[{op, std::regex_match(file, m, packet) ? "*" + m[1].str() : file}] = n;
  return counts;
}

// Every call of a release failing in turn, releasing some messages and all
// of them: a failure leaves the quarantine packet as it was, nothing in the
// inbound, no ticket and no report; only the last removes may fail and the
// release stand.
TEST(Release, EveryCallFailsInTurn) {
  const std::map<std::string, std::string> errors = {
      {"stat", "EIO"},     {"access", "EACCES"}, {"open", "EACCES"},  {"read", "EIO"},
      {"alloc", "ENOMEM"}, {"close", "EIO"},     {"create", "EROFS"}, {"chown", "EIO"},
      {"write", "ENOSPC"}, {"sync", "EIO"},      {"link", "EIO"},     {"syncdir", "EIO"},
      {"move", "EXDEV"},   {"remove", "EBUSY"}};
  // Label by point, or by point and call where a file has two; the reads'
  // depend on where the read falls.
  const std::map<std::string, std::string> labels = {
      {"stat:q", "q"},
      {"access:in", "in"},
      {"access:.", "."},
      {"open:q", "q"},
      {"alloc:-", "\nalloc(msgbuffer)"},
      {"create:*.pkt.release", "in/<P>.pkt.release"},
      {"chown:*.pkt.release", "in/<P>.pkt.release"},
      {"create:q.release", "q.release"},
      {"chown:q.release", "q.release"},
      {"write:*.pkt.release", "release-write"},
      {"write:q.release", "quarantine-write"},
      {"sync:*.pkt.release", "release-sync"},
      {"close:*.pkt.release:1", "release-close"},
      {"sync:q.release", "quarantine-sync"},
      {"close:q.release", "quarantine-close"},
      {"create:*.pkt.released.release", "<P>.pkt.released.release"},
      {"chown:*.pkt.released.release", "<P>.pkt.released.release"},
      {"open:*.pkt.release", "in/<P>.pkt.release"},
      {"read:*.pkt.release", "ticket-read"},
      {"write:*.pkt.released.release", "ticket-write"},
      {"sync:*.pkt.released.release", "ticket-sync"},
      {"close:*.pkt.released.release", "ticket-close"},
      {"link:*.pkt.released.release", "ticket-move"},
      {"syncdir:.:1", "ticket-dirsync"},
      {"sync:.:1", "ticket-dirsync"},
      {"link:*.pkt.release", "release-move"},
      {"syncdir:in", "release-dirsync"},
      {"sync:in", "release-dirsync"},
      {"move:q", "quarantine-move"},
      {"link:q.release", "quarantine-move"},
      {"syncdir:.:2", "quarantine-dirsync"},
      {"sync:.:2", "quarantine-dirsync"},
  };
  long points = 0;
  for (const std::vector<std::string>& numbers :
       {std::vector<std::string>{"2", "4"}, std::vector<std::string>{}}) {
    const bool some = !numbers.empty();
    SCOPED_TRACE(some ? "some" : "all");
    const std::set<int> chosen = some ? std::set<int>{2, 4} : std::set<int>{1, 2, 3, 4, 5};
    const std::string report =
        some ? "q: 2 of 5 messages (2 area SPAM from \"Spammer\" subj \"Two\"; 4 area SPAM from "
               "\"Spammer\" subj \"Four\") released to in/<P>.pkt, 3 left\n"
             : "q: 5 of 5 messages (1 area SPAM from \"Spammer\" subj \"One\"; 2 area SPAM from "
               "\"Spammer\" subj \"Two\"; 3 area NET.CHAT from \"Pest\" subj \"Three\"; 4 area "
               "SPAM from \"Spammer\" subj \"Four\"; 5 area NET.CHAT from \"Pest\" subj \"Five\") "
               "released to in/<P>.pkt, none left: deleted\n";
    Counts counts;
    {
      ReleaseDir s;
      RunResult r =
          s.run(numbers, kFaulty, {"CHAFFER_FAULT_COUNTS=" + (s.dir.path / "counts").string()});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(mask_packet(r.out), report);
      counts = read_counts(s.dir.path / "counts");
    }
    for (const auto& [key, calls] : counts) {
      const auto& [op, file] = key;
      ASSERT_TRUE(errors.count(op)) << op;
      for (long n = 1; n <= calls; ++n) {
        const std::string point = op + ":" + file;
        const std::string plan = point + ":" + std::to_string(n) + ":" + errors.at(op);
        SCOPED_TRACE(plan);
        ++points;
        ReleaseDir s;
        RunResult r = s.run(numbers, kFaulty, {"CHAFFER_FAULT=" + plan});
        std::string err = mask_packet(r.err);
        if (op == "close" && (file == "q" || (file == "*.pkt.release" && n == 2))) {
          // An input's, read to its end: nothing hangs on it.
          EXPECT_EQ(r.status, 0);
          continue;
        }
        if (op == "remove") {
          // The release stands; the name that stays is a second name of a
          // file in place, or the quarantine packet as it was (q.held), whose
          // released messages the tosser's dupe check catches.
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(err, "");
          EXPECT_EQ(mask_packet(r.out), report);
          std::smatch m;
          ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(in/([0-9a-f]{8}\.pkt))")));
          const std::string name = m[1];
          std::set<std::string> files = {"in/", "in/" + name, name + ".released"};
          if (some) files.insert("q");
          files.insert(file == "*.pkt.release"            ? "in/" + name + ".release"
                       : file == "*.pkt.released.release" ? name + ".released.release"
                                                          : file);
          EXPECT_EQ(list_files(s.dir.path), files);
          const std::string released = build_packet(pick(chosen, true), kDate);
          EXPECT_TRUE(same_bytes(read_file(s.dir.path / "in" / name), released));
          EXPECT_TRUE(same_bytes(read_file(s.dir.path / (name + ".released")), released));
          if (file == "q.held") {
            EXPECT_TRUE(same_bytes(read_file(s.dir.path / "q.held"), s.packet));
          }
          continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string counted = point + ":" + std::to_string(n);
        if (op == "read" && !labels.count(point)) {
          std::string label = err.substr(0, err.rfind(':'));
          // Named by the quarantine packet that could not be read.
          EXPECT_TRUE(label == "q: header-read" || label == "q: msgheader-read" ||
                      label == "q: unexpected eof")
              << err;
          EXPECT_EQ(err, label + ": Input/output error\n");
        } else {
          const std::string label = labels.count(counted) ? labels.at(counted)
                                    : labels.count(point) ? labels.at(point)
                                                          : "";
          ASSERT_NE(label, "") << "no label known for " << counted;
          EXPECT_EQ(err, label + ": " +
                             (op == "stat" || op == "read" || op == "sync" || op == "link" ||
                                      op == "syncdir" || op == "chown" || op == "close"
                                  ? "Input/output error"
                              : op == "access" || op == "open" ? "Permission denied"
                              : op == "alloc"                  ? "Cannot allocate memory"
                              : op == "create"                 ? "Read-only file system"
                              : op == "write"                  ? "No space left on device"
                                                               : "Invalid cross-device link") +
                             "\n");
        }
        s.expect_as_it_was();
      }
    }
  }
  EXPECT_GE(points, 40);
  std::cout << "release fault points tried: " << points << "\n";
}

// The undo's own steps failing: what stays is named, and no message is lost.
TEST(Release, UndoThatCannotFinishSaysWhatStays) {
  struct Case {
    std::string name, plan, err;
    std::set<std::string> files;  // <P> for the released packet's name
  } cases[] = {
      // Every message is in q.held; the released packet and its ticket have
      // gone.
      {"the quarantine packet cannot go back",
       "syncdir:.:2:EIO,move:q.held:EBUSY",
       "quarantine-dirsync: Input/output error\ncannot move q.held back to q: Device or "
       "resource busy\n",
       {"in/", "q.held"}},
      // The released packet stays, its messages in q as well; so does its
      // ticket, so that chaffer passes it rather than killing them again.
      {"the released packet cannot be removed",
       "syncdir:in:EIO,remove:*.pkt:EBUSY",
       "release-dirsync: Input/output error\ncannot remove in/<P>.pkt: Device or resource "
       "busy\n",
       {"in/", "in/<P>.pkt", "<P>.pkt.released", "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseDir s;
    RunResult r = s.run({"2"}, kFaulty, {"CHAFFER_FAULT=" + c.plan});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mask_packet(r.err), c.err);
    std::set<std::string> files;
    for (const std::string& name : list_files(s.dir.path)) files.insert(mask_packet(name));
    EXPECT_EQ(files, c.files);
    const bool held = c.files.count("q.held");
    EXPECT_TRUE(same_bytes(read_file(s.dir.path / (held ? "q.held" : "q")), s.packet));
    std::string name = the_packet_in(s.dir.path / "in");
    if (!name.empty()) {
      const std::string released = build_packet({quarantined()[1]}, kDate);
      EXPECT_TRUE(same_bytes(read_file(s.dir.path / "in" / name), released));
      EXPECT_TRUE(same_bytes(read_file(s.dir.path / (name + ".released")), released));
    }
  }
}

}  // namespace
