// The judging thread in the real chaffer, end to end: what it meets is told
// by the run, in the run's order, in a log that holds both streams (a cron
// job's ">>log 2>&1"), as a run that judges alone tells it.
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);

constexpr long long kNow = 1798000000;

TestMessage echo(int i, const std::string& text, const std::string& msgid = "") {
  const std::string area = "AREA" + std::to_string(i);
  return TestMessage{"All", "Anna", "Hello",
                     "AREA:" + area + "\r" + (msgid.empty() ? "" : "\x01MSGID: " + msgid + "\r") +
                         text + "--- GoldED+\r * Origin: a node (2:5020/1)\r",
                     2};
}

// Overwrites the pages of the table that keeps arrivals by their MSGID, and
// of its indexes: a file that opens as it should and fails at the first
// lookup of a MSGID. The run that made it kept few, so that each is its
// root page alone.
void damage_msgid_table(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT page_size FROM pragma_page_size), rootpage "
                               "FROM sqlite_schema WHERE tbl_name = 'seen' AND rootpage > 1",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::pair<long long, long long>> pages;
  while (sqlite3_step(s) == SQLITE_ROW)
    pages.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  sqlite3_close(db);
  ASSERT_FALSE(pages.empty()) << "the state file has no table \"seen\" to damage";
  std::string bytes = read_file(file);
  for (const auto& [size, page] : pages)
    for (long long i = (page - 1) * size; i < page * size; ++i)
      bytes.at(static_cast<std::size_t>(i)) = static_cast<char>(i * 7 + 3);
  write_file(file, bytes);
}

// A state file that fails part of the way through a packet large enough to
// be judged by the thread ahead of the run: copies of one text, each killed
// by the count, until the first message with a MSGID finds the file
// damaged. The log holds the kills up to there, then the line of the state
// file once, whole, on a line of its own, then the summary; the messages
// from there on are kept, and the file is left as it was.
TEST(JudgeAheadRun, AStateFileThatFailsPartWayIsOneLineInTheRunsPlace) {
  if (is_windows_program(kBinary))
    GTEST_SKIP() << "under Wine a Windows program does not see its standard output and error "
                    "stream as the one file they are";
  if (is_emulated_program(kBinary))
    GTEST_SKIP() << "the shell cannot start it without its emulator";
  TempDir dir;
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "state s.db\nkill copies > 0 within 1d\n");
  const std::vector<std::string> env{"CHAFFER_MATCH=m.cfg",
                                     "CHAFFER_STATE_NOW=" + std::to_string(kNow)};
  std::vector<TestMessage> earlier;
  for (int i = 0; i < 20; ++i)
    earlier.push_back(echo(i, "Old news.\r", "2:5020/1 " + std::to_string(i)));
  write_file(dir.path / "in.pkt", build_packet(earlier));
  ASSERT_EQ(run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env).status, 0);
  damage_msgid_table(dir.path / "s.db");
  const std::string damaged = read_file(dir.path / "s.db");

  // Over 256 KiB, the least that the thread judges.
  constexpr int kMessages = 500, kFails = 300;
  const std::string text = "Buy cheap watches now!\r" + std::string(900, 'x') + "\r";
  std::vector<TestMessage> all, kept;
  std::string log = "the last job's line, left open" + processing();
  for (int i = 0; i < kMessages; ++i) {
    all.push_back(echo(i, text, i == kFails ? "2:5020/1 77" : ""));
    if (i == kFails)
      log += "\ns.db: database disk image is malformed; no count holds in this run\n";
    if (i == 0 || i >= kFails)
      kept.push_back(all.back());
    else
      log += "\n<TS> CHAFFER Killed AREA" + std::to_string(i) +
             ": Anna to All Subj:Hello by match rule: 1";
  }
  const std::string packet = build_packet(all);
  ASSERT_GT(packet.size(), 256u * 1024);
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "log", "the last job's line, left open");
  RunResult r =
      run_binary("/bin/sh", {"-c", "exec \"$0\" \"$@\" >>log 2>&1", kBinary, "in.pkt", "r.cfg"},
                 dir.path, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string written = mask_time_stamps(read_file(dir.path / "log"));
  // The summary's seconds are the machine's.
  ASSERT_GE(written.size(), log.size());
  EXPECT_EQ(written.substr(0, log.size()), log);
  EXPECT_TRUE(std::regex_match(written.substr(log.size()),
                               std::regex("\n<TS> CHAFFER Killed: " + std::to_string(kFails - 1) +
                                          "/" + std::to_string(kMessages) + " in [0-9]+s")))
      << written.substr(log.size());
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet(kept)));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "s.db"), damaged));
}

}  // namespace
