// SIGKILL at points spread over a run on a large packet: whenever the run
// dies, the mail is all there, either the original under one of its two names
// or the complete rewritten packet.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/big_file.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = CHAFFER_BINARY;
constexpr int kKillPoints = 30;

TEST(Crash, KilledAnywhereTheMailIsRecoverable) {
  const std::string pattern = "Some text of a long message.\r\x01Kludge: line\r\xfe\xff";
  BigFile original = BigFile().add(packet_header());
  BigFile rewritten = BigFile().add(packet_header());
  for (int i = 0; i < 240; ++i) {
    uint64_t body = 700000 + static_cast<uint64_t>(i % 7) * 100000;
    bool spam = i % 4 == 1;
    TestMessage m{"All", spam ? "Spammer" : "Somebody", "Msg " + std::to_string(i), "", 2};
    std::string start = spam ? "AREA:SPAM\r" : "AREA:TALK\r";
    original.add_message(m, start, pattern, body);
    if (!spam) rewritten.add_message(m, start, pattern, body);
    std::string small = packed_message({"To", "From", "Small " + std::to_string(i)});
    original.add(small);
    rewritten.add(small);
  }
  original.add(std::string(2, '\0'));
  rewritten.add(std::string(2, '\0'));

  fs::path base = big_file_base(3 * original.size());
  if (base.empty()) GTEST_SKIP() << "no room for three copies of the packet";
  TempDir master(base);
  original.write(master.path / "in.pkt");
  write_file(master.path / "r.cfg", "f */Spammer\n");

  using Clock = std::chrono::steady_clock;
  // Runs to the end first, to spread the kills over how long a run takes.
  auto lay_out = [&](const TempDir& dir) {
    fs::copy_file(master.path / "in.pkt", dir.path / "in.pkt");
    fs::copy_file(master.path / "r.cfg", dir.path / "r.cfg");
  };
  auto start_run = [&](const TempDir& dir) {
    return spawn_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {}, master.path / "out",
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

  int before_move = 0, under_way = 0, done = 0, done_temp_left = 0;
  for (int i = 0; i < kKillPoints; ++i) {
    SCOPED_TRACE("kill point " + std::to_string(i));
    TempDir dir(base);
    lay_out(dir);
    Clock::time_point t0 = Clock::now();
    int pid = start_run(dir);
    std::this_thread::sleep_until(t0 + run_time * (2 * i + 1) / (2 * kKillPoints));
    kill(pid, SIGKILL);
    int status = wait_binary(pid);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;

    std::set<std::string> files = list_files(dir.path);
    bool temp = files.count("TAA.AAA"), packet = files.count("in.pkt");
    files.erase("TAA.AAA");
    files.erase("in.pkt");
    EXPECT_EQ(files, (std::set<std::string>{"r.cfg"})) << "nothing else is left";
    if (temp) {
      // Under way: the original is whole under the temporary name; under the
      // packet path there may be a part of the new packet, or all of it.
      ASSERT_TRUE(original.matches(dir.path / "TAA.AAA"));
      bool complete = packet && rewritten.matches(dir.path / "in.pkt");
      ++(complete ? done_temp_left : under_way);
    } else {
      ASSERT_TRUE(packet) << "the packet is gone under both names";
      if (original.matches(dir.path / "in.pkt")) {
        ++before_move;
      } else {
        ASSERT_TRUE(rewritten.matches(dir.path / "in.pkt")) << "neither the old nor the new packet";
        ++done;
        continue;
      }
    }
    EXPECT_NE(status, 0) << "a run that ended left the old packet";
  }
  // Not about speed: kills spread over a measured run that all land outside
  // it would have tested nothing.
  EXPECT_GT(under_way, 0);
  std::cout << "kill points tried: " << kKillPoints << " over a run of "
            << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count()
            << " ms on " << original.size() / (1 << 20) << " MiB (before the move " << before_move
            << ", under way " << under_way << ", complete with the temporary file left "
            << done_temp_left << ", complete " << done << ")\n";
}

}  // namespace
