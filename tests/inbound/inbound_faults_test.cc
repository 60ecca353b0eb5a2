// chaffer-inbound's own calls of the os module failing, in its test build:
// whatever fails, no packet is lost or delivered twice, the bundle stays
// until all of its packets are in, and a run without the fault finishes.
#include <fstream>
#include <map>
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
  Node() {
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
