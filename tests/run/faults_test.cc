// Every system call of a run failing in turn, in the test build of chaffer:
// whatever fails, the original ends up back under its own path.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "support/e2e.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"

namespace {

const std::string kFaulty = program_under_test("CHAFFER_TEST_FAULTS_BINARY", CHAFFER_FAULTS_BINARY);
// The new packet, beside the packet until the commit gives it the packet path.
const std::string kOut = "in.pkt.TAA.AAA.chaffer";

TEST(Faults, EachFailingCallPutsTheOriginalBack) {
  std::string packet = build_packet({{}, {"To", "From", "Subj", echo_body("BIG", 40000), 2}});
  struct Fault {
    std::string plan, out, err;
  } faults[] = {
      // Before the move: nothing to undo (the new file made just before it goes).
      {"read:r.cfg:EIO", "", "r.cfg: Input/output error\n"},
      {"open:r.cfg:EACCES", "", "r.cfg: Permission denied\n"},
      {"stat:in.pkt:EIO", "", "in.pkt: Input/output error\n"},
      {"create:" + kOut + ":EROFS", "", "in.pkt: Read-only file system\n"},
      {"move:in.pkt:EXDEV", "",
       "in.pkt: Invalid cross-device link (chaffer must run from a directory on the packet's file "
       "system)\n"},
      // After it: the original goes back.
      {"open:TAA.AAA:EACCES", "", "in.pkt: Permission denied\n"},
      {"chown:" + kOut + ":EIO", "", "in.pkt: Input/output error\n"},
      // A file that cannot be mapped is read instead; then its reads fail.
      {"map:TAA.AAA:ENOSYS,read:TAA.AAA:EIO", "", "in.pkt: header-read: Input/output error\n"},
      {"map:TAA.AAA:ENOSYS,read:TAA.AAA:2:EIO", processing(),
       "in.pkt: msgheader-read: Input/output error\n"},
      {"alloc:*:ENOMEM", processing(), "\nalloc(msgbuffer): Cannot allocate memory\n"},
      {"write:" + kOut + ":ENOSPC", "", "pkt-header-write: No space left on device\n"},
      {"write:" + kOut + ":2:ENOSPC", processing(), "msgwrite: No space left on device\n"},
      {"sync:" + kOut + ":EIO", processing(), "pkt-sync: Input/output error\n"},
      {"close:" + kOut + ":EIO", processing(), "pkt-close: Input/output error\n"},
      // The report is out before the commit, so that its failure, too, finds
      // the original to put back.
      {"link:" + kOut + ":EIO", processing() + summary(0, 2), "pkt-move: Input/output error\n"},
      {"link:" + kOut + ":EEXIST", processing() + summary(0, 2), "pkt-move: File exists\n"},
      {"syncdir:.:EIO", processing() + summary(0, 2), "pkt-dirsync: Input/output error\n"},
      {"link:" + kOut + ":ENOSYS,syncdir:.:EIO", processing() + summary(0, 2),
       "pkt-dirsync: Input/output error\n"},
  };
  for (const Fault& f : faults) {
    E2ECase c;
    c.name = f.plan;
    c.packet = packet;
    c.packet_after = packet;
    c.status = 1;
    c.out = f.out;
    c.err = f.err;
    check_case(c, kFaulty, {"CHAFFER_FAULT=" + f.plan});
  }
}

// A packet of several mapped windows, with a body that spans three of them,
// and then kills ("f */Spam") between kept messages.
std::vector<TestMessage> large_messages() {
  std::vector<TestMessage> messages(400, TestMessage{});
  messages.push_back({"To", "From", "Subj", echo_body("BIG", 2500000), 2});
  for (std::size_t i = 0; i < 400; ++i)
    messages.push_back({"To", i % 3 ? "From" : "Spam", "Subj", echo_body("ECHO", 1000 + i), 2});
  return messages;
}

std::string large_packet() { return build_packet(large_messages()); }

TEST(Faults, EveryWriteOfALargePacket) {
  std::string packet = large_packet();
  int points = 0;
  for (int n = 1;; ++n) {
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", "f */Spam\n");
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_FAULT=write:" + kOut + ":" + std::to_string(n) + ":ENOSPC"});
    if (r.status == 0) break;  // past the last write
    ++points;
    SCOPED_TRACE("write " + std::to_string(n));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE((n == 1 && r.err == "pkt-header-write: No space left on device\n") ||
                (n > 1 && r.err == "msgwrite: No space left on device\n") ||
                r.err == "pkt-end-write: No space left on device\n")
        << r.err;
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
    ASSERT_LT(n, 100);
  }
  EXPECT_GE(points, 4);
}

TEST(Faults, MappedAndReadInputGiveTheSamePacket) {
  std::string packet = large_packet();
  std::string results[2];
  const char* plans[2] = {"CHAFFER_FAULT=", "CHAFFER_FAULT=map:TAA.AAA:ENOSYS"};
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", "f */Spam\n");
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {plans[i]});
    ASSERT_EQ(r.status, 0) << r.err;
    results[i] = read_file(dir.path / "in.pkt");
  }
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_LT(results[0].size(), packet.size());
}

TEST(Faults, WindowThatCannotBeMappedPutsTheOriginalBack) {
  std::string packet = large_packet();
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r =
      run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=map:TAA.AAA:2:EIO"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "in.pkt: unexpected eof: Input/output error\n" ||
              r.err == "in.pkt: msgheader-read: Input/output error\n")
      << r.err;
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
  EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
}

// A packet of several mapped windows and many more read blocks, so that a
// failing map or read falls on every kind of place: the packet header,
// message headers, names, first body chunks, the rest of a long kept body
// and of a long killed one. The first and the last message are killed, so
// that the report up to a failure is known.
struct FaultPacket {
  std::string packet, expected, rules = "f */Spammer\n";
  std::string quarantined;  // the quarantine packet of a run with one
  struct Message {
    uint64_t begin, texts, first_chunk_end, end;
    bool killed;
    std::string line;  // the killed line
  };
  std::vector<Message> messages;
  int count = 0, kills = 0;

  FaultPacket() {
    std::vector<TestMessage> list;
    list.push_back({"All", "Spammer", "Buy", echo_body("SPAM", 400000), 2});
    uint32_t seed = 1;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245 + 12345;
      return (seed >> 8) % n;
    };
    // Long names and mostly empty bodies: read blocks end inside headers and
    // texts, not only inside bodies.
    auto small_run = [&](int n) {
      for (int i = 0; i < n; ++i)
        list.push_back({std::string(30 + next(8), 't'), std::string(30 + next(8), 'f'),
                        std::string(60 + next(14), 's'),
                        next(4) ? "" : echo_body("SMALL", 10 + next(200)), 2});
    };
    small_run(1500);
    list.push_back({"All", "Big Talker", "Long", echo_body("BIG", 2500000), 2});
    small_run(1500);
    list.push_back({"All", "Chunky", "Exact", echo_body("BIG", 30001), 2});
    list.push_back({"All", "Chunky", "Double", echo_body("BIG", 60002), 2});
    list.push_back({"Me", "Spammer", "Again", "AREA:SPAM\rlast", 2});

    packet = expected = quarantined = packet_header();
    for (const TestMessage& m : list) {
      std::string packed = packed_message(m);
      Message at;
      at.begin = packet.size();
      at.texts = at.begin + 34;
      at.first_chunk_end = at.texts + m.to.size() + m.from.size() + m.subject.size() + 3 +
                           std::min<std::size_t>(m.body.size() + 1, kChunkLimit + 1);
      at.end = at.begin + packed.size();
      at.killed = m.from == "Spammer";
      if (at.killed) {
        std::string area = m.body.substr(5, m.body.find('\r') - 5);
        at.line = killed(area, m.from, m.to, m.subject, 1);
        quarantined += packed_message(with_record(m, kill_record("1", 1, "r.cfg", "f */Spammer")));
        ++kills;
      } else {
        expected += packed;
      }
      messages.push_back(at);
      packet += packed;
      ++count;
    }
    packet += std::string(2, '\0');
    expected += std::string(2, '\0');
    quarantined += std::string(2, '\0');
  }

  /// What a failed map or read of the input from offset on means to the run.
  std::string input_label(uint64_t offset) const {
    if (offset < 58) return "in.pkt: header-read";
    for (const Message& m : messages)
      if (offset < m.end)
        return offset < m.texts ? "in.pkt: msgheader-read" : "in.pkt: unexpected eof";
    return "in.pkt: msgheader-read";  // the closing zeros and the end of the file
  }

  /// The report of a run that fails needing the input from offset on.
  std::string out_until(uint64_t offset) const {
    if (offset < 58) return "";
    std::string out = processing();
    for (const Message& m : messages)
      if (m.killed && offset >= m.first_chunk_end) out += m.line;
    return out;
  }
};

// The calls of a run by op and file, as CHAFFER_FAULT_COUNTS writes them.
using Counts = std::map<std::pair<std::string, std::string>, long>;

// The quarantine packet of in.pkt, whose name begins with the time of the
// run, under the name of its run until the commit: as a plan names it, and
// as a message shows it. Its final name is in no call but the undo's.
const std::string kQuarantine = "*-in.pkt.TAA.AAA.quarantine";
const std::regex kQuarantineName(R"(\d{8}T\d{6}Z-in\.pkt\.TAA\.AAA\.quarantine)");
const std::regex kQuarantineFinal(R"(\d{8}T\d{6}Z-in\.pkt)");

std::string mask_quarantine(const std::string& text) {
  static const std::regex stamp(R"(\d{8}T\d{6}Z-in\.pkt)");
  return std::regex_replace(text, stamp, "<QT>-in.pkt");
}

Counts read_counts(const std::filesystem::path& path) {
  Counts counts;
  std::ifstream f(path);
  std::string op, file;
  long n;
  while (f >> op >> file >> n)
    counts[{op, std::regex_match(file, kQuarantineName) ? kQuarantine : file}] = n;
  return counts;
}

// The one quarantine packet in dir under its final name (or, with partial,
// under its run's): its name, or "" when there is none (or more than one).
std::string quarantine_in(const std::filesystem::path& dir, bool partial = false) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, partial ? kQuarantineName : kQuarantineFinal)) names.push_back(name);
  }
  return names.size() == 1 ? names[0] : "";
}

// What one failing call must lead to.
struct Outcome {
  int status = 1;
  std::string out, err;
  bool moved = true;  // the failure comes after the move: there is an undo
};

// Makes every call of a run fail in turn, one run each, and then each of the
// failures again with the undo's own move or remove failing. prefix is
// added to every plan (the read() input: "map:TAA.AAA:ENOSYS,"). With
// quarantine, the run has CHAFFER_QUARANTINE=q, and a failure must leave no
// quarantine packet there.
void fail_every_call(const FaultPacket& p, const std::string& prefix, bool quarantine, long& points,
                     long& runs, std::set<std::string>& write_labels) {
  const std::string all_out = processing() + p.messages.front().line + p.messages.back().line;
  const std::string complete = all_out + summary(p.kills, p.count);
  const bool mapped = prefix.empty();
  const std::string first_kill = processing() + p.messages.front().line;
  std::vector<std::string> env;
  if (quarantine) env.push_back("CHAFFER_QUARANTINE=q");
  std::set<std::string> as_it_was = {"in.pkt", "r.cfg"};
  if (quarantine) as_it_was.insert("q/");

  // A clean run first: how many calls of each kind about each file a run makes.
  Counts counts;
  {
    TempDir dir;
    write_file(dir.path / "in.pkt", p.packet);
    write_file(dir.path / "r.cfg", p.rules);
    if (quarantine) std::filesystem::create_directory(dir.path / "q");
    std::vector<std::string> clean = env;
    clean.push_back("CHAFFER_FAULT=" + prefix);
    clean.push_back("CHAFFER_FAULT_COUNTS=" + (dir.path / "counts").string());
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, clean);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mask_time_stamps(r.out), complete);
    ASSERT_TRUE(read_file(dir.path / "in.pkt") == p.expected);
    if (quarantine) {
      std::string name = quarantine_in(dir.path / "q");
      ASSERT_NE(name, "");
      ASSERT_TRUE(mask_kill_stamps(read_file(dir.path / "q" / name)) == p.quarantined);
    }
    counts = read_counts(dir.path / "counts");
  }
  // The fixed points of a run; maps, reads and writes are worked out from the packet.
  const std::map<std::string, Outcome> fixed = {
      {"open:r.cfg:1", {1, "", "r.cfg: Permission denied\n", false}},
      {"close:r.cfg:1", {0, complete, "", false}},  // nothing hangs on it
      {"stat:in.pkt:1", {1, "", "in.pkt: Input/output error\n", false}},
      {"create:" + kOut + ":1", {1, "", "in.pkt: Read-only file system\n", false}},
      {"move:in.pkt:1",
       {1, "",
        "in.pkt: Invalid cross-device link (chaffer must run from a directory on the packet's "
        "file system)\n",
        false}},
      {"open:TAA.AAA:1", {1, "", "in.pkt: Permission denied\n"}},
      {"chown:" + kOut + ":1", {1, "", "in.pkt: Input/output error\n"}},
      {"map:TAA.AAA:1", {0, complete, ""}},  // a file that cannot be mapped is read instead
      {"alloc:-:1", {1, processing(), "\nalloc(msgbuffer): Cannot allocate memory\n"}},
      {"close:TAA.AAA:1", {0, complete, ""}},  // the input's, after the last read
      {"sync:" + kOut + ":1", {1, all_out, "pkt-sync: Input/output error\n"}},
      {"close:" + kOut + ":1", {1, all_out, "pkt-close: Input/output error\n"}},
      // The commit, after the report.
      {"link:" + kOut + ":1", {1, complete, "pkt-move: Input/output error\n"}},
      {"sync:.:1", {1, complete, "pkt-dirsync: Input/output error\n"}},  // inside syncdir
      {"syncdir:.:1", {1, complete, "pkt-dirsync: Input/output error\n"}},
      {"remove:TAA.AAA:1", {0, complete, ""}},
      {"remove:" + kOut + ":1", {0, complete, ""}},
      // The quarantine: its directory is looked at first, its packet made at
      // the first kill and made durable with the new packet.
      {"access:q:1", {1, "", "CHAFFER_QUARANTINE=q: Permission denied\n", false}},
      // The release ticket looked for, which no test run has: one that
      // cannot be opened is none, and the packet is filtered.
      {"open:in.pkt.released:1", {0, complete, "", false}},
      {"create:" + kQuarantine + ":1",
       {1, first_kill, "q/<QT>-in.pkt.TAA.AAA.quarantine: Read-only file system\n"}},
      {"chown:" + kQuarantine + ":1",
       {1, first_kill, "q/<QT>-in.pkt.TAA.AAA.quarantine: Input/output error\n"}},
      {"sync:" + kQuarantine + ":1", {1, all_out, "quarantine-sync: Input/output error\n"}},
      {"close:" + kQuarantine + ":1", {1, all_out, "quarantine-close: Input/output error\n"}},
      {"syncdir:q:1", {1, all_out, "quarantine-dirsync: Input/output error\n"}},
      {"sync:q:1", {1, all_out, "quarantine-dirsync: Input/output error\n"}},
      // Its final name in the commit, once the new packet has the packet
      // path on the disk, and that name on the disk before the original goes.
      {"link:" + kQuarantine + ":1", {1, complete, "quarantine-move: Input/output error\n"}},
      {"syncdir:q:2", {1, complete, "quarantine-dirsync: Input/output error\n"}},
      {"sync:q:2", {1, complete, "quarantine-dirsync: Input/output error\n"}},
      {"remove:" + kQuarantine + ":1", {0, complete, ""}},
  };
  const std::map<std::string, std::string> errors = {
      {"open", "EACCES"}, {"stat", "EIO"},     {"move", "EXDEV"},   {"create", "EROFS"},
      {"map", "EIO"},     {"alloc", "ENOMEM"}, {"read", "EIO"},     {"write", "ENOSPC"},
      {"sync", "EIO"},    {"close", "EIO"},    {"syncdir", "EIO"},  {"remove", "EBUSY"},
      {"link", "EIO"},    {"chown", "EIO"},    {"access", "EACCES"}};
  auto run = [&](const std::string& plan, TempDir& dir) {
    write_file(dir.path / "in.pkt", p.packet);
    write_file(dir.path / "r.cfg", p.rules);
    if (quarantine) std::filesystem::create_directory(dir.path / "q");
    ++runs;
    std::vector<std::string> with = env;
    with.push_back("CHAFFER_FAULT=" + prefix + plan);
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, with);
    r.err = mask_quarantine(r.err);
    return r;
  };
  // What a complete run leaves: the rewritten packet, and the quarantine.
  auto complete_files = [&](const TempDir& dir, std::set<std::string> files) {
    if (quarantine) {
      std::string name = quarantine_in(dir.path / "q");
      EXPECT_NE(name, "");
      files.insert("q/" + name);
      if (!name.empty()) {
        EXPECT_TRUE(mask_kill_stamps(read_file(dir.path / "q" / name)) == p.quarantined);
      }
    }
    EXPECT_EQ(list_files(dir.path), files);
    EXPECT_TRUE(read_file(dir.path / "in.pkt") == p.expected);
  };
  for (const auto& [key, calls] : counts) {
    const auto& [op, file] = key;
    ASSERT_TRUE(errors.count(op)) << op;
    if (op == "map" && !mapped) continue;  // the prefix is its one call
    for (long n = 1; n <= calls + 1; ++n) {
      std::string point = op + ":" + file + ":" + std::to_string(n);
      std::string plan = point + ":" + errors.at(op);
      SCOPED_TRACE(prefix + plan);
      if (n > calls) {
        // One past the last call: the fault point is never reached.
        TempDir dir;
        RunResult r = run(plan, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mask_time_stamps(r.out), complete);
        complete_files(dir, as_it_was);
        continue;
      }
      ++points;
      Outcome want;
      bool any_message_label = false;
      uint64_t size = p.packet.size();
      if (op == "read" && file == "r.cfg") {
        want = {1, "", "r.cfg: Input/output error\n", false};
      } else if (op == "read" || (op == "map" && n > 1)) {
        const uint64_t before = static_cast<uint64_t>(n - 1);  // n counts from 1
        uint64_t offset =
            op == "map" ? before * kMapWindow : std::min<uint64_t>(before * kStreamBuffer, size);
        want.out = p.out_until(offset);
        want.err = p.input_label(offset) + ": Input/output error\n";
      } else if (op == "write" && file == kQuarantine) {
        // Its writes come at refills and at the end; the report goes on
        // from the first kill, whose message it holds.
        any_message_label = true;
      } else if (op == "write" && file != kOut) {
        FAIL() << "a write of " << file;
      } else if (op == "write" && n == 1) {
        want.err = "pkt-header-write: No space left on device\n";
      } else if (op == "write" && n == calls) {
        want.out = all_out;
        want.err = "pkt-end-write: No space left on device\n";
      } else if (op == "write") {
        // Which write carries which part depends on the windows and spans;
        // any message label may show, and the report is cut somewhere.
        any_message_label = true;
      } else {
        ASSERT_TRUE(fixed.count(point)) << "no outcome known for " << point;
        want = fixed.at(point);
      }

      TempDir dir;
      RunResult r = run(plan, dir);
      EXPECT_EQ(r.status, want.status);
      std::string out = mask_time_stamps(r.out);
      if (any_message_label) {
        std::string label = r.err.substr(0, r.err.find(':'));
        write_labels.insert(label);
        if (file == kQuarantine) {
          EXPECT_EQ(label, "quarantine-write");
        } else {
          EXPECT_TRUE(label == "msgwrite" || label == "msgheaderwrite" || label == "msgtextwrite" ||
                      label == "msgbodywrite")
              << r.err;
        }
        EXPECT_EQ(r.err, label + ": No space left on device\n");
        EXPECT_TRUE(out.starts_with(first_kill) && all_out.starts_with(out)) << out;
      } else {
        EXPECT_EQ(out, want.out);
        EXPECT_EQ(r.err, want.err);
      }
      if (want.status == 0) {
        // A name that could not be removed stays; an original that stays
        // keeps the new packet's own name beside it, which says whose it is.
        std::set<std::string> files = as_it_was;
        if (point == "remove:TAA.AAA:1") files.insert({"TAA.AAA", kOut});
        if (point == "remove:" + kOut + ":1") files.insert(kOut);
        if (point == "remove:" + kQuarantine + ":1")
          files.insert("q/" + quarantine_in(dir.path / "q", true));
        complete_files(dir, files);
        if (files.count("TAA.AAA")) {
          EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == p.packet);
        }
        continue;
      }
      EXPECT_EQ(list_files(dir.path), as_it_was);
      EXPECT_TRUE(read_file(dir.path / "in.pkt") == p.packet);
      if (!want.moved) continue;

      // The same failure with the undo's own steps failing. A move back
      // that fails leaves the original under the name the second line gives
      // and the new packet's file, whose name ties the two together; a new
      // packet that cannot be removed stays beside the original put back.
      {
        SCOPED_TRACE("move:TAA.AAA:EBUSY");
        TempDir undo_dir;
        RunResult u = run(plan + ",move:TAA.AAA:EBUSY", undo_dir);
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, r.err + "cannot move TAA.AAA back to in.pkt: Device or resource busy\n");
        std::set<std::string> files = {"TAA.AAA", kOut, "r.cfg"};
        if (quarantine) files.insert("q/");  // its messages are in TAA.AAA
        EXPECT_EQ(list_files(undo_dir.path), files);
        EXPECT_TRUE(read_file(undo_dir.path / "TAA.AAA") == p.packet);
      }
      {
        SCOPED_TRACE("remove:" + kOut + ":EBUSY");
        TempDir undo_dir;
        RunResult u = run(plan + ",remove:" + kOut + ":EBUSY", undo_dir);
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, r.err);
        std::set<std::string> files = as_it_was;
        files.insert(kOut);
        EXPECT_EQ(list_files(undo_dir.path), files);
        EXPECT_TRUE(read_file(undo_dir.path / "in.pkt") == p.packet);
      }
      if (quarantine) {
        // A quarantine packet that the undo cannot remove is named: it was
        // made once the first killed message had been reported.
        SCOPED_TRACE("remove:" + kQuarantine + ":EBUSY");
        TempDir undo_dir;
        RunResult u = run(plan + ",remove:" + kQuarantine + ":EBUSY", undo_dir);
        bool made = out.starts_with(first_kill) && point != "create:" + kQuarantine + ":1";
        std::set<std::string> files = as_it_was;
        EXPECT_EQ(u.status, 1);
        if (made) {
          EXPECT_EQ(u.err, r.err +
                               "cannot remove q/<QT>-in.pkt.TAA.AAA.quarantine: Device or "
                               "resource busy\n");
          files.insert("q/" + quarantine_in(undo_dir.path / "q", true));
        } else {
          EXPECT_EQ(u.err, r.err);
        }
        EXPECT_EQ(list_files(undo_dir.path), files);
        EXPECT_TRUE(read_file(undo_dir.path / "in.pkt") == p.packet);
      }
    }
  }
  std::cout << (mapped ? "mapped input" : "read() input")
            << (quarantine ? " with a quarantine" : "") << ": " << counts[{"map", "TAA.AAA"}]
            << " maps, " << counts[{"read", "TAA.AAA"}] << " reads, " << counts[{"write", kOut}]
            << " writes";
  if (quarantine) std::cout << ", " << counts[{"write", kQuarantine}] << " of the quarantine";
  std::cout << "\n";
}

TEST(Faults, EveryCallOfARunFailsInTurn) {
  // The points are those of the POSIX module, whose calls the table knows.
  if (is_windows_program(kFaulty)) GTEST_SKIP() << "the calls of a Windows run differ";
  const FaultPacket p;
  ASSERT_GT(p.packet.size(), 3 * kMapWindow);
  long points = 0, runs = 0;
  std::set<std::string> write_labels;
  for (bool quarantine : {false, true}) {
    SCOPED_TRACE(quarantine ? "CHAFFER_QUARANTINE=q" : "no quarantine");
    fail_every_call(p, "", quarantine, points, runs, write_labels);
    fail_every_call(p, "map:TAA.AAA:ENOSYS,", quarantine, points, runs, write_labels);
  }
  EXPECT_TRUE(write_labels.count("msgwrite"));
  EXPECT_TRUE(write_labels.count("quarantine-write"));
  std::cout << "fault points tried: " << points << " in " << runs << " runs; message write labels:";
  for (const std::string& label : write_labels) std::cout << " " << label;
  std::cout << "\n";
}

// Every write syscall of the output writing only a part of what it is asked,
// the cut falling in turn where the gathered spans meet and inside them, so
// that the writes are finished span by span: the packet must still come out
// byte for byte, over mapped windows and over read() blocks alike.
TEST(Faults, ShortWritesOfTheOutputLoseNothing) {
  struct Input {
    std::string name, packet, expected, rules, out;
  };
  std::vector<Input> inputs;
  {
    const FaultPacket p;
    inputs.push_back({"small messages, a body over three windows", p.packet, p.expected, p.rules,
                      processing() + p.messages.front().line + p.messages.back().line +
                          summary(p.kills, p.count)});
  }
  {
    std::vector<TestMessage> all = large_messages(), kept;
    std::string out = processing();
    for (const TestMessage& m : all) {
      if (m.from == "Spam")
        out += killed("ECHO", m.from, m.to, m.subject, 1);
      else
        kept.push_back(m);
    }
    int kills = static_cast<int>(all.size() - kept.size());
    inputs.push_back({"kills between kept messages", build_packet(all), build_packet(kept),
                      "f */Spam\n", out + summary(kills, static_cast<int>(all.size()))});
  }
  for (const Input& in : inputs) {
    for (const std::string input : {"", "map:TAA.AAA:ENOSYS,"}) {
      SCOPED_TRACE(in.name + (input.empty() ? ", mapped" : ", read()"));
      TempDir dir;
      write_file(dir.path / "in.pkt", in.packet);
      write_file(dir.path / "r.cfg", in.rules);
      RunResult r = run_binary(
          kFaulty, {"in.pkt", "r.cfg"}, dir.path,
          {"CHAFFER_FAULT=" + input + "write:" + kOut + ":short", "CHAFFER_FAULT_COUNTS=counts"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(mask_time_stamps(r.out), in.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"counts", "in.pkt", "r.cfg"}));
      EXPECT_TRUE(read_file(dir.path / "in.pkt") == in.expected);
      // The cuts really fell: the first syscall of every write call, and
      // most of the follow-ups that finish it.
      Counts counts = read_counts(dir.path / "counts");
      long writes = counts[{"write", kOut}], cut = counts[{"short-write", kOut}];
      EXPECT_GE(writes, 4);
      EXPECT_GT(cut, 2 * writes);
      std::cout << in.name << (input.empty() ? ", mapped: " : ", read(): ") << writes
                << " write calls, " << cut << " short syscalls\n";
    }
  }
}

TEST(Faults, OriginalThatCannotGoBackIsNamed) {
  std::string packet = build_packet({{}});
  struct Case {
    std::string plan, err;
    std::set<std::string> files;
  } cases[] = {
      {"sync:" + kOut + ":EIO,move:TAA.AAA:EBUSY",
       "pkt-sync: Input/output error\ncannot move TAA.AAA back to in.pkt: Device or resource "
       "busy\n",
       {"TAA.AAA", kOut, "r.cfg"}},
      // A file that stands under the packet path by then is someone else's:
      // the move back must not replace it, whatever it holds.
      {"sync:" + kOut + ":EIO,move:TAA.AAA:EEXIST",
       "pkt-sync: Input/output error\ncannot move TAA.AAA back to in.pkt: File exists\n",
       {"TAA.AAA", kOut, "r.cfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", "");
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=" + c.plan});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mask_time_stamps(r.out), processing());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_files(dir.path), c.files);
    EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == packet);
  }
}

TEST(Faults, TempFileThatCannotBeDeletedStays) {
  std::string packet = build_packet({{}});
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r =
      run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=remove:TAA.AAA:EBUSY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mask_time_stamps(r.out), processing() + summary(0, 1));
  EXPECT_EQ(r.err, "");
  // The new packet's own name stays with it: it tells what TAA.AAA is.
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"TAA.AAA", "in.pkt", kOut, "r.cfg"}));
  EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == packet);
  EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
}

}  // namespace
