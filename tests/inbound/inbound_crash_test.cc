// SIGKILL to chaffer-inbound and everything it started, at points spread over
// a run on a bundle of large packets; then a run to the end. However the
// first run died, every packet of the bundle is in the inbound exactly once,
// filtered, and nothing else is left; with a quarantine, every killed message
// is in exactly one quarantine packet, and nothing else is left there either.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/big_file.h"
#include "support/bundle_writer.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// A chaffer-inbound.exe of the Wine presets runs under Wine, and the chaffer.exe
// beside it with it: one process group still, as Wine starts a program's
// children in its own.
const std::string kInbound =
    program_under_test("CHAFFER_TEST_INBOUND_BINARY", CHAFFER_INBOUND_BINARY);
const std::string kRecover =
    "CHAFFER_RECOVER=" +
    program_run_by_inbound("CHAFFER_TEST_RECOVER_BINARY", CHAFFER_RECOVER_BINARY);
constexpr int kKillPoints = 30;
constexpr int kPackets = 6;

// Starts chaffer-inbound as the leader of a process group of its own, so
// that one kill reaches the chaffer it runs too, as a power cut would.
int start_group(const fs::path& cwd, const fs::path& out, const fs::path& err,
                const std::string& quarantine) {
  const std::string quarantine_env = "CHAFFER_QUARANTINE=" + quarantine;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    putenv(const_cast<char*>(kRecover.c_str()));
    if (!quarantine.empty()) putenv(const_cast<char*>(quarantine_env.c_str()));
    if (is_windows_program(kInbound)) {
      const char* wine = std::getenv("CHAFFER_WINE");
      wine = wine && *wine ? wine : "wine";
      execlp(wine, wine, kInbound.c_str(), "in", "r.cfg", static_cast<char*>(nullptr));
    } else {
      execl(kInbound.c_str(), kInbound.c_str(), "in", "r.cfg", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that the group is there before the kill
  return pid;
}

// A run started here that Wine could not start ended before its end, and
// is made again, as run_binary does its runs; counted, to be told.
int wine_failures = 0;
bool wine_could_not_start(int status, const fs::path& out, const fs::path& err) {
  bool failed = ::wine_could_not_start(kInbound, status, read_file(out), read_file(err));
  wine_failures += failed;
  return failed;
}
constexpr int kWineRetries = 3;

TEST(InboundCrash, KilledAnywhereEveryPacketOfTheBundleArrivesOnce) {
  // Each killed copy's record, its time and the rule file's path (each
  // trial's own) masked.
  const std::string kRecord = kill_record("1", 1, "<FILE>", "f */Spammer");
  const std::string pattern = "A line of a long message.\r\x01Kludge: x\r\xfe\xff";
  std::vector<BigFile> originals, filtered, quarantined;
  for (int p = 0; p < kPackets; ++p) {
    BigFile original = BigFile().add(packet_header({1996, 4, 3, 9, 5, static_cast<int16_t>(p)}));
    BigFile rewritten = original, killed = original;
    for (int i = 0; i < 8 + p; ++i) {
      uint64_t body = 400000 + static_cast<uint64_t>((i * 7 + p) % 5) * 150000;
      bool spam = (i + p) % 3 == 1;
      TestMessage m{"All", spam ? "Spammer" : "Somebody", "Msg " + std::to_string(i), "", 2};
      std::string start = "AREA:TALK\r";
      original.add_message(m, start, pattern, body);
      if (spam)
        killed.add_message(m, start + kRecord, pattern, body + kRecord.size());
      else
        rewritten.add_message(m, start, pattern, body);
      std::string small = packed_message({"To", "From", "Small " + std::to_string(p * 100 + i)});
      original.add(small);
      rewritten.add(small);
    }
    original.add(std::string(2, '\0'));
    rewritten.add(std::string(2, '\0'));
    killed.add(std::string(2, '\0'));
    originals.push_back(original);
    filtered.push_back(rewritten);
    quarantined.push_back(killed);
  }
  uint64_t total = 0;
  for (const BigFile& f : originals) total += f.size();

  fs::path base = big_file_base(5 * total);
  if (base.empty()) GTEST_SKIP() << "no room for the bundle, its packets and a copy";
  TempDir master(base);
  std::vector<BundleEntry> entries;
  for (int p = 0; p < kPackets; ++p) {
    std::string name = "0000100" + std::to_string(p) + ".pkt";
    originals[static_cast<std::size_t>(p)].write(master.path / name);
    entries.push_back({name, "", BundleEntry::file, "", master.path / name});
  }
  write_bundle(master.path / "bundle", entries);
  for (const BundleEntry& e : entries) fs::remove(e.from);
  write_file(master.path / "r.cfg", "f */Spammer\n");

  auto lay_out = [&](const TempDir& dir) {
    fs::create_directory(dir.path / "in");
    fs::create_directory(dir.path / "q");
    fs::copy_file(master.path / "bundle", dir.path / "in" / "0000abcd.we0");
    fs::copy_file(master.path / "r.cfg", dir.path / "r.cfg");
  };
  // Every packet exactly once: each file in the inbound is one of the
  // filtered packets that no other file there is.
  auto each_once = [](const fs::path& dir, std::set<std::string> names,
                      const std::vector<BigFile>& wanted) {
    std::vector<bool> seen(wanted.size(), false);
    for (const std::string& name : names) {
      auto match = std::find_if(wanted.begin(), wanted.end(), [&](const BigFile& f) {
        return !seen[static_cast<std::size_t>(&f - wanted.data())] && f.matches(dir / name);
      });
      if (match == wanted.end()) {
        ADD_FAILURE() << dir / name << " is none of the packets, or one of them a second time";
        continue;
      }
      seen[static_cast<std::size_t>(match - wanted.begin())] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kPackets) << "packets lost in " << dir;
  };
  auto check_delivered = [&](const TempDir& dir, bool with_quarantine) {
    std::set<std::string> names = list_files(dir.path / "in");
    EXPECT_EQ(names.erase(".chaffer-inbound.lock"), 1u);
    each_once(dir.path / "in", names, filtered);
    names = list_files(dir.path / "q");
    if (with_quarantine) {
      const fs::path masked = dir.path / "masked";
      fs::create_directory(masked);
      for (const std::string& name : names)
        write_file(masked / name, mask_kill_stamps(read_file(dir.path / "q" / name), true));
      each_once(masked, names, quarantined);
      fs::remove_all(masked);
    } else
      EXPECT_TRUE(names.empty());
  };

  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool with_quarantine : {false, true}) {
    SCOPED_TRACE(with_quarantine ? "with a quarantine" : "without a quarantine");
    using Clock = std::chrono::steady_clock;
    // The shortest of three runs to the end spreads the kills.
    Clock::duration run_time = Clock::duration::max();
    int retries = 0;
    for (int i = 0; i < 3; ++i) {
      TempDir dir(base);
      lay_out(dir);
      Clock::time_point t0 = Clock::now();
      const std::string quarantine = with_quarantine ? (dir.path / "q").string() : "";
      int pid = start_group(dir.path, master.path / "out", master.path / "err", quarantine);
      int status = wait_binary(pid);
      if (wine_could_not_start(status, master.path / "out", master.path / "err") &&
          retries++ < kWineRetries) {
        --i;
        continue;
      }
      ASSERT_EQ(status, 0) << read_file(master.path / "err");
      run_time = std::min(run_time, Clock::now() - t0);
      check_delivered(dir, with_quarantine);
    }

    int before = 0, unpacking = 0, delivering = 0, in_chaffer = 0, done = 0;
    // Kills the run after delay, runs chaffer-inbound again and checks every
    // packet; says where the kill landed: -1 before the unpacking, 0 in it,
    // 1 after it.
    auto kill_at = [&](Clock::duration delay) {
      TempDir dir(base);
      lay_out(dir);
      Clock::time_point t0 = Clock::now();
      const std::string quarantine = with_quarantine ? (dir.path / "q").string() : "";
      int pid = start_group(dir.path, master.path / "out", master.path / "err", quarantine);
      std::this_thread::sleep_until(t0 + delay);
      kill(-pid, SIGKILL);
      int status = wait_binary(pid);
      EXPECT_TRUE(status == 128 + SIGKILL || status == 0 ||
                  wine_could_not_start(status, master.path / "out", master.path / "err"))
          << status << ": " << read_file(master.path / "out") << read_file(master.path / "err");
      // Whatever chaffer the kill caught is gone too before the next run: as
      // an orphan it comes to this process, which waits for it.
      while (waitpid(-pid, nullptr, 0) > 0) {
      }

      int where = 1;
      fs::path priv = dir.path / "in" / ".chaffer-inbound";
      if (fs::exists(priv / "0000abcd.we0.unpacking")) {
        ++unpacking;
        where = 0;
      } else if (fs::exists(priv / "0000abcd.we0.unpacked")) {
        ++(fs::exists(priv / "filter" / "0000abcd.we0") &&
                   !fs::is_empty(priv / "filter" / "0000abcd.we0")
               ? in_chaffer
               : delivering);
      } else if (fs::exists(dir.path / "in" / "0000abcd.we0")) {
        ++before;
        where = -1;
      } else {
        ++done;
      }

      std::vector<std::string> env = {kRecover};
      if (with_quarantine) env.push_back("CHAFFER_QUARANTINE=" + quarantine);
      RunResult again = run_binary(kInbound, {"in", "r.cfg"}, dir.path, env);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err, "");
      check_delivered(dir, with_quarantine);
      return where;
    };
    Clock::duration last_before = Clock::duration::zero(), first_after = run_time;
    for (int i = 0; i < kKillPoints; ++i) {
      SCOPED_TRACE("kill point " + std::to_string(i));
      const Clock::duration delay = run_time * (2 * i + 1) / (2 * kKillPoints);
      const int where = kill_at(delay);
      if (where < 0) last_before = std::max(last_before, delay);
      if (where > 0) first_after = std::min(first_after, delay);
    }
    // The unpacking can be shorter than the step between two kill points
    // (under Wine, on a loaded machine): then it is looked for between the
    // last kill before it and the first after it. There a run's start varies
    // by more than the unpacking lasts, so a kill before it can come later
    // than one after it, and the two close in on a point that each kill
    // misses by chance: then they are moved a step apart again around it.
    const Clock::duration step = run_time / kKillPoints;
    for (int i = 0; unpacking == 0 && i < 24; ++i) {
      SCOPED_TRACE("kill point between " + std::to_string(i));
      if (first_after - last_before < step / 8) {
        const Clock::duration middle = last_before + (first_after - last_before) / 2;
        last_before = std::max(Clock::duration::zero(), middle - step);
        first_after = std::min(run_time, middle + step);
      }
      const Clock::duration delay = last_before + (first_after - last_before) / 2;
      const int where = kill_at(delay);
      if (where < 0) last_before = delay;
      if (where > 0) first_after = delay;
    }
    // Not about speed: kills spread over a measured run that all land outside
    // the bundle's work would have tested nothing.
    EXPECT_GT(unpacking, 0) << "before the unpacking " << before << ", delivering "
                            << delivering + in_chaffer << ", done " << done;
    EXPECT_GT(delivering + in_chaffer, 0);
    std::cout << "kill points tried: " << before + unpacking + delivering + in_chaffer + done
              << " over a run of "
              << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count()
              << " ms on a bundle of " << kPackets << " packets, " << total / (1 << 20)
              << " MiB (before the unpacking " << before << ", unpacking " << unpacking
              << ", delivering " << delivering + in_chaffer << ", of that while chaffer ran "
              << in_chaffer << ", done " << done << "; Wine could not start a program "
              << wine_failures + wine_start_retries() << " times)\n";
  }
}

}  // namespace
