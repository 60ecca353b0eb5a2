// Signals at points spread over a run on a large packet. A SIGKILL leaves the
// run's files as they were at that instant: the packet path holds nothing,
// the original or the complete rewrite, never a part of one, and
// chaffer-recover puts the rest right. The interruptions chaffer answers
// itself: it leaves the original, or the rewrite once the commit has begun,
// and nothing of its own. With a quarantine directory, chaffer-recover leaves
// in it the killed messages' complete quarantine packet exactly when the
// rewrite committed, and nothing otherwise.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/big_file.h"
#include "support/e2e.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = CHAFFER_BINARY;
const std::string kRecover = CHAFFER_RECOVER_BINARY;
const std::string kTemp = "TAA.AAA";
const std::string kOutput = "in.pkt.TAA.AAA.chaffer";

struct Signal {
  int number;
  const char* name;
  int points;
};
const Signal kSignals[] = {{SIGKILL, "SIGKILL", 30},
                           {SIGTERM, "SIGTERM", 20},
                           {SIGINT, "SIGINT", 20},
                           {SIGHUP, "SIGHUP", 20}};

TEST(Crash, KilledAnywhereTheMailIsRecoverable) {
  // Each killed copy's record, its time masked.
  const std::string kRecord = kill_record("1", 1, "r.cfg", "f */Spammer");
  const std::string pattern = "Some text of a long message.\r\x01Kludge: line\r\xfe\xff";
  BigFile original = BigFile().add(packet_header());
  BigFile rewritten = BigFile().add(packet_header());
  BigFile quarantined = BigFile().add(packet_header());
  for (int i = 0; i < 240; ++i) {
    uint64_t body = 700000 + static_cast<uint64_t>(i % 7) * 100000;
    bool spam = i % 4 == 1;
    TestMessage m{"All", spam ? "Spammer" : "Somebody", "Msg " + std::to_string(i), "", 2};
    std::string start = spam ? "AREA:SPAM\r" : "AREA:TALK\r";
    original.add_message(m, start, pattern, body);
    if (!spam) rewritten.add_message(m, start, pattern, body);
    if (spam) quarantined.add_message(m, start + kRecord, pattern, body + kRecord.size());
    std::string small = packed_message({"To", "From", "Small " + std::to_string(i)});
    original.add(small);
    rewritten.add(small);
  }
  original.add(std::string(2, '\0'));
  rewritten.add(std::string(2, '\0'));
  quarantined.add(std::string(2, '\0'));

  fs::path base = big_file_base(4 * original.size());
  if (base.empty()) GTEST_SKIP() << "no room for three copies of the packet";
  TempDir master(base);
  original.write(master.path / "in.pkt");
  write_file(master.path / "r.cfg", "f */Spammer\n");

  using Clock = std::chrono::steady_clock;
  // Runs to the end first, to spread the signals over how long a run takes.
  auto lay_out = [&](const TempDir& dir) {
    fs::copy_file(master.path / "in.pkt", dir.path / "in.pkt");
    fs::copy_file(master.path / "r.cfg", dir.path / "r.cfg");
  };
  auto start_run = [&](const TempDir& dir, const std::vector<std::string>& env = {}) {
    return spawn_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env, master.path / "out",
                        master.path / "err");
  };
  // The shortest of three, as the first may still be warming the caches.
  Clock::duration run_time = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    TempDir dir(base);
    lay_out(dir);
    Clock::time_point t0 = Clock::now();
    int pid = start_run(dir);
    ASSERT_EQ(wait_binary(pid), 0);
    run_time = std::min(run_time, Clock::now() - t0);
    ASSERT_TRUE(rewritten.matches(dir.path / "in.pkt"));
  }

  for (const Signal& sig : kSignals) {
    const bool answered = sig.number != SIGKILL;
    const std::string undo =
        std::string("interrupted by ") + sig.name + ": putting in.pkt back as it was\n";
    int before_move = 0, under_way = 0, in_commit = 0, done = 0;
    for (int i = 0; i < sig.points; ++i) {
      SCOPED_TRACE(std::string(sig.name) + " at point " + std::to_string(i));
      TempDir dir(base);
      lay_out(dir);
      Clock::time_point t0 = Clock::now();
      int pid = start_run(dir);
      std::this_thread::sleep_until(t0 + run_time * (2 * i + 1) / (2 * sig.points));
      kill(pid, sig.number);
      int status = wait_binary(pid);
      ASSERT_TRUE(status == 128 + sig.number || status == 0) << status;
      const std::string err = read_file(master.path / "err");

      std::set<std::string> files = list_files(dir.path);
      bool temp = files.count(kTemp), output = files.count(kOutput), packet = files.count("in.pkt");
      files.erase(kTemp);
      files.erase(kOutput);
      files.erase("in.pkt");
      EXPECT_EQ(files, (std::set<std::string>{"r.cfg"})) << "nothing else is left";
      if (answered) {
        EXPECT_FALSE(temp || output) << "chaffer left a file of its own";
      }
      if (temp) {
        ASSERT_TRUE(original.matches(dir.path / kTemp));
      }
      ASSERT_TRUE(packet || temp) << "the packet is gone under every name";
      bool packet_is_original = packet && original.matches(dir.path / "in.pkt");
      ASSERT_TRUE(!packet || packet_is_original || rewritten.matches(dir.path / "in.pkt"))
          << "neither the old nor the new packet under the packet path";
      bool linked = packet && output && fs::equivalent(dir.path / "in.pkt", dir.path / kOutput);
      if (temp || output || packet_is_original) {
        EXPECT_NE(status, 0) << "a run that ended left its files or the old packet";
      }

      // What chaffer-recover must find, and the one line it prints for it.
      std::string line;
      if (temp && !packet) {
        line = "in.pkt: put back the original from " + kTemp + "\n";
        ++under_way;
      } else if (temp && packet_is_original) {
        // A move made of a link and an unlink, where the file system has no
        // rename that refuses to replace.
        line = "in.pkt: kept the original, deleted its second name " + kTemp + "\n";
        ++before_move;
      } else if (temp) {
        ASSERT_TRUE(linked) << "the new packet under the packet path but not under its own";
        line = "in.pkt: kept the new packet, deleted the original " + kTemp + "\n";
        ++in_commit;
      } else if (output) {
        line = linked ? "in.pkt: kept the new packet, deleted its second name " + kOutput + "\n"
                      : "in.pkt: kept as it is, deleted the abandoned new packet " + kOutput + "\n";
        ++(linked ? in_commit : before_move);
      } else if (!packet_is_original) {
        EXPECT_EQ(err, "") << "a commit that had begun is carried to its end";
        ++(status == 0 ? done : in_commit);
      } else if (answered) {
        // A signal before chaffer answers them, or before it moved anything,
        // needs no undo.
        std::string early = std::string("interrupted by ") + sig.name + "\n";
        EXPECT_TRUE(err == undo || err == early || err == "") << err;
        ++(err == undo ? under_way : before_move);
      } else {
        ++before_move;
      }
      if (!answered) {
        EXPECT_EQ(err, "");
      }

      RunResult recovered = run_binary(kRecover, {"."}, dir.path);
      EXPECT_EQ(recovered.status, 0);
      EXPECT_EQ(recovered.out, line);
      EXPECT_EQ(recovered.err, "");
      EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}))
          << "chaffer-recover left a file of chaffer's";
      const BigFile& whole = packet && !packet_is_original ? rewritten : original;
      ASSERT_TRUE(whole.matches(dir.path / "in.pkt")) << "the mail is not whole under its path";
    }
    // Not about speed: signals spread over a measured run that all land
    // outside it would have tested nothing.
    EXPECT_GT(under_way, 0) << sig.name;
    std::cout << sig.name << " at " << sig.points << " points over a run of "
              << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count()
              << " ms on " << original.size() / (1 << 20) << " MiB: before the move " << before_move
              << ", under way " << under_way << ", in the commit " << in_commit << ", complete "
              << done << "\n";
  }

  // SIGKILL with CHAFFER_QUARANTINE=q, at points spread over a run that
  // writes a quarter more, and one long after its end. Before chaffer-recover
  // the quarantine packet has its final name only where the rewrite has the
  // packet path; after it, the packet path holds the original and q nothing,
  // or the rewrite and q the killed messages' complete packet.
  // A quarantine packet with its records' times masked, beside the master.
  auto masked = [&](const fs::path& path) {
    const fs::path copy = master.path / "masked.pkt";
    write_file(copy, mask_kill_stamps(read_file(path)));
    return copy;
  };
  const std::regex final_name(R"(\d{8}T\d{6}Z-in\.pkt)");
  const std::regex run_name(R"(\d{8}T\d{6}Z-in\.pkt\.TAA\.AAA\.quarantine)");
  const int points = 12;
  int kept = 0, dropped = 0;
  for (int i = 0; i <= points; ++i) {
    SCOPED_TRACE("SIGKILL with a quarantine at point " + std::to_string(i));
    TempDir dir(base);
    lay_out(dir);
    fs::create_directory(dir.path / "q");
    Clock::time_point t0 = Clock::now();
    int pid = start_run(dir, {"CHAFFER_QUARANTINE=q"});
    auto at = i < points ? run_time * 5 * (2 * i + 1) / (8 * points) : run_time * 4;
    std::this_thread::sleep_until(t0 + at);
    kill(pid, SIGKILL);
    int status = wait_binary(pid);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;

    bool packet = fs::exists(dir.path / "in.pkt");
    bool committed = packet && !original.matches(dir.path / "in.pkt");
    for (const auto& entry : fs::directory_iterator(dir.path / "q")) {
      std::string name = entry.path().filename();
      ASSERT_TRUE(std::regex_match(name, final_name) || std::regex_match(name, run_name)) << name;
      if (std::regex_match(name, final_name)) {
        EXPECT_TRUE(committed) << "a final name before the rewrite had the packet path";
        ASSERT_TRUE(quarantined.matches(masked(entry.path())));
      }
    }

    RunResult recovered = run_binary(kRecover, {".", "q"}, dir.path);
    EXPECT_EQ(recovered.status, 0);
    EXPECT_EQ(recovered.err, "");
    std::set<std::string> files = list_files(dir.path);
    std::string q;
    for (const std::string& name : files)
      if (name.starts_with("q/") && name != "q/") q = name;
    if (!q.empty()) files.erase(q);
    EXPECT_EQ(files, (std::set<std::string>{"in.pkt", "q/", "r.cfg"}))
        << "chaffer-recover left a file of chaffer's";
    packet = fs::exists(dir.path / "in.pkt");
    committed = packet && rewritten.matches(dir.path / "in.pkt");
    ASSERT_TRUE(committed || original.matches(dir.path / "in.pkt"))
        << "the mail is not whole under its path";
    if (committed) {
      ASSERT_TRUE(std::regex_match(q.substr(2), final_name)) << q;
      ASSERT_TRUE(quarantined.matches(masked(dir.path / q)))
          << "the quarantine packet is not whole";
      ++kept;
    } else {
      EXPECT_EQ(q, "") << "a quarantine packet of a run that did not commit";
      ++dropped;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
  std::cout << "SIGKILL with a quarantine at " << points + 1 << " points: " << kept
            << " committed, " << dropped << " put back\n";
}

}  // namespace
