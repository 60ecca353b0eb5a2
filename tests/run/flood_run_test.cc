// End to end with a match file that counts: runs one after another on one
// state file, each at a time the test sets (CHAFFER_STATE_NOW), with the
// kills and the report lines of every message checked, and the counts of
// chaffer-check --state after them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);
const std::string kCheck = CHAFFER_CHECK_BINARY;

constexpr long long kStart = 1798000000;  // an hour in 2026
constexpr long long kHour = 3600;

struct Echo {
  std::string area = "NET.CHAT";
  std::string from = "Anna";
  std::string text = "Buy cheap watches now!\rBest prices.\r";
  std::string origin = "2:5020/1";
  std::string msgid_serial = "";  ///< empty: one of its own for each message
  std::string seenby = "5020/1 2";
  std::string kludges = "";  ///< more kludge lines, after the MSGID
  std::string tear = "--- GoldED+\r";
};

int g_serial = 0;

TestMessage echo(const Echo& e) {
  std::string serial = e.msgid_serial;
  if (serial.empty()) serial = std::to_string(10000 + ++g_serial);
  return TestMessage{"All", e.from, "Hello",
                     "AREA:" + e.area + "\r\x01MSGID: " + e.origin + " " + serial + "\r" +
                         e.kludges + e.text + e.tear + " * Origin: a node (" + e.origin +
                         ")\rSEEN-BY: " + e.seenby + "\r\x01PATH: 5020/1\r",
                     2};
}

std::string area_of(const TestMessage& m) { return m.body.substr(5, m.body.find('\r') - 5); }

std::string kill_line(const TestMessage& m, const std::string& by) {
  return "\n<TS> CHAFFER Killed " + area_of(m) + ": " + m.from + " to " + m.to +
         " Subj:" + m.subject + " by match rule: " + by;
}

std::string held_until(long long until) {
  std::time_t t = static_cast<std::time_t>(until);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return std::string("(held until ") + text + ")";
}

struct Mail {
  TestMessage message;
  std::string report;  ///< its kill line; empty for a kept message
};

Mail kept(const TestMessage& m) { return {m, ""}; }
Mail killed_by(const TestMessage& m, const std::string& by) { return {m, kill_line(m, by)}; }

struct Pass {
  long long now;
  std::vector<Mail> mails;
};

struct FloodCase {
  std::string name;
  std::string match;  ///< the match file, after its "state" line
  std::vector<Pass> runs;
  std::string rules = "";
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Where set, the rows that a run keeps in memory before it spills them:
// a few, so that a small packet spills, every message or every third.
std::string g_spill_rows;

std::vector<std::string> flood_env(long long now) {
  std::vector<std::string> env{"CHAFFER_MATCH=m.cfg", "CHAFFER_STATE_NOW=" + std::to_string(now)};
  if (!g_spill_rows.empty()) env.push_back("CHAFFER_STATE_SPILL_ROWS=" + g_spill_rows);
  return env;
}

void run_once(const fs::path& dir, const Pass& run) {
  std::vector<TestMessage> all, left;
  std::string out = processing();
  int kills = 0;
  for (const Mail& m : run.mails) {
    all.push_back(m.message);
    out += m.report;
    if (m.report.empty())
      left.push_back(m.message);
    else
      ++kills;
  }
  out += summary(kills, static_cast<int>(run.mails.size()));
  write_file(dir / "in.pkt", build_packet(all));
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir, flood_env(run.now));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mask_time_stamps(r.out), out);
  EXPECT_TRUE(same_bytes(read_file(dir / "in.pkt"), build_packet(left)));
}

// Each case counts alike whether the run keeps its rows in memory or
// spills them to its temporary tables after every row or every few.
void check_floods(const FloodCase& c) {
  SCOPED_TRACE(c.name);
  for (const char* spill : {"", "1", "3"}) {
    SCOPED_TRACE(std::string("spilled after rows: ") + spill);
    g_spill_rows = spill;
    TempDir dir;
    write_file(dir.path / "r.cfg", c.rules);
    write_file(dir.path / "m.cfg", "state s.db\n" + c.match);
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      run_once(dir.path, c.runs[i]);
    }
  }
  g_spill_rows.clear();
}

// n copies of e's text in the areas A1, A2, ...; from changes each one's
// kludges, SEEN-BY and the like.
std::vector<TestMessage> in_areas(
    Echo e, int from, int to, void (*vary)(Echo&, int) = [](Echo&, int) {}) {
  std::vector<TestMessage> out;
  for (int i = from; i < to; ++i) {
    Echo one = e;
    one.area = "AREA" + std::to_string(i);
    vary(one, i);
    out.push_back(echo(one));
  }
  return out;
}

std::vector<Mail> keep_first(const std::vector<TestMessage>& ms, std::size_t n,
                             const std::string& by) {
  std::vector<Mail> out;
  for (std::size_t i = 0; i < ms.size(); ++i)
    out.push_back(i < n ? kept(ms[i]) : killed_by(ms[i], by));
  return out;
}

TEST(FloodRun, CopiesOfOneTextAcrossAreasAndRuns) {
  Echo text;
  // Thirty areas, ten a run, each copy sent by another node through other
  // links, with other kludges, tear and Origin lines, blanks and case.
  auto vary = [](Echo& e, int i) {
    e.origin = "2:50" + std::to_string(10 + i) + "/" + std::to_string(i + 1);
    e.seenby = "50" + std::to_string(10 + i) + "/1 " + std::to_string(i + 7);
    e.kludges = "\x01PID: Robot " + std::to_string(i) + "\r\x01TZUTC: 0300\r";
    e.tear = i % 2 ? "---\r" : "--- tosser " + std::to_string(i) + "\r";
    if (i % 3 == 0) e.text = "buy  CHEAP watches\tnow!\r\r\nBest   prices.\r";
  };
  auto spam = in_areas(text, 0, 30, vary);
  const std::string match = "kill copies > 4 within 1h reason flood\n";
  std::vector<Pass> runs;
  for (int r = 0; r < 3; ++r) {
    std::vector<TestMessage> part(spam.begin() + r * 10, spam.begin() + r * 10 + 10);
    runs.push_back({kStart + r * 600, keep_first(part, r == 0 ? 5 : 0, "1 (flood)")});
  }
  check_floods({"the same text in 30 areas, 10 a run", match, runs});

  // Without the changes the same holds.
  auto same = in_areas(text, 0, 8);
  check_floods({"identical copies", match, {{kStart, keep_first(same, 5, "1 (flood)")}}});

  // An hour later the first copies have left the window.
  check_floods({"the window passes",
                match,
                {{kStart, keep_first(in_areas(text, 0, 5), 5, "")},
                 {kStart + 2 * kHour, keep_first(in_areas(text, 5, 10), 5, "")}}});
}

TEST(FloodRun, WhatIsNoCopy) {
  Echo text;
  const std::string match = "kill copies > 2 within 1d\n";
  // A reply that quotes the text, and one that changes a word, are texts
  // of their own.
  Echo quoting = text;
  quoting.text = " AN> Buy cheap watches now!\r AN> Best prices.\rNo, thanks.\r";
  Echo other = text;
  other.text = "Buy cheap clocks now!\rBest prices.\r";
  std::vector<Mail> mails;
  for (int i = 0; i < 2; ++i) mails.push_back(kept(echo(text)));
  for (int i = 0; i < 3; ++i) mails.push_back(kept(echo(quoting)));
  for (int i = 0; i < 3; ++i) mails.push_back(kept(echo(other)));
  check_floods({"quotes and changed words", match, {{kStart, mails}}});

  // The same message fed through two links (one MSGID in one area) is one
  // arrival, in one packet and across runs; in another area it is a copy.
  Echo one = text;
  one.msgid_serial = "abcd0001";
  Echo via_other_link = one;
  via_other_link.seenby = "5030/4 5";
  Echo elsewhere = one;
  elsewhere.area = "NET.OTHER";
  check_floods({"one MSGID through two links",
                "kill copies > 0 within 1d\n",
                {{kStart, {kept(echo(one)), kept(echo(via_other_link)), kept(echo(one))}},
                 {kStart + 60, {kept(echo(via_other_link)), killed_by(echo(elsewhere), "1")}}}});

  // Netmail is never an arrival; a message the rule file kills is one.
  TestMessage netmail = echo(text);
  netmail.body = "\x01MSGID: 2:5020/1 99\r" + text.text;
  TestMessage by_rule = echo(text);
  by_rule.from = "Spammer";
  TestMessage after = echo(text);
  check_floods({"netmail, and the rule file's kills",
                "kill copies > 1 within 1d\n",
                {{kStart,
                  {kept(netmail),
                   kept(netmail),
                   kept(echo(text)),
                   {by_rule, killed("NET.CHAT", "Spammer", "All", "Hello", 1)},
                   killed_by(after, "1")}}},
                "f */Spammer\n"});
}

TEST(FloodRun, ANodeOverItsRate) {
  auto from = [](const std::string& origin, const std::string& area, const std::string& text) {
    Echo e;
    e.origin = origin;
    e.area = area;
    e.text = text + "\r";
    return echo(e);
  };
  // Each message another text: only the node's rate can tell.
  std::vector<Mail> mails;
  for (int i = 0; i < 3; ++i)
    mails.push_back(
        kept(from("2:5020/7", "AREA" + std::to_string(i), "post " + std::to_string(i))));
  mails.push_back(kept(from("2:5020/7.1", "AREA9", "a point is a node of its own")));
  mails.push_back(kept(from("2:5020/8", "AREA0", "another node")));
  std::vector<Mail> later;
  for (int i = 3; i < 5; ++i) {
    TestMessage m = from("2:5020/7", "AREA" + std::to_string(i), "post " + std::to_string(i));
    later.push_back(killed_by(m, "1 (rate)"));
  }
  check_floods({"posts in all areas",
                "kill posts > 2 within 1d reason rate\n",
                {{kStart, mails}, {kStart + 5 * kHour, later}}});

  std::vector<Mail> one_area;
  for (int i = 0; i < 4; ++i) {
    TestMessage m = from("2:5020/7", "NET.CHAT", "chat " + std::to_string(i));
    one_area.push_back(i < 2 ? kept(m) : killed_by(m, "1"));
  }
  one_area.push_back(kept(from("2:5020/7", "NET.OTHER", "elsewhere")));
  check_floods({"posts in one area", "kill posts > 1 within 1d area\n", {{kStart, one_area}}});
}

TEST(FloodRun, AHoldKillsEveryLaterMessageOfTheOriginUntilItEnds) {
  auto post = [](const std::string& origin, const std::string& text) {
    Echo e;
    e.origin = origin;
    e.text = text + "\r";
    return echo(e);
  };
  const long long until = kStart + 24 * kHour;
  const std::string match =
      "keep from Friend\n"
      "kill posts > 1 within 1h hold 1d\n";
  TestMessage friendly = post("2:5020/9", "hi");
  friendly.from = "Friend";
  check_floods({"a hold that ends",
                match,
                {{kStart,
                  {kept(post("2:5020/9", "one")), kept(post("2:5020/9", "two")),
                   killed_by(post("2:5020/9", "three"), "2"),
                   // in the same packet the hold kills what the count would not
                   kept(friendly), killed_by(post("2:5020/9", "four"), "2 " + held_until(until)),
                   kept(post("2:5020/10", "another node"))}},
                 // hours later its rate is low, but it is held
                 {kStart + 5 * kHour,
                  {kept(friendly), killed_by(post("2:5020/9", "five"), "2 " + held_until(until))}},
                 // once the day is over it is free
                 {until + 60, {kept(post("2:5020/9", "six"))}}}});
}

// The counts of chaffer-check --state: kind, key and count of each row.
std::string state_rows(const fs::path& dir, long long now) {
  RunResult r = run_binary(kCheck, {"--state"}, dir, flood_env(now));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(FloodRun, SixteenRunsAtOnceLoseNoCount) {
  TempDir dir;
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "state s.db\nkill copies > 1000 within 1d\n");
  constexpr int kRuns = 16, kEach = 25;
  std::vector<int> pids;
  for (int r = 0; r < kRuns; ++r) {
    fs::path sub = dir.path / ("run" + std::to_string(r));
    fs::create_directory(sub);
    std::vector<TestMessage> ms;
    for (int i = 0; i < kEach; ++i) {
      Echo e;
      e.area = "AREA" + std::to_string(i);
      ms.push_back(echo(e));
    }
    write_file(sub / "in.pkt", build_packet(ms));
    pids.push_back(
        spawn_binary(kBinary, {"in.pkt", "../r.cfg"}, sub,
                     {"CHAFFER_MATCH=../m.cfg", "CHAFFER_STATE_NOW=" + std::to_string(kStart)},
                     sub / "out", sub / "err"));
  }
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(wait_binary(pids[static_cast<std::size_t>(r)]), 0);
    EXPECT_EQ(read_file(dir.path / ("run" + std::to_string(r)) / "err"), "");
  }
  std::string rows = state_rows(dir.path, kStart);
  EXPECT_NE(rows.find("\nposts\t2:5020/1\t" + std::to_string(kRuns * kEach) + "\t"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("\narea posts\t2:5020/1 AREA0\t" + std::to_string(kRuns) + "\t"),
            std::string::npos)
      << rows;
}

// chaffer-check counts as chaffer would, the packet's earlier messages
// too, and shows the counts that decided; it writes nothing, so a second
// look sees the same. --state lists the holds, --release ends them.
TEST(FloodRun, ChafferCheckShowsTheCountsAndChangesNone) {
  TempDir dir;
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg",
             "state s.db\nkill copies > 1 within 1d\nkill posts > 2 within 1d hold 1d\n");
  const std::vector<TestMessage> first{echo(Echo{.text = "one\r"}), echo(Echo{.text = "two\r"}),
                                       echo(Echo{.text = "three\r"})};
  write_file(dir.path / "in.pkt", build_packet(first));
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart)).status, 0);
  const std::string before = state_rows(dir.path, kStart);
  EXPECT_EQ(before.find("\nhold\t"), std::string::npos) << before;

  const std::vector<TestMessage> look{echo(Echo{.text = "one\r", .origin = "2:5030/1"}),
                                      echo(Echo{.text = "one\r", .origin = "2:5030/1"}),
                                      echo(Echo{.text = "four\r"})};
  write_file(dir.path / "look.pkt", build_packet(look));
  const std::string expected =
      "1 area NET.CHAT from \"Anna\" to \"All\" subj \"Hello\": keep\n"
      "2 area NET.CHAT from \"Anna\" to \"All\" subj \"Hello\": kill by match rule 1 (line 2) "
      "\"kill copies > 1 within 1d\" copies 2\n"
      "3 area NET.CHAT from \"Anna\" to \"All\" subj \"Hello\": kill by match rule 2 (line 3) "
      "\"kill posts > 2 within 1d hold 1d\" posts 3\n"
      "3 messages: 1 kept, 2 killed\n";
  for (int twice = 0; twice < 2; ++twice) {
    RunResult r = run_binary(kCheck, {"look.pkt", "r.cfg"}, dir.path, flood_env(kStart + 60));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
  EXPECT_EQ(state_rows(dir.path, kStart), before);

  // The run itself starts the hold that the look only showed.
  ASSERT_EQ(run_binary(kBinary, {"look.pkt", "r.cfg"}, dir.path, flood_env(kStart + 60)).status, 0);
  EXPECT_NE(state_rows(dir.path, kStart).find("\nhold\t2:5020/1\t\t"), std::string::npos);
  write_file(dir.path / "look.pkt", build_packet({echo(Echo{.text = "five\r"})}));
  const std::string held = held_until(kStart + 60 + 86400);
  EXPECT_EQ(run_binary(kCheck, {"look.pkt", "r.cfg"}, dir.path, flood_env(kStart + 120)).out,
            "1 area NET.CHAT from \"Anna\" to \"All\" subj \"Hello\": kill by match rule 2 (line "
            "3) \"kill posts > 2 within 1d hold 1d\" " +
                held.substr(1, held.size() - 2) + "\n1 message: 0 kept, 1 killed\n");
  RunResult released =
      run_binary(kCheck, {"--state", "--release", "2:5020/1"}, dir.path, flood_env(kStart));
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(released.out, "2:5020/1: 1 hold ended\n");
  EXPECT_EQ(state_rows(dir.path, kStart).find("\nhold\t"), std::string::npos);
}

// A state file that cannot be used costs the run its counts, never mail:
// every message is kept that a count would kill, the one line names the
// file and what is wrong, and the run ends well. The file stays as it was.
TEST(FloodRun, AStateFileThatCannotBeUsedKeepsTheMail) {
  auto sql = [](const fs::path& file, const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // A state file of a run that counted, for the cases that break one.
  auto counted = [](const fs::path& dir) {
    std::vector<TestMessage> one;
    for (int i = 0; i < 50; ++i) one.push_back(echo(Echo{.area = "AREA" + std::to_string(i)}));
    write_file(dir / "in.pkt", build_packet(one));
    ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir, flood_env(kStart)).status, 0);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"damaged",
       [&](const fs::path& dir) {
         counted(dir);
         // Every page behind the first, where the tables lie, overwritten
         // (the page's size is the header's, big-endian at offset 16).
         std::string bytes = read_file(dir / "s.db");
         ASSERT_GT(bytes.size(), 100u);
         const std::size_t page =
             static_cast<unsigned char>(bytes[16]) * 256u + static_cast<unsigned char>(bytes[17]);
         ASSERT_GT(bytes.size(), 2 * page);
         for (std::size_t i = page; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         write_file(dir / "s.db", bytes);
       },
       "database disk image is malformed"},
      {"not a database",
       [](const fs::path& dir) { write_file(dir / "s.db", std::string(5000, 'x')); },
       "file is not a database"},
      {"another program's database",
       [&](const fs::path& dir) {
         sql(dir / "s.db", "CREATE TABLE mine(x); INSERT INTO mine VALUES(1)");
       },
       "not a state file of chaffer"},
      {"a state file of chaffer's but another version",
       [&](const fs::path& dir) {
         counted(dir);
         sql(dir / "s.db", "PRAGMA user_version=99");
       },
       "not a state file of chaffer"},
      {"a directory", [](const fs::path& dir) { fs::create_directory(dir / "s.db"); },
       "Is a directory"},
      // Not followed: the file it names stays as it is, and nothing is
      // made beside either.
      {"a symbolic link to a state file",
       [&](const fs::path& dir) {
         counted(dir);
         fs::rename(dir / "s.db", dir / "real.db");
         fs::create_symlink("real.db", dir / "s.db");
       },
       "a symbolic link, not a plain file"},
      {"a FIFO", [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "s.db").c_str(), 0600), 0); },
       "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine shows a Windows program the file that a link names, not the link.
    if (is_windows_program(kBinary) && c.error == "a symbolic link, not a plain file") continue;
    TempDir dir;
    write_file(dir.path / "r.cfg", "");
    write_file(dir.path / "m.cfg", "state s.db\nkill copies > 0 within 1d\n");
    c.make(dir.path);
    const fs::path file =
        fs::is_symlink(dir.path / "s.db") ? dir.path / "real.db" : dir.path / "s.db";
    const std::string before = fs::is_regular_file(file) ? read_file(file) : "";
    const std::vector<TestMessage> twice{echo(Echo{}), echo(Echo{.area = "NET.OTHER"})};
    write_file(dir.path / "in.pkt", build_packet(twice));
    const std::set<std::string> names_before = names_in(dir.path);
    RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart + 60));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "s.db: " + c.error + "; no count holds in this run\n");
    EXPECT_EQ(mask_time_stamps(r.out), processing() + summary(0, 2));
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet(twice)));
    if (!before.empty()) {
      EXPECT_TRUE(same_bytes(read_file(file), before));
    }
    EXPECT_EQ(names_in(dir.path), names_before) << "files made or removed beside the state file";
  }
}

// Another process holding the file past the wait: the run counts nothing,
// both when the lock is there from the start and when it comes only for the
// commit (the packet is then filtered by the counts it read, and the run's
// own arrivals are lost: fewer, never more).
TEST(FloodRun, AStateFileLockedPastTheWaitKeepsTheMail) {
  // Wine's locks are its own: a POSIX lock held here does not stop it.
  if (is_windows_program(kBinary)) GTEST_SKIP() << "Wine's file locks are not the test's";
  TempDir dir;
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "state s.db\nkill copies > 0 within 1d\n");
  write_file(dir.path / "in.pkt", build_packet({echo(Echo{})}));
  std::vector<std::string> env = flood_env(kStart);
  env.push_back("CHAFFER_STATE_WAIT_MS=300");
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env).status, 0);

  struct Case {
    const char* name;
    const char* lock;
    int kills;  ///< the second copy, killed by the count read before the lock bit
  } cases[] = {
      {"locked from the start", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", 0},
      {"locked for writing", "BEGIN IMMEDIATE", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "s.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.lock, nullptr, nullptr, nullptr), SQLITE_OK);
    // A write, so that the exclusive lock is taken now, not at the commit.
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM holds", nullptr, nullptr, nullptr), SQLITE_OK);
    TestMessage copy = echo(Echo{.area = "NET.OTHER"});
    write_file(dir.path / "in.pkt", build_packet({copy}));
    RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("s.db: database is locked; ") +
                         (c.kills ? "this run's arrivals were not saved\n"
                                  : "no count holds in this run\n"));
    EXPECT_EQ(mask_time_stamps(r.out),
              processing() + (c.kills ? kill_line(copy, "1") : "") + summary(c.kills, 1));
    // Whatever the run saw, its arrival is not in the file.
    write_file(dir.path / "in.pkt", build_packet({echo(Echo{.area = "NET.THIRD"})}));
    RunResult after = run_binary(kCheck, {"in.pkt", "r.cfg"}, dir.path, env);
    EXPECT_NE(after.out.find("copies 1\n"), std::string::npos) << after.out;
  }
}

// Root writes any file, whatever its mode: a read-only state file is one
// that the run's user may not write, so root runs chaffer as nobody.
TEST(FloodRun, AReadOnlyStateFileKeepsTheMail) {
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  std::optional<ReachableCopy> copy;
  if (root) {
    if (is_windows_program(kBinary) || is_emulated_program(kBinary))
      GTEST_SKIP() << "root runs it as nobody, and this program runs under Wine or an emulator";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
    copy.emplace(kBinary);
    if (!copy->unreachable.empty())
      GTEST_SKIP() << "nobody could not run chaffer: " << copy->unreachable;
  }
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0777));
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "state s.db\nkill copies > 0 within 1d\n");
  write_file(dir.path / "in.pkt", build_packet({echo(Echo{})}));
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart)).status, 0);
  fs::permissions(dir.path / "s.db", fs::perms(0444));
  const std::string before = read_file(dir.path / "s.db");
  const std::vector<TestMessage> copies{echo(Echo{.area = "NET.OTHER"})};
  write_file(dir.path / "in.pkt", build_packet(copies));
  RunResult r;
  if (root) {
    ASSERT_EQ(chown((dir.path / "in.pkt").c_str(), kNobody, kNobody), 0);
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups",
                                  copy->path,      "in.pkt",        "r.cfg"};
    r = run_binary("/usr/bin/setpriv", args, dir.path, flood_env(kStart + 60));
  } else {
    r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart + 60));
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "s.db: attempt to write a readonly database; no count holds in this run\n");
  EXPECT_EQ(mask_time_stamps(r.out), processing() + summary(0, 1));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet(copies)));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "s.db"), before));
}

// SIGKILL before the commit and after it: a run counts only once its packet
// is committed, and then at most what it saw. The counts never exceed the
// arrivals of the runs that committed, so no later message is killed for a
// count that was not there.
TEST(FloodRun, SigkillAtPointsOfARunNeverCountsTooMuch) {
  // A SIGKILL to Wine's loader need not end the Windows process at once,
  // and the state file's lock here is not Wine's.
  if (is_windows_program(kBinary)) GTEST_SKIP() << "the signal would reach Wine, not chaffer.exe";
  TempDir dir;
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "state s.db\nkill copies > 1000 within 1d\n");
  int area = 0;
  auto packet = [&](int n) {
    std::vector<TestMessage> ms;
    for (int i = 0; i < n; ++i) ms.push_back(echo(Echo{.area = "A" + std::to_string(area++)}));
    return build_packet(ms);
  };
  auto copies = [&] {
    RunResult r = run_binary(kCheck, {"--state"}, dir.path, flood_env(kStart));
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t at = r.out.find("\ncopies\t");
    if (at == std::string::npos) return 0L;
    at = r.out.find('\t', at + 8);
    return std::stol(r.out.substr(at + 1));
  };
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  long committed = 0;
  write_file(dir.path / "in.pkt", packet(7));
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart)).status, 0);
  committed += 7;
  EXPECT_EQ(copies(), committed);

  // Before the commit: its report is stuck in a full pipe.
  {
    const fs::path fifo = dir.path / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    const std::string fill(4096, 'x');
    while (write(writer, fill.data(), fill.size()) > 0) {
    }
    write_file(dir.path / "in.pkt", packet(5));
    int pid = spawn_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart), fifo,
                           dir.path / "err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path / "TAA.AAA"); }));
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_binary(pid), 128 + SIGKILL);
    close(writer);
    close(reader);
    fs::remove(fifo);
    EXPECT_EQ(copies(), committed);
    // What a killed run leaves, put right as chaffer-recover would.
    fs::rename(dir.path / "TAA.AAA", dir.path / "in.pkt");
    fs::remove(dir.path / "in.pkt.TAA.AAA.chaffer");
  }

  // After the commit, waiting for the state file that another holds.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "s.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM holds", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string p = packet(6);
    write_file(dir.path / "in.pkt", p);
    int pid = spawn_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart),
                           dir.path / "out", dir.path / "err");
    ASSERT_TRUE(wait_until([&] {
      return fs::exists(dir.path / "in.pkt") && !fs::exists(dir.path / "TAA.AAA") &&
             !fs::exists(dir.path / "in.pkt.TAA.AAA.chaffer");
    }));
    kill(pid, SIGKILL);
    int status = wait_binary(pid);
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), p)) << "the packet committed";
    long now = copies();
    EXPECT_GE(now, committed);
    EXPECT_LE(now, committed + 6);
    committed = now;
  }

  write_file(dir.path / "in.pkt", packet(4));
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, flood_env(kStart)).status, 0);
  EXPECT_EQ(copies(), committed + 4);
}

}  // namespace
