// chaffer-inbound's own calls of the os module failing, in its test build:
// whatever fails, no packet is lost or delivered twice, the bundle stays
// until all of its packets are in, and a run without the fault finishes.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bundle_writer.h"
#include "support/bytes.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const std::string kFaulty = CHAFFER_INBOUND_FAULTS_BINARY;
const std::string kChaffer = "CHAFFER=" CHAFFER_BINARY;
const std::string kNoRecover = "CHAFFER_RECOVER=true";
const std::string kLock = ".chaffer-inbound.lock";

const TestMessage kKept{"All", "John Doe", "Hello", "AREA:TALK\rSome text.\r", 2};
const TestMessage kSpam{"All", "Spam Sender", "Buy now", "AREA:TALK\rBuy.\r", 2};
const std::string kFirst = build_packet({kKept});
const std::string kSecond = build_packet({kKept, kSpam, kKept});
const std::string kSecondFiltered = build_packet({kKept, kKept});
const std::string kLoose = build_packet({kSpam, kKept});
const std::string kLooseFiltered = build_packet({kKept});

using Files = std::map<std::string, std::string>;

Files files_of(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[e.path().lexically_relative(dir).string()] =
        e.is_directory() ? "<dir>" : read_file(e.path());
  return files;
}

struct Node {
  TempDir top;
  fs::path in = top.path / "in";
  std::string bundle = make_bundle({{"00000001.pkt", kFirst}, {"00000002.pkt", kSecond}});
  Node() : Node(fs::temp_directory_path()) {}
  explicit Node(const fs::path& base) : top(base) {
    fs::create_directory(in);
    write_file(top.path / "r.cfg", "f */Spam Sender\n");
    write_file(in / "0000abcd.mo1", bundle);
    write_file(in / "a.pkt", kLoose);
  }
  RunResult run(const std::string& plan, const std::string& counts = "") const {
    std::vector<std::string> env = {kChaffer, kNoRecover, "CHAFFER_FAULT=" + plan};
    if (!counts.empty()) env.push_back("CHAFFER_FAULT_COUNTS=" + counts);
    return run_binary(kFaulty, {"in", "r.cfg"}, top.path, env);
  }
};

const Files kAllIn = {{kLock, ""},
                      {"a.pkt", kLooseFiltered},
                      {"00000001.pkt", kFirst},
                      {"00000002.pkt", kSecondFiltered}};

// What a run may leave when a call failed: each packet of the bundle in
// exactly one place, and the bundle still there until both are in.
void expect_nothing_lost(const Files& files, const std::string& bundle) {
  const std::string unpacked = ".chaffer-inbound/0000abcd.mo1.unpacked/";
  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"00000001.pkt", kFirst}, {"00000002.pkt", kSecondFiltered}}) {
    int places = 0;
    for (const std::string& where : {name, unpacked + name})
      if (files.count(where)) ++places;
    bool bundled = files.count("0000abcd.mo1") && files.at("0000abcd.mo1") == bundle;
    if (bundled && !files.count(unpacked.substr(0, unpacked.size() - 1))) {
      // Not unpacked yet, or unpacked anew next time: the bundle holds it.
      EXPECT_EQ(places, 0) << name;
      continue;
    }
    EXPECT_EQ(places, 1) << name << " must be in one place";
    if (files.count(name)) {
      EXPECT_EQ(files.at(name), bytes) << name;
    } else {
      EXPECT_TRUE(bundled) << "the bundle went before " << name;
    }
  }
}

TEST(InboundFaults, EachFailureTellsTheSysopAndKeepsTheBundle) {
  struct Row {
    std::string plan;
    int status;
    std::string err;  // after "chaffer-inbound: " and the inbound's path
    Files after;      // besides the lock
  };
  const std::string bundle = Node().bundle;
  const std::string unpacked = ".chaffer-inbound/0000abcd.mo1.unpacked";
  const Row rows[] = {
      {"write:00000002.pkt:ENOSPC",
       1,
       "/.chaffer-inbound/0000abcd.mo1.unpacking/00000002.pkt: No space left on device; "
       "0000abcd.mo1 stays as it was\n",
       {{"a.pkt", kLooseFiltered}, {"0000abcd.mo1", bundle}}},
      {"replace:0000abcd.mo1.unpacking:EIO",
       1,
       "/.chaffer-inbound/0000abcd.mo1.unpacking: Input/output error; 0000abcd.mo1 stays as it "
       "was\n",
       {{"a.pkt", kLooseFiltered}, {"0000abcd.mo1", bundle}}},
      {"move:00000002.pkt:EIO",
       1,
       "cannot move <in>/" + unpacked + "/00000002.pkt to <in>/00000002.pkt: Input/output error\n",
       {{"a.pkt", kLooseFiltered},
        {"0000abcd.mo1", bundle},
        {"00000001.pkt", kFirst},
        {".chaffer-inbound", "<dir>"},
        {unpacked, "<dir>"},
        {unpacked + "/00000002.pkt", kSecondFiltered}}},
      {"remove:0000abcd.mo1:EACCES",
       1,
       "cannot delete <in>/0000abcd.mo1: Permission denied\n",
       {{"a.pkt", kLooseFiltered},
        {"0000abcd.mo1", bundle},
        {"00000001.pkt", kFirst},
        {"00000002.pkt", kSecondFiltered},
        {".chaffer-inbound", "<dir>"},
        {unpacked, "<dir>"}}},
      // Without hard links the packet is copied for chaffer.
      {"link:00000001.pkt:ENOSYS,link:00000002.pkt:ENOSYS",
       0,
       "",
       {{"a.pkt", kLooseFiltered}, {"00000001.pkt", kFirst}, {"00000002.pkt", kSecondFiltered}}},
      // The first packet's chaffer, the loose one's: it stays as it was.
      {"spawn:chaffer:ENOMEM",
       1,
       "cannot run " CHAFFER_BINARY ": Cannot allocate memory\n",
       {{"a.pkt", kLoose}, {"00000001.pkt", kFirst}, {"00000002.pkt", kSecondFiltered}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plan);
    Node node;
    RunResult res = node.run(r.plan);
    EXPECT_EQ(res.status, r.status);
    std::string err = r.err;
    for (std::size_t at; (at = err.find("<in>")) != std::string::npos;)
      err.replace(at, 4, node.in.string());
    if (!err.empty() && err[0] == '/') err = node.in.string() + err;
    EXPECT_EQ(res.err, err.empty() ? "" : "chaffer-inbound: " + err);
    Files expected = r.after;
    expected[kLock] = "";
    EXPECT_EQ(files_of(node.in), expected);
    // A run without the fault finishes the work.
    res = node.run("");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(files_of(node.in), kAllIn);
  }
}

// A bundle of as many packets as the entry limit allows, into an inbound whose
// names they would take: each packet tries a few names, not one more for
// each packet before it. One entry more and the bundle stays whole.
TEST(InboundFaults, ManyPacketsTakeFreshNamesInLinearTime) {
  const int kPackets = 10000, kTaken = 100;
  const TestMessage message = kKept;
  std::vector<BundleEntry> entries;
  std::multiset<std::string> packets;
  for (int i = 1; i <= kPackets + 1; ++i) {
    TestMessage m = kKept;
    m.subject = "Hello " + std::to_string(i);
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", i);
    entries.push_back({name, build_packet({m})});
    if (i <= kPackets) packets.insert(entries.back().bytes);
  }
  const std::string loose = build_packet({kKept});
  struct Row {
    const char* name;
    int entries;
    std::string line;
  };
  const Row rows[] = {
      {"as many as the limit", kPackets, "10000 packets"},
      {"one more", kPackets + 1, "held in * (more than 10000 entries)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // In memory where there is a tmpfs: tens of thousands of syncs on a disk
    // take minutes, and what counts here is the calls.
    Node node(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    fs::remove(node.in / "a.pkt");
    fs::remove(node.in / "0000abcd.mo1");
    const std::string bundle =
        make_bundle(std::vector<BundleEntry>(entries.begin(), entries.begin() + r.entries),
                    BundleFormat::zip_stored);
    write_file(node.in / "0000abcd.mo1", bundle);
    for (int i = 1; i <= kTaken; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", i);
      write_file(node.in / name, loose);
    }
    fs::path counts = node.top.path / "counts";
    RunResult res = node.run("", counts.string());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    const std::string held = (node.in / ".chaffer-inbound" / "held").string();
    const std::string line = ": " + std::regex_replace(r.line, std::regex("\\*"), held);
    EXPECT_TRUE(res.out.ends_with(line)) << res.out.substr(res.out.size() - 200);

    long moves = 0;
    std::ifstream f(counts);
    std::string op, file;
    long n;
    while (f >> op >> file >> n)
      if (op == "move") moves += n;
    Files files = files_of(node.in);
    EXPECT_EQ(files.count(".chaffer-inbound"), r.entries == kPackets ? 0u : 1u);
    std::multiset<std::string> delivered;
    int taken = 0;
    for (const auto& [name, bytes] : files) {
      if (name == kLock || name.starts_with(".chaffer-inbound")) continue;
      if (bytes == loose && name <= "00000064.pkt") {
        ++taken;
        continue;
      }
      delivered.insert(bytes);
    }
    EXPECT_EQ(taken, kTaken);
    if (r.entries == kPackets) {
      EXPECT_FALSE(files.count("0000abcd.mo1"));
      EXPECT_TRUE(delivered == packets);
      // Each packet its own name, then one fresh one; the taken names are
      // passed once in the run.
      EXPECT_LE(moves, 2 * kPackets + kTaken);
    } else {
      EXPECT_EQ(files.at(".chaffer-inbound/held/0000abcd.mo1"), bundle);
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(moves, 1);
    }
  }
}

// Every call that chaffer-inbound makes, failing in turn with EIO.
TEST(InboundFaults, EveryCallFailingInTurnLosesNothing) {
  std::map<std::pair<std::string, std::string>, long> calls;
  {
    Node node;
    fs::path counts = node.top.path / "counts";
    RunResult res = node.run("", counts.string());
    ASSERT_EQ(res.status, 0) << res.err;
    ASSERT_EQ(files_of(node.in), kAllIn);
    std::ifstream f(counts);
    std::string op, file;
    long n;
    while (f >> op >> file >> n)
      if (op != "short-write") calls[{op, file}] = n;
  }
  ASSERT_FALSE(calls.empty());
  int points = 0;
  for (const auto& [call, count] : calls) {
    for (long n = 1; n <= count; ++n) {
      std::string plan = call.first + ":" + call.second + ":" + std::to_string(n) + ":EIO";
      SCOPED_TRACE(plan);
      Node node;
      RunResult res = node.run(plan);
      EXPECT_TRUE(res.status == 0 || res.status == 1) << res.status << res.err;
      expect_nothing_lost(files_of(node.in), node.bundle);
      res = node.run("");
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(files_of(node.in), kAllIn);
      ++points;
    }
  }
  std::cout << "calls failed in turn: " << points << " (";
  for (const auto& [call, count] : calls)
    std::cout << " " << call.first << ":" << call.second << "*" << count;
  std::cout << " )\n";
}

}  // namespace
