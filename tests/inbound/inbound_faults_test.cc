// chaffer-inbound's own calls of the os module failing, in its test build:
// whatever fails, no packet is lost or delivered twice, the bundle stays
// until all of its packets are in, nothing unfiltered reaches a toss
// directory, and a run without the fault finishes.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/bundle_writer.h"
#include "support/bytes.h"
#include "support/kill_record.h"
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
  void expect_nothing_lost(const RunResult& res) const;
  void expect_all_in(const RunResult& res) const;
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

void Node::expect_nothing_lost(const RunResult&) const {
  ::expect_nothing_lost(files_of(in), bundle);
}
void Node::expect_all_in(const RunResult& res) const {
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(files_of(in), kAllIn);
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
    // The bundle's line, then the round's total.
    EXPECT_NE(res.out.find(" CHAFFER Bundle 0000abcd.mo1" + line + "\n"), std::string::npos)
        << res.out.substr(res.out.size() - 200);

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

// The round through a toss directory, with a quarantine and a match file
// that counts copies of a text in a state file: loose packets (one damaged,
// one of kills alone), a bundle, and a bundle that is held for the text in
// it. Each message has a subject of its own, so that where each one went
// can be counted; a spammer's are killed by the rules, and of the three
// copies of the flood's text only the one counted first is kept.
const std::string kSpammer = "Spam Sender";

TestMessage echo(const std::string& from, int n) {
  return {"All", from, "M" + std::to_string(n),
          "AREA:TALK\r\x01MSGID: 2:5020/1 " + std::to_string(n) + "\rText of M" +
              std::to_string(n) + ".\r",
          2};
}
// A copy of the flood's text, a message of its own (the same message again
// would be no copy).
TestMessage flood(int n) {
  return {"All", "Ann", "W" + std::to_string(n),
          "AREA:TALK\r\x01MSGID: 2:5020/9 " + std::to_string(n) + "\rCheap watches!\r", 2};
}
bool is_spam(const TestMessage& m) { return m.from == kSpammer; }
bool is_flood(const TestMessage& m) { return m.from == "Ann"; }

struct Sent {
  std::string name;  // in the inbound, or in its bundle
  std::vector<TestMessage> messages;
  int16_t second;  // of its header's date: each packet's bytes are its own
  bool damaged = false;
  std::string bytes(const std::vector<TestMessage>& ms) const {
    return build_packet(ms, {1996, 4, 3, 9, 5, second});
  }
  std::string bytes() const { return bytes(messages); }
};

const std::vector<Sent> kLoosePackets = {
    {"00000001.pkt", {echo("John Doe", 1), echo(kSpammer, 2), echo("John Doe", 3)}, 1},
    {"00000002.pkt", {flood(1), echo("John Doe", 4)}, 2},
    {"00000003.pkt", {echo(kSpammer, 5), echo(kSpammer, 6)}, 3},
    // A message of type 3: chaffer passes the packet on as it came.
    {"00000004.pkt", {echo("John Doe", 7), {"All", "X", "M7x", "AREA:TALK\r", 3}}, 4, true},
};
const std::vector<Sent> kBundled = {
    {"00000011.pkt", {flood(2), echo("John Doe", 8)}, 11},
    {"00000012.pkt", {echo(kSpammer, 9), echo("John Doe", 10)}, 12},
};
const std::vector<Sent> kHeldBundled = {
    {"00000021.pkt", {echo("John Doe", 11), flood(3), echo(kSpammer, 12)}, 21},
};
const std::string kBundle = "0000abcd.we0", kHeldBundle = "0000abce.mo1";

std::string bundle_of(const std::vector<Sent>& packets, bool with_text) {
  std::vector<BundleEntry> entries;
  for (const Sent& p : packets) entries.push_back({p.name, p.bytes()});
  if (with_text) entries.push_back({"readme.txt", "Hello, sysop.\n"});
  return make_bundle(entries);
}

// Every packet that may come out of the round, by its bytes, with the
// subjects it holds: a sent packet filtered (for the toss directory) and
// its kills (for the quarantine), with each of its copies of the flood
// killed or kept, as the order in which they were counted decides; a
// damaged packet whole, as it came.
struct Outcome {
  std::string packet;  // its name in the inbound or its bundle
  std::vector<std::string> subjects;
};
struct Outcomes {
  std::map<std::string, Outcome> tossed, quarantined;
  std::map<std::string, const TestMessage*> messages;  // by subject
  Outcomes() {
    for (const std::vector<Sent>* packets : {&kLoosePackets, &kBundled, &kHeldBundled}) {
      for (const Sent& p : *packets) {
        for (const TestMessage& m : p.messages) messages[m.subject] = &m;
        if (p.damaged) {
          tossed[p.bytes()].packet = p.name;
          for (const TestMessage& m : p.messages) tossed[p.bytes()].subjects.push_back(m.subject);
          continue;
        }
        std::vector<const TestMessage*> floods;
        for (const TestMessage& m : p.messages)
          if (is_flood(m)) floods.push_back(&m);
        for (unsigned kept = 0; kept < 1u << floods.size(); ++kept) {
          std::vector<TestMessage> pass, kill;
          std::vector<std::string> passed, killed;
          for (const TestMessage& m : p.messages) {
            const auto at = std::find(floods.begin(), floods.end(), &m) - floods.begin();
            const bool keep = is_flood(m) ? (kept >> at & 1) != 0 : !is_spam(m);
            (keep ? pass : kill).push_back(m);
            (keep ? passed : killed).push_back(m.subject);
          }
          tossed[p.bytes(pass)] = {p.name, passed};
          if (!kill.empty()) quarantined[p.bytes(kill)] = {p.name, killed};
        }
      }
    }
  }
};

const Outcomes& all_outcomes() {
  static const Outcomes outcomes;
  return outcomes;
}

struct Gate {
  TempDir top;
  fs::path in = top.path / "in", toss = top.path / "toss", q = top.path / "q",
           held = top.path / "held";
  std::string bundle = bundle_of(kBundled, false), held_bundle = bundle_of(kHeldBundled, true);
  Gate() {
    for (const fs::path& dir : {in, toss, q, held}) fs::create_directory(dir);
    write_file(top.path / "r.cfg", "f */Spam Sender\n");
    write_file(top.path / "m.cfg", "state s.db\nkill copies > 0 within 1d reason \"flood\"\n");
    for (const Sent& p : kLoosePackets) write_file(in / p.name, p.bytes());
    write_file(in / kBundle, bundle);
    write_file(in / kHeldBundle, held_bundle);
  }
  RunResult run(const std::string& plan, const std::string& counts = "") const {
    std::vector<std::string> env = {kNoRecover, "CHAFFER_FAULT=" + plan,
                                    "CHAFFER_QUARANTINE=" + q.string(),
                                    "CHAFFER_MATCH=" + (top.path / "m.cfg").string(),
                                    // Within the day of the flood's window, run after run.
                                    "CHAFFER_STATE_NOW=1798000000"};
    if (!counts.empty()) env.push_back("CHAFFER_FAULT_COUNTS=" + counts);
    return run_binary(kFaulty, {"-t", "toss", "-H", "held", "in", "r.cfg"}, top.path, env);
  }

  // How often each message is in the toss directory and in the quarantine
  // under a final name, and never twice; a file there that is none of the
  // outcomes (a packet unfiltered, or cut short) fails, and so does a
  // quarantine packet of the round's own name unless partials are allowed.
  void count(std::map<std::string, int>& tossed, std::map<std::string, int>& quarantined,
             bool partials) const {
    const Outcomes& outcomes = all_outcomes();
    for (const auto& [name, bytes] : files_of(toss)) {
      auto it = outcomes.tossed.find(bytes);
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}\\.pkt")))
          << "toss/" << name << " is no fresh name";
      if (it == outcomes.tossed.end()) {
        ADD_FAILURE() << "toss/" << name << " is no packet filtered";
        continue;
      }
      for (const std::string& subject : it->second.subjects) ++tossed[subject];
    }
    for (const auto& [name, bytes] : files_of(q)) {
      if (name.ends_with(".filtering")) {
        EXPECT_TRUE(partials) << "q/" << name << " is left";
        continue;
      }
      // Each kill carries its record; the messages are those of the packet.
      auto it = outcomes.quarantined.find(without_kill_records(bytes));
      if (it == outcomes.quarantined.end()) {
        ADD_FAILURE() << "q/" << name << " holds no packet's kills";
        continue;
      }
      // Named after the packet it came from, as chaffer names it.
      const std::string& packet = it->second.packet;
      EXPECT_TRUE(std::regex_match(
          name, std::regex("[0-9]{8}T[0-9]{6}Z-" + packet.substr(0, packet.size() - 4) +
                           "(-[0-9]+)?\\.pkt")))
          << "q/" << name << " is not named after " << packet;
      for (const std::string& subject : it->second.subjects) ++quarantined[subject];
    }
    for (const auto& [subject, m] : outcomes.messages)
      EXPECT_LE(tossed[subject] + quarantined[subject], 1) << subject << " is delivered twice";
  }
  // What a run with one call failing may leave: nothing delivered unfiltered
  // or twice, and the held bundle in one place at most; a run that says all
  // went well delivered everything.
  void expect_nothing_lost(const RunResult& res) const {
    if (res.status == 0) return expect_all_in(res);
    std::map<std::string, int> tossed, quarantined;
    count(tossed, quarantined, true);
    for (const auto& [name, bytes] : files_of(held))
      EXPECT_TRUE(bytes == held_bundle) << name << " is not the held bundle";
    EXPECT_LE(files_of(held).size(), 1u);
  }
  // Every message once in the toss directory or the quarantine, in the
  // right one, and one copy of the flood kept; the held bundle held, once;
  // the inbound left with its lock, and empty directories of its own.
  void expect_all_in(const RunResult& res) const {
    EXPECT_EQ(res.status, 0) << res.err;
    std::map<std::string, int> tossed, quarantined;
    count(tossed, quarantined, false);
    int floods_kept = 0;
    for (const auto& [subject, m] : all_outcomes().messages) {
      EXPECT_NE(tossed[subject] + quarantined[subject], 0) << subject << " is lost";
      if (is_flood(*m)) floods_kept += tossed[subject];
    }
    // More, and a round that failed counted too little; none, and it
    // counted a copy that it did not hand over.
    EXPECT_EQ(floods_kept, 1) << "copies of the flood kept";
    const Files held_files = files_of(held);
    EXPECT_EQ(held_files.size(), 1u);
    for (const auto& [name, bytes] : held_files) {
      EXPECT_EQ(name, kHeldBundle) << "the held bundle is not under its own name";
      EXPECT_TRUE(bytes == held_bundle) << name << " is not the held bundle";
    }
    for (const auto& [name, bytes] : files_of(in))
      EXPECT_TRUE(name == kLock || bytes == "<dir>") << name << " is left in the inbound";
  }
};

using Counted = std::vector<std::tuple<std::string, std::string, long>>;  // op, file, calls

// What CHAFFER_FAULT_COUNTS wrote: each op and file, and how often it was
// called.
Counted counted_calls(const fs::path& counts) {
  Counted counted;
  std::ifstream f(counts);
  std::string op, file;
  long n;
  while (f >> op >> file >> n)
    if (op != "short-write") counted.emplace_back(op, file, n);
  return counted;
}

// The calls to fail in turn, from the counts of a run without a fault. A
// name that the round makes up (a claim's ID, the time stamp of a
// quarantine packet, a path in the test's temporary directory) differs from
// run to run: the calls of an op about such names are failed as the calls
// about "*.EXT" ("*/" for a path), which counts every call of that op about
// a file whose name ends so, made up or not.
std::map<std::pair<std::string, std::string>, long> calls_to_fail(const Counted& counted) {
  static const std::regex made_up("[1-9a-f][0-9a-f]{7}[.-].+|[0-9]{8}T[0-9]{6}Z-.+|.*/");
  auto ending = [](const std::string& name) {
    const std::size_t at = name.ends_with("/") ? name.size() - 1 : name.rfind('.');
    return at == std::string::npos || at == 0 ? "" : name.substr(at);
  };
  std::set<std::pair<std::string, std::string>> wild;  // op, ending
  for (const auto& [op, file, n] : counted)
    if (std::regex_match(file, made_up)) wild.insert({op, ending(file)});
  std::map<std::pair<std::string, std::string>, long> calls;
  for (const auto& [op, file, n] : counted)
    calls[{op, wild.count({op, ending(file)}) ? "*" + ending(file) : file}] += n;
  return calls;
}

// How many calls of op a run made about the files that FILE of a plan
// names: fewer than the plan's N, and it never failed a call.
long calls_named(const Counted& counted, const std::string& op, const std::string& named) {
  long calls = 0;
  for (const auto& [o, file, n] : counted)
    if (o == op && (file == named || (named.starts_with("*") && file.ends_with(named.substr(1)))))
      calls += n;
  return calls;
}

// Every call that chaffer-inbound makes over a layout, failing in turn with
// EIO: after each such run what the layout allows, after a run without the
// fault everything in.
template <class Layout>
void fail_every_call_in_turn() {
  std::map<std::pair<std::string, std::string>, long> calls;
  {
    Layout node;
    fs::path counts = node.top.path / "counts";
    node.expect_all_in(node.run("", counts.string()));
    if (testing::Test::HasFailure()) return;
    calls = calls_to_fail(counted_calls(counts));
  }
  ASSERT_FALSE(calls.empty());
  int points = 0;
  for (const auto& [call, count] : calls) {
    for (long n = 1; n <= count; ++n) {
      std::string plan = call.first + ":" + call.second + ":" + std::to_string(n) + ":EIO";
      SCOPED_TRACE(plan);
      Layout node;
      fs::path counts = node.top.path / "counts";
      RunResult res = node.run(plan, counts.string());
      EXPECT_GE(calls_named(counted_calls(counts), call.first, call.second), n)
          << "the call to fail was never made";
      EXPECT_TRUE(res.status == 0 || res.status == 1) << res.status << res.err;
      node.expect_nothing_lost(res);
      node.expect_all_in(node.run(""));
      ++points;
    }
  }
  std::cout << "calls failed in turn: " << points << " (";
  for (const auto& [call, count] : calls)
    std::cout << " " << call.first << ":" << call.second << "*" << count;
  std::cout << " )\n";
}

TEST(InboundFaults, EveryCallFailingInTurnLosesNothing) { fail_every_call_in_turn<Node>(); }

TEST(InboundFaults, EveryCallFailingInTurnThroughATossDirectoryLosesNothing) {
  fail_every_call_in_turn<Gate>();
}

}  // namespace
