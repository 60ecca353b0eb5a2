// End to end: chaffer-inbound as the gate between the mailer's inbound and
// the tosser's (-t TOSSDIR). The mailer may put mail into the inbound at any
// moment, a round may be killed at any moment, and many rounds may start at
// once: whatever happens, every message ends up exactly once, filtered, in
// the toss directory or in the quarantine, and nothing unfiltered ever
// reaches the toss directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "stream/stream.h"
#include "support/bundle_writer.h"
#include "support/bytes.h"
#include "support/e2e.h"
#include "support/failure.h"
#include "support/kill_record.h"
#include "support/message_record.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kInbound =
    program_under_test("CHAFFER_TEST_INBOUND_BINARY", CHAFFER_INBOUND_BINARY);
// The chaffer that the round is held against, run by the test itself.
const std::string kChaffer = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);
const std::string kRecover =
    "CHAFFER_RECOVER=" +
    program_run_by_inbound("CHAFFER_TEST_RECOVER_BINARY", CHAFFER_RECOVER_BINARY);
const std::string kNoRecover =
    "CHAFFER_RECOVER=" + program_run_by_inbound("CHAFFER_TEST_TRUE_BINARY", "true");
const bool kWindows = is_windows_program(kInbound);
const std::string kRules = "f */Spam Sender\n";
const std::string kSpammer = "Spam Sender";
const std::string kLock = ".chaffer-inbound.lock";
const std::string kDate = "03.04.1996 09:05:00";
const std::string kNotArchive = "not a ZIP, 7-Zip, RAR or LHA archive";

#define SKIP_ON_WINDOWS(why) \
  if (kWindows) GTEST_SKIP() << why

TestMessage echo(const std::string& from, const std::string& subject) {
  return {"All", from, subject, "AREA:TALK\r\x01MSGID: 2:5020/1 1\rText of " + subject + ".\r", 2};
}

std::string bundle_line(const std::string& bundle, const std::string& text) {
  return "\n<TS> CHAFFER Bundle " + bundle + ": " + text;
}

// The total line that ends every round, its seconds masked as 0.
std::string round_line(int packets, int bundles, int killed, int held) {
  auto counted = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "\n<TS> CHAFFER Round: " + counted(packets, "packet", "packets") + ", " +
         counted(bundles, "bundle", "bundles") + ", " + std::to_string(killed) + " killed, " +
         std::to_string(held) + " held in 0s";
}

// The kills of every summary line in lines.
int killed_in(const std::string& lines) {
  static const std::regex kills("CHAFFER Killed: ([0-9]+)/");
  int killed = 0;
  for (std::sregex_iterator m(lines.begin(), lines.end(), kills), end; m != end; ++m)
    killed += std::stoi((*m)[1].str());
  return killed;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The subjects of a packet's messages in order, as chaffer's own packet code
// reads them; a packet that it cannot read ends the list with its failure.
std::vector<std::string> subjects_of(const std::string& packet) {
  std::vector<std::string> subjects;
  const std::string failure = failure_of([&] {
    Reader in = memory_reader(packet.data(), packet.size());
    skip_packet_header(in);
    MessageRecord m;
    while (read_message(in, m)) {
      subjects.push_back(m.subject);
      skip_message(in, m);
    }
  });
  if (!failure.empty()) subjects.push_back("(unreadable: " + failure + ")");
  return subjects;
}

using Arrival = std::pair<std::string, std::string>;  // a name in the inbound, its bytes

// The mail sent into an inbound, packet by packet, every message with a
// subject of its own ("M17"), so that where each one went can be counted;
// about a third are from the spammer whom the rules kill.
struct Mail {
  explicit Mail(unsigned seed) : random(seed) {}
  std::mt19937 random;
  std::vector<std::vector<TestMessage>> packets;
  int messages = 0;
  int kills = 0;

  std::string packet() {
    std::vector<TestMessage> ms;
    for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n) {
      const bool spam = std::uniform_int_distribution<int>(0, 2)(random) == 0;
      ms.push_back(echo(spam ? kSpammer : "John Doe", "M" + std::to_string(++messages)));
      kills += spam;
    }
    packets.push_back(ms);
    return build_packet(ms);
  }
  Arrival loose(unsigned number) { return {hex_name(number, "pkt"), packet()}; }
  // A ZIP of one to three packets.
  Arrival bundle(unsigned number) {
    std::vector<BundleEntry> entries;
    for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n)
      entries.push_back({hex_name(static_cast<unsigned>(n), "pkt"), packet()});
    return {hex_name(number, "we0"), make_bundle(entries)};
  }
  static std::string hex_name(unsigned number, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.%s", number, suffix);
    return name;
  }

  // Every message exactly once: a kept one in one of toss's packets, a
  // killed one in one of the quarantine's; and toss holds each packet as the
  // rules leave it, once, under a fresh name, and nothing else.
  void check(const fs::path& toss, const fs::path& quarantine) const {
    std::map<std::string, int> tossed, quarantined;
    std::multiset<std::string> toss_packets, filtered;
    auto count = [](const fs::path& dir, const std::regex& names, std::map<std::string, int>& seen,
                    std::multiset<std::string>* bytes) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!std::regex_match(name, names) || !e.is_regular_file() || e.is_symlink()) {
          ADD_FAILURE() << dir / name << " should not be there";
          continue;
        }
        const std::string packet = read_file(e.path());
        if (bytes) bytes->insert(packet);
        for (const std::string& subject : subjects_of(packet)) ++seen[subject];
      }
    };
    count(toss, std::regex("[0-9a-f]{8}\\.pkt"), tossed, &toss_packets);
    count(quarantine, std::regex("[0-9]{8}T[0-9]{6}Z-.+\\.pkt"), quarantined, nullptr);

    std::string lost, twice, unfiltered, strays;
    for (const std::vector<TestMessage>& p : packets) {
      std::vector<TestMessage> kept;
      for (const TestMessage& m : p) {
        const bool spam = m.from == kSpammer;
        if (!spam) kept.push_back(m);
        const int in_toss = tossed[m.subject], in_quarantine = quarantined[m.subject];
        if (in_toss + in_quarantine == 0) lost += " " + m.subject;
        if (in_toss + in_quarantine > 1) twice += " " + m.subject;
        if (spam && in_toss > 0) unfiltered += " " + m.subject;
        if (!spam && in_quarantine > 0) strays += " " + m.subject + " (kept, in the quarantine)";
        tossed.erase(m.subject);
        quarantined.erase(m.subject);
      }
      filtered.insert(build_packet(kept));
    }
    for (const auto& [subject, n] : tossed) strays += " " + subject + " (in toss)";
    for (const auto& [subject, n] : quarantined) strays += " " + subject + " (in the quarantine)";
    EXPECT_EQ(lost, "") << "messages lost";
    EXPECT_EQ(twice, "") << "messages delivered twice";
    EXPECT_EQ(unfiltered, "") << "killed messages in " << toss;
    EXPECT_EQ(strays, "") << "messages that were never sent, or are in the wrong place";
    EXPECT_TRUE(toss_packets == filtered)
        << "the packets of " << toss << " are not the packets sent, each filtered, once";
  }
};

// What a round through the toss directory may leave in the inbound: the
// lock, and the private directory's own directories, empty.
void expect_no_mail_left(const fs::path& in) {
  for (const auto& [name, bytes] : files_of(in))
    if (name != kLock && bytes != "<dir>") ADD_FAILURE() << name << " is left in the inbound";
}

// A working directory with the rule file r.cfg, the inbound in/, the toss
// directory toss/ and the quarantine q/.
struct Gate {
  Gate() {
    fs::create_directory(in);
    fs::create_directory(toss);
    fs::create_directory(q);
    write_file(top.path / "r.cfg", kRules);
  }
  TempDir top;
  fs::path in = top.path / "in";
  fs::path toss = top.path / "toss";
  fs::path q = top.path / "q";
  fs::path held = in / ".chaffer-inbound" / "held";

  // As a mailer puts a file in: written whole under another name first, then
  // renamed, so that a round never sees it half written.
  void put(const Arrival& a) const {
    const fs::path part = top.path / (a.first + ".part");
    write_file(part, a.second);
    fs::rename(part, in / a.first);
  }
  std::vector<std::string> env(const std::string& recover = kNoRecover) const {
    return {recover, "CHAFFER_QUARANTINE=" + q.string()};
  }
  static std::vector<std::string> args(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"-t", "toss", "in", "r.cfg"});
    return options;
  }
  RunResult run(const std::vector<std::string>& options = {}) const {
    return run_binary(kInbound, args(options), top.path, env());
  }
  // A path below the working directory as chaffer-inbound names it: under
  // Wine its working directory is a DOS path, and the rest is joined on.
  std::string shown(const fs::path& path) const {
    if (!kWindows) return path.string();
    std::string dos = "Z:" + top.path.string();  // Wine's drive Z: is the Unix root
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos + "/" + path.lexically_relative(top.path).generic_string();
  }
};

// A started round: its streams in files of the test's own.
struct Started {
  TempDir streams;
  fs::path out = streams.path / "out", err = streams.path / "err";
  int pid = 0;
  std::string stdout_so_far() const { return fs::exists(out) ? read_file(out) : ""; }
};

// The mailer puts mail in while a long round runs: each arrival waits for a
// point of the round's progress, drawn at random, so that arrivals land all
// through it on any machine. The round takes what it sees, the next round the
// rest, and between them everything is delivered once and filtered.
TEST(Toss, MailThatArrivesDuringARoundIsDeliveredOnceAndFiltered) {
  constexpr unsigned kBefore = 300, kArrivals = 60;
  Mail mail(1);
  Gate gate;
  for (unsigned i = 1; i <= kBefore; ++i) gate.put(mail.loose(i));
  std::vector<Arrival> arrivals;
  std::vector<std::size_t> after;  // how many packets the round has begun when each arrives
  std::uniform_int_distribution<std::size_t> point(0, kBefore);
  for (unsigned i = 1; i <= kArrivals; ++i) {
    arrivals.push_back(i % 3 ? mail.loose(0x10000000 + i) : mail.bundle(0x20000000 + i));
    after.push_back(point(mail.random));
  }
  std::sort(after.begin(), after.end());

  Started round;
  round.pid = spawn_binary(kInbound, Gate::args(), gate.top.path, gate.env(), round.out, round.err);
  std::atomic<bool> ended{false};
  std::thread mailer([&] {
    std::mt19937 pause(2);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      while (!ended && count_of(round.stdout_so_far(), "Processing packet") < after[i])
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(pause)));
      gate.put(arrivals[i]);
    }
  });
  const int status = wait_binary(round.pid);
  ended = true;
  mailer.join();
  const std::string first_out = read_file(round.out);
  EXPECT_EQ(status, 0) << read_file(round.err);
  EXPECT_EQ(read_file(round.err), "");

  RunResult next = gate.run();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  expect_no_mail_left(gate.in);
  mail.check(gate.toss, gate.q);
  // No packet was filtered twice, none left out.
  const std::string out = mask_time_stamps(first_out + next.out);
  EXPECT_EQ(count_of(out, "CHAFFER Processing packet"), mail.packets.size());
  EXPECT_EQ(count_of(out, "\n<TS> CHAFFER Killed TALK: Spam Sender"),
            static_cast<std::size_t>(mail.kills));
  std::cout << "the first round took " << mail.packets.size() - count_of(next.out, "Processing")
            << " of " << mail.packets.size() << " packets\n";
}

// Bundles that cannot be passed whole: a bundle with an entry that is no
// packet delivers its packets, filtered, and is held; one that cannot be read
// at all is held whole. Nothing of them but those filtered packets reaches
// the toss directory, and holding is no failure. With -u they go to the
// tosser as they came, under their own names, none of their packets
// filtered.
TEST(Toss, BundlesThatCannotBePassedAreHeld) {
  const TestMessage hello = echo("John Doe", "Hello"), spam = echo(kSpammer, "Buy now");
  const std::string packet = build_packet({hello, spam}), filtered = build_packet({hello});
  const std::string loose = build_packet({spam, hello, hello}),
                    loose_filtered = build_packet({hello, hello});
  const std::string zip = make_bundle({{"00000001.pkt", packet}}, BundleFormat::zip_stored);
  std::string damaged = zip;
  damaged[damaged.find("Text of Hello")] ^= 0x20;  // the entry's CRC no longer fits
  std::string random_bytes;
  std::mt19937 random(3);
  for (int i = 0; i < 4096; ++i) random_bytes += static_cast<char>(random() & 0xff);
  struct Row {
    std::string name;
    std::string bundle;
    std::string reason;
    bool delivers = false;         // its packet is filtered and delivered
    bool libarchive_says = false;  // a line of libarchive's own on the error stream
  };
  const Row rows[] = {
      {"a packet and a text",
       make_bundle({{"00000001.pkt", packet}, {"readme.txt", "Hello, sysop.\n"}}),
       "holds readme.txt, which is no packet", true},
      {"random bytes", random_bytes, kNotArchive, false, true},
      {"an ARJ header", std::string("\x60\xea\x29\x00\x1e\x07\x01\x00", 8) + std::string(40, '\0'),
       kNotArchive, false, true},
      {"an encrypted entry", make_bundle({{"00000001.pkt", packet}}, BundleFormat::zip_encrypted),
       "holds an encrypted entry"},
      {"a ZIP whose data does not check", damaged, "damaged archive", false, true},
      {"a ZIP cut short", zip.substr(0, zip.size() / 2), "cut short"},
  };
  const std::string name = "0000abcd.su0";
  enum class Mode { held, held_in_dir, left };
  for (const Row& r : rows) {
    for (Mode mode : {Mode::held, Mode::held_in_dir, Mode::left}) {
      SCOPED_TRACE(r.name + (mode == Mode::held          ? ", held in the private directory"
                             : mode == Mode::held_in_dir ? ", held in -H DIR"
                                                         : ", -u"));
      Gate gate;
      gate.put({name, r.bundle});
      gate.put({"00000009.pkt", loose});
      std::vector<std::string> options;
      fs::path held = gate.held;
      std::string held_as = name;
      if (mode == Mode::left) options = {"-u"};
      if (mode == Mode::held_in_dir) {
        // Never replacing a file: the bundle of that name held before stays.
        held = gate.top.path / "held";
        fs::create_directory(held);
        write_file(held / name, "held before");
        held_as = name + ".1";
        options = {"-H", "held"};
      }
      RunResult res = gate.run(options);
      EXPECT_EQ(res.status, 0) << res.err;
      const bool delivers = r.delivers && mode != Mode::left;
      const std::string line = mode == Mode::left
                                   ? "left for the tosser (" + r.reason + ")"
                                   : (delivers ? "1 packet; " : "") + std::string("held in ") +
                                         gate.shown(held) + " (" + r.reason + ")";
      EXPECT_EQ(mask_time_stamps(res.out),
                processing(kDate, "00000009.pkt") + killed("TALK", kSpammer, "All", "Buy now", 1) +
                    summary(1, 3) +
                    (delivers ? processing(kDate, "00000001.pkt") +
                                    killed("TALK", kSpammer, "All", "Buy now", 1) + summary(1, 2)
                              : "") +
                    bundle_line(name, line) +
                    round_line(delivers ? 2 : 1, 1, delivers ? 2 : 1, mode == Mode::left ? 0 : 1));
      if (r.libarchive_says)
        EXPECT_TRUE(std::regex_match(res.err, std::regex("chaffer-inbound: " + name + ": .+\n")))
            << res.err;
      else
        EXPECT_EQ(res.err, "");

      std::multiset<std::string> tossed, expected = {loose_filtered};
      if (delivers) expected.insert(filtered);
      for (const auto& [file, bytes] : files_of(gate.toss)) {
        if (mode == Mode::left && file == name) {
          EXPECT_EQ(bytes, r.bundle);
          continue;
        }
        EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{8}\\.pkt"))) << file;
        tossed.insert(bytes);
      }
      if (mode == Mode::left) {
        EXPECT_TRUE(fs::exists(gate.toss / name));
      }
      EXPECT_TRUE(tossed == expected) << "the toss directory holds " << tossed.size() << " files";

      // Besides what is named here, the private directory may stay, empty.
      Files in = files_of(gate.in);
      std::erase_if(in, [](const auto& f) {
        return f.first.starts_with(".chaffer-inbound") && f.second == "<dir>";
      });
      Files expected_in = {{kLock, ""}};
      if (mode == Mode::held) expected_in[".chaffer-inbound/held/" + name] = r.bundle;
      EXPECT_EQ(in, expected_in);
      if (mode == Mode::held_in_dir)
        expect_files(held, {{name, "held before"}, {held_as, r.bundle}});
      if (mode == Mode::held && !kWindows) {
        struct stat st;
        ASSERT_EQ(stat(gate.held.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
  }
}

// The calls by which a round changes what the disk holds, as strace names
// them: every step of a batch (a claim, a rewrite taking its place, a
// quarantine packet taking its name, an original going, a hand-over, each
// sync) begins with one of them.
const std::set<std::string> kSteps = {"mkdir", "mkdirat", "rename", "renameat",  "renameat2",
                                      "link",  "linkat",  "unlink", "unlinkat",  "rmdir",
                                      "fsync", "sync",    "syncfs", "fdatasync", "ftruncate"};

// SIGKILL to a round just before each of those calls in turn, by strace's
// injection: the n-th renameat2, the n-th syncfs and so on, over a round of
// loose packets and bundles with kills and a quarantine; then a round to the
// end. However the first died, every message is in exactly one place,
// filtered, and nothing of the round's own is left.
TEST(Toss, KilledAtEveryStepARoundLeavesEveryMessageOnce) {
  SKIP_ON_WINDOWS("strace follows no program under Wine");
  if (is_emulated_program(kInbound)) GTEST_SKIP() << "strace would follow the emulator";
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace) || std::system((strace + " -o /dev/null true").c_str()) != 0)
    GTEST_SKIP() << "no strace that may trace here";
  constexpr int kMostKills = 240;
  Mail mail(4);
  std::vector<Arrival> inbound;
  for (unsigned i = 1; i <= 20; ++i) inbound.push_back(mail.loose(i));
  for (unsigned i = 1; i <= 3; ++i) inbound.push_back(mail.bundle(0x1000 + i));
  // Names from outside with a blank and a line end, which a round keeps in
  // the names of its own files and must never read as two.
  Arrival odd = mail.loose(21);
  odd.first = "a b\nc.pkt";
  inbound.push_back(odd);
  odd = mail.bundle(0x1004);
  odd.first = "d e\nf.su0";
  inbound.push_back(odd);
  auto lay_out = [&](const Gate& gate) {
    for (const Arrival& a : inbound) gate.put(a);
  };
  // The leak checker cannot run under ptrace.
  auto traced = [](const Gate& gate) {
    std::vector<std::string> env = gate.env(kRecover);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  };

  // The steps of a whole round, counted.
  std::map<std::string, int> steps;
  {
    Gate gate;
    lay_out(gate);
    TempDir log;
    std::string trace = "trace=";
    for (const std::string& step : kSteps) trace += step + ",";
    trace.pop_back();
    std::vector<std::string> args = {"-qq", "-o",  (log.path / "calls").string(),
                                     "-e",  trace, kInbound};
    for (const std::string& a : Gate::args()) args.push_back(a);
    RunResult res = run_binary(strace, args, gate.top.path, traced(gate));
    ASSERT_EQ(res.status, 0) << res.err;
    mail.check(gate.toss, gate.q);
    std::istringstream calls(read_file(log.path / "calls"));
    for (std::string line; std::getline(calls, line);) {
      const std::string name = line.substr(0, line.find('('));
      if (kSteps.count(name)) ++steps[name];
    }
  }
  int total = 0;
  for (const auto& [name, n] : steps) total += n;
  ASSERT_GT(total, 0);
  const int stride = (total + kMostKills - 1) / kMostKills;

  int killed = 0, ran_out = 0, tried = 0;
  for (const auto& [name, n] : steps) {
    for (int when = 1; when <= n; when += stride) {
      SCOPED_TRACE("killed before " + name + " number " + std::to_string(when));
      ++tried;
      Gate gate;
      lay_out(gate);
      std::vector<std::string> args = {
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + name,
          "-e",
          "inject=" + name + ":signal=KILL:when=" + std::to_string(when),
          kInbound};
      for (const std::string& a : Gate::args()) args.push_back(a);
      RunResult res = run_binary(strace, args, gate.top.path, traced(gate));
      EXPECT_TRUE(res.status == 128 + SIGKILL || res.status == 0) << res.status << ": " << res.err;
      ++(res.status == 0 ? ran_out : killed);

      RunResult again = run_binary(kInbound, Gate::args(), gate.top.path, gate.env(kRecover));
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err, "");
      expect_no_mail_left(gate.in);
      mail.check(gate.toss, gate.q);
      if (testing::Test::HasFailure()) return;  // one broken step says it; the rest repeat it
    }
  }
  // A round that ends before the call it was to be killed at tested nothing.
  EXPECT_GT(killed, tried / 2) << ran_out << " rounds ended before their kill";
  std::cout << "kills: " << killed << " of " << total << " steps (";
  for (const auto& [name, n] : steps) std::cout << " " << name << " " << n;
  std::cout << " ); " << ran_out << " rounds ended before their kill\n";
}

// Sixteen rounds started at once on one inbound, half of them waiting for the
// lock and half not: one works at a time, the others wait or give up with 75,
// and between them every message is delivered once.
TEST(Toss, SixteenRoundsAtOnceDeliverEveryMessageOnce) {
  constexpr int kRounds = 16;
  Mail mail(5);
  Gate gate;
  for (unsigned i = 1; i <= 100; ++i) gate.put(mail.loose(i));
  for (unsigned i = 1; i <= 10; ++i) gate.put(mail.bundle(0x1000 + i));
  std::vector<std::unique_ptr<Started>> rounds;
  for (int i = 0; i < kRounds; ++i) {
    rounds.push_back(std::make_unique<Started>());
    Started& r = *rounds.back();
    r.pid = spawn_binary(
        kInbound,
        Gate::args(i % 2 ? std::vector<std::string>{"-w", "0"} : std::vector<std::string>{}),
        gate.top.path, gate.env(), r.out, r.err);
  }
  std::string out;
  int finished = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    Started& r = *rounds[static_cast<std::size_t>(i)];
    const int status = wait_binary(r.pid);
    // A Windows program ends its lines with CR LF.
    const std::string err = std::regex_replace(read_file(r.err), std::regex("\r\n"), "\n");
    EXPECT_TRUE(status == 0 || status == 75) << status << ": " << err;
    if (status == 0) {
      ++finished;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(read_file(r.out), "");
      EXPECT_TRUE(err.ends_with("; nothing done\n")) << err;
      EXPECT_EQ(i % 2, 1) << "a round that waits gave up";
    }
    out += read_file(r.out);
  }
  EXPECT_GE(finished, kRounds / 2);
  expect_no_mail_left(gate.in);
  mail.check(gate.toss, gate.q);
  out = mask_time_stamps(out);
  EXPECT_EQ(count_of(out, "CHAFFER Processing packet"), mail.packets.size());
  EXPECT_EQ(count_of(out, "\n<TS> CHAFFER Killed TALK: Spam Sender"),
            static_cast<std::size_t>(mail.kills));
}

// A round's verdicts are chaffer's: over K packets it prints what K runs of
// chaffer print, one after another in the order of the packets' names, and
// leaves in the toss directory what they leave; with the rules alone, with a
// match file of a body pattern, and with one that counts copies in a state
// file, whose counts go on from packet to packet as from run to run.
TEST(Toss, ARoundJudgesEachPacketAsChafferDoes) {
  const TestMessage hello = echo("John Doe", "Hello"), spam = echo(kSpammer, "Buy now"),
                    reply = echo("Jane", "Re: Hello");
  TestMessage casino = echo("Max", "Win big");
  casino.body = "AREA:TALK\rVisit http://CASINO.example now.\r";
  // Copies of one text, each a message of its own (a MSGID of its own): the
  // same message again is no copy.
  auto watches = [](int n) {
    return TestMessage{
        "All", "Ann", "Watches",
        "AREA:TALK\r\x01MSGID: 2:5020/9 " + std::to_string(n) + "\rCheap watches!\r"};
  };
  auto at = [](int16_t second) { return TestDate{1996, 4, 3, 9, 5, second}; };
  const std::vector<Arrival> packets = {
      {"00000001.pkt", build_packet({hello, spam, reply}, at(1))},
      {"00000002.pkt", build_packet({hello, watches(1)}, at(2))},
      {"00000003.pkt", build_packet({}, at(3))},
      {"00000004.pkt", build_packet({spam, spam}, at(4))},
      {"00000005.pkt", build_packet({casino, watches(2), reply}, at(5))},
      {"00000006.pkt", build_packet({watches(3), {"All", "X", "Y", "AREA:TALK\r", 3}}, at(6))},
      {"00000007.pkt", build_packet({watches(4), casino}, at(7))},
      {"00000008.pkt", build_packet({spam, casino, watches(5)}, at(8))},
  };
  // chaffer-release put the last one back: it passes unfiltered.
  const std::string released = "00000008.pkt";
  struct Row {
    std::string name;
    std::string match;  // the match file, "" for none
  };
  const Row rows[] = {
      {"the rules alone", ""},
      {"a match file with a body pattern", "kill body /casino\\.example/i reason casino\n"},
      {"a match file that counts copies",
       "state s.db\nkill copies > 0 within 1d reason flood\nkill body /casino/i\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each side in a directory of its own: r.cfg, m.cfg (and its state
    // file beside it), the quarantine q/ with the release ticket.
    auto lay_out = [&](const fs::path& dir) {
      write_file(dir / "r.cfg", kRules);
      fs::create_directory(dir / "q");
      write_file(dir / "q" / (released + ".released"), packets.back().second);
      std::vector<std::string> env = {"CHAFFER_QUARANTINE=" + (dir / "q").string(),
                                      "CHAFFER_STATE_NOW=1798000000", kNoRecover};
      if (!r.match.empty()) {
        write_file(dir / "m.cfg", r.match);
        env.push_back("CHAFFER_MATCH=" + (dir / "m.cfg").string());
      }
      return env;
    };
    TempDir alone;
    const std::vector<std::string> chaffer_env = lay_out(alone.path);
    std::string out, err;
    std::multiset<std::string> left;
    for (const auto& [name, bytes] : packets) {
      write_file(alone.path / name, bytes);
      RunResult c = run_binary(kChaffer, {name, "r.cfg"}, alone.path, chaffer_env);
      ASSERT_EQ(c.status, name == "00000006.pkt" ? 2 : 0) << name << ": " << c.err;
      out += c.out;
      err += c.err;
      left.insert(read_file(alone.path / name));
    }

    Gate gate;
    const std::vector<std::string> env = lay_out(gate.top.path);
    for (const Arrival& a : packets) gate.put(a);
    RunResult res = run_binary(kInbound, Gate::args(), gate.top.path, env);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(
        mask_time_stamps(res.out),
        mask_time_stamps(out) + round_line(static_cast<int>(packets.size()), 0, killed_in(out), 0));
    // chaffer's error line, then the note that the packet goes on as it came.
    EXPECT_EQ(std::regex_replace(res.err, std::regex("/[0-9a-f]{8}\\.pkt\n$"), "/NAME\n"),
              err +
                  "chaffer-inbound: 00000006.pkt is damaged (see above) and goes to the tosser "
                  "as it came, as " +
                  gate.shown(gate.toss) + "/NAME\n");
    std::multiset<std::string> tossed;
    for (const auto& [name, bytes] : files_of(gate.toss)) tossed.insert(bytes);
    EXPECT_TRUE(tossed == left) << "the toss directory does not hold what chaffer left";
    std::multiset<std::string> quarantined, chaffer_quarantined;
    // The records alike but for the time and the rule file's path.
    for (const auto& [name, bytes] : files_of(gate.q))
      quarantined.insert(mask_kill_stamps(bytes, true));
    for (const auto& [name, bytes] : files_of(alone.path / "q"))
      chaffer_quarantined.insert(mask_kill_stamps(bytes, true));
    EXPECT_TRUE(quarantined == chaffer_quarantined)
        << "the quarantine does not hold what chaffer put there";
    expect_no_mail_left(gate.in);
  }
}

// What the toss directory must be is checked before anything is touched: a
// round that would deliver where the tosser does not look, or deliver into
// the inbound again, or could not move a packet there in one step, does
// nothing.
TEST(Toss, AnUnfitTossDirectoryStopsItBeforeAnythingIsTouched) {
  struct Row {
    std::string name;
    // Makes it; returns the -t argument, or "" where the row cannot be made here.
    std::function<std::string(const Gate&, const TempDir& elsewhere)> toss;
    std::string why;  // after "-t DIR: "; IN stands for the inbound's path
  };
  auto dev = [](const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
  };
  const std::string inside =
      "the inbound IN or inside it; the toss directory must hold filtered "
      "packets alone";
  const Row rows[] = {
      {"missing", [](const Gate&, const TempDir&) { return "nowhere"; },
       "No such file or directory"},
      {"a file",
       [](const Gate& g, const TempDir&) {
         write_file(g.top.path / "file", "");
         return "file";
       },
       "Not a directory"},
      {"the inbound itself", [](const Gate&, const TempDir&) { return "in"; }, inside},
      {"the inbound by another path", [](const Gate&, const TempDir&) { return "./in/"; }, inside},
      {"inside the inbound",
       [](const Gate& g, const TempDir&) {
         fs::create_directory(g.in / "toss");
         return "in/toss";
       },
       inside},
      {"a link to inside the inbound",
       [](const Gate& g, const TempDir&) {
         fs::create_directory(g.in / "toss");
         fs::create_directory_symlink(g.in / "toss", g.top.path / "link");
         return "link";
       },
       inside},
      {"the quarantine", [](const Gate&, const TempDir&) { return "q"; },
       "the quarantine directory; the tosser would take the killed mail from it"},
      {"on another file system",
       [&](const Gate& g, const TempDir& elsewhere) {
         return dev(elsewhere.path) != dev(g.in) ? elsewhere.path.string() : "";
       },
       "not on the file system of the inbound IN; packets are moved there, never copied"},
      // Root may write anywhere.
      {"not writable",
       [](const Gate& g, const TempDir&) {
         if (geteuid() == 0 || kWindows) return std::string();
         fs::permissions(g.toss, fs::perms(0500));
         return std::string("toss");
       },
       "Permission denied"},
  };
  // Where the system has it, a tmpfs apart from the temporary directory.
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gate gate;
    TempDir elsewhere(shm);
    const std::string toss = r.toss(gate, elsewhere);
    if (toss.empty()) {
      std::cout << "left out here: " << r.name << "\n";
      continue;
    }
    gate.put(
        {"0000abcd.mo0", make_bundle({{"00000001.pkt", build_packet({echo(kSpammer, "X")})}})});
    gate.put({"a.pkt", build_packet({echo(kSpammer, "Y")})});
    const Files before = files_of(gate.in), toss_before = files_of(gate.toss);
    RunResult res =
        run_binary(kInbound, {"-t", toss, "in", "r.cfg"}, gate.top.path, gate.env(kNoRecover));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    // The directory by its absolute path, as given after the working directory.
    const std::string shown = toss.starts_with("/") ? toss : gate.shown(gate.top.path / toss);
    EXPECT_EQ(res.err, "-t " + shown + ": " +
                           std::regex_replace(r.why, std::regex("IN"), gate.shown(gate.in)) + "\n");
    EXPECT_EQ(files_of(gate.in), before);
    EXPECT_EQ(files_of(gate.toss), toss_before);
    EXPECT_EQ(list_files(gate.q), std::set<std::string>{});
    EXPECT_EQ(list_files(elsewhere.path), std::set<std::string>{});
  }
}

}  // namespace
