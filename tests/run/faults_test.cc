// Every system call of a run failing in turn, in the test build of chaffer:
// whatever fails, the original ends up back under its own path.
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace {

const std::string kFaulty = CHAFFER_FAULTS_BINARY;

TEST(Faults, EachFailingCallPutsTheOriginalBack) {
  std::string packet = build_packet({{}, {"To", "From", "Subj", echo_body("BIG", 40000), 2}});
  struct Fault {
    std::string plan, out, err;
  } faults[] = {
      // Before the move: nothing to undo.
      {"read:1:EIO", "", "r.cfg: Input/output error\n"},
      {"open:1:EACCES", "", "r.cfg: Permission denied\n"},
      {"stat:1:EIO", "", "in.pkt: Input/output error\n"},
      {"move:1:EXDEV", "", "in.pkt: Invalid cross-device link\n"},
      // After it: the original goes back.
      {"open:2:EACCES", "", "in.pkt: Permission denied\n"},
      {"create:1:EROFS", "", "in.pkt: Read-only file system\n"},
      {"read:2:EIO", "", "header-read: Input/output error\n"},
      {"read:3:EIO", processing(), "msgheader-read: Input/output error\n"},
      {"alloc:1:ENOMEM", processing(), "\nalloc(msgbuffer): Cannot allocate memory\n"},
      {"write:1:ENOSPC", processing(), "pkt-end-write: No space left on device\n"},
      {"sync:1:EIO", processing(), "pkt-sync: Input/output error\n"},
      {"close:3:EIO", processing(), "pkt-close: Input/output error\n"},
      {"syncdir:1:EIO", processing(), "pkt-dirsync: Input/output error\n"},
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

// A packet of well over kStreamBuffer bytes, so that reads and writes fall on
// every kind of place: the packet header, message headers, names, first body
// chunks, the rest of a long kept body and of a long killed one. Runs of
// messages with long names and empty bodies make output flushes fall on
// message headers and texts, not only on bodies.
struct FaultPacket {
  std::string packet, expected, rules = "f */Spammer\n";
  struct Message {
    uint64_t begin, texts, first_chunk_end, end;
    bool killed;
    std::string line;  // the killed line
  };
  std::vector<Message> messages;
  long count = 0, kills = 0;

  FaultPacket() {
    std::vector<TestMessage> list;
    list.push_back({"All", "Spammer", "Buy", echo_body("SPAM", 400000), 2});
    uint32_t seed = 1;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245 + 12345;
      return (seed >> 8) % n;
    };
    auto small_run = [&](int n) {
      for (int i = 0; i < n; ++i)
        list.push_back({std::string(30 + next(8), 't'), std::string(30 + next(8), 'f'),
                        std::string(60 + next(14), 's'),
                        next(4) ? "" : echo_body("SMALL", 10 + next(200)), 2});
    };
    small_run(1500);
    list.push_back({"All", "Big Talker", "Long", echo_body("BIG", 600000), 2});
    small_run(1500);
    list.push_back({"All", "Chunky", "Exact", echo_body("BIG", 30001), 2});
    list.push_back({"All", "Chunky", "Double", echo_body("BIG", 60002), 2});
    list.push_back({"Me", "Spammer", "Again", "AREA:SPAM\rlast", 2});

    packet = expected = packet_header();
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
  }

  /// What a failed read of the byte at offset means to the run.
  std::string read_label(uint64_t offset) const {
    if (offset < 58) return "header-read";
    for (const Message& m : messages)
      if (offset < m.end) return offset < m.texts ? "msgheader-read" : "\nunexpected eof";
    return "msgheader-read";  // the closing zeros and the end of the file
  }

  /// Standard output of a run that fails at offset of the input.
  std::string out_until(uint64_t offset) const {
    if (offset < 58) return "";
    std::string out = processing();
    for (const Message& m : messages)
      if (m.killed && offset >= m.first_chunk_end) out += m.line;
    return out;
  }
};

std::map<std::string, long> read_counts(const std::filesystem::path& path) {
  std::map<std::string, long> counts;
  std::ifstream f(path);
  std::string op;
  long n;
  while (f >> op >> n) counts[op] = n;
  return counts;
}

// What one failing call must lead to.
struct Outcome {
  int status = 1;
  std::string out, err;
  bool moved = true;           // the failure comes after the move: there is an undo
  bool output_created = true;  // and a partial output for it to remove
};

TEST(Faults, EveryCallOfARunFailsInTurn) {
  const FaultPacket p;
  const std::string all_out =
      processing() + p.messages.front().line + p.messages.back().line;
  const std::string complete = all_out + summary(static_cast<int>(p.kills), static_cast<int>(p.count));

  // A clean run first: how many calls of each kind a run makes.
  std::map<std::string, long> counts;
  {
    TempDir dir;
    write_file(dir.path / "in.pkt", p.packet);
    write_file(dir.path / "r.cfg", p.rules);
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_FAULT_COUNTS=" + (dir.path / "counts").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mask_time_stamps(r.out), complete);
    ASSERT_TRUE(read_file(dir.path / "in.pkt") == p.expected);
    counts = read_counts(dir.path / "counts");
  }
  // The fixed points of a run; reads and writes are worked out from the packet.
  const std::map<std::string, Outcome> fixed = {
      {"open:1", {1, "", "r.cfg: Permission denied\n", false, false}},
      {"close:1", {0, complete, "", false, false}},  // the rule file's: nothing hangs on it
      {"stat:1", {1, "", "in.pkt: Input/output error\n", false, false}},
      {"move:1", {1, "", "in.pkt: Invalid cross-device link\n", false, false}},
      {"open:2", {1, "", "in.pkt: Permission denied\n", true, false}},
      {"create:1", {1, "", "in.pkt: Read-only file system\n", true, false}},
      {"alloc:1", {1, processing(), "\nalloc(msgbuffer): Cannot allocate memory\n"}},
      {"close:2", {0, complete, "", true, true}},  // the input's, after the last read
      {"sync:1", {1, all_out, "pkt-sync: Input/output error\n"}},
      {"sync:2", {1, all_out, "pkt-dirsync: Input/output error\n"}},  // inside syncdir
      {"close:3", {1, all_out, "pkt-close: Input/output error\n"}},
      {"syncdir:1", {1, all_out, "pkt-dirsync: Input/output error\n"}},
      {"remove:1", {0, complete, ""}},
  };
  const std::map<std::string, std::string> errors = {
      {"open", "EACCES"}, {"stat", "EIO"},   {"move", "EXDEV"},  {"create", "EROFS"},
      {"alloc", "ENOMEM"}, {"read", "EIO"},  {"write", "ENOSPC"}, {"sync", "EIO"},
      {"close", "EIO"},   {"syncdir", "EIO"}, {"remove", "EBUSY"}};
  const long rule_reads = 2;  // the rule file's one block and its end
  std::set<std::string> write_labels;
  long points = 0, runs = 0;

  auto run = [&](const std::string& plan, TempDir& dir) {
    write_file(dir.path / "in.pkt", p.packet);
    write_file(dir.path / "r.cfg", p.rules);
    ++runs;
    return run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=" + plan});
  };
  for (const auto& [op, calls] : counts) {
    ASSERT_TRUE(errors.count(op)) << op;
    for (long n = 1; n <= calls + 1; ++n) {
      std::string point = op + ":" + std::to_string(n);
      std::string plan = point + ":" + errors.at(op);
      SCOPED_TRACE(plan);
      if (n > calls) {
        // One past the last call: the fault point is never reached.
        TempDir dir;
        RunResult r = run(plan, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mask_time_stamps(r.out), complete);
        EXPECT_TRUE(read_file(dir.path / "in.pkt") == p.expected);
        continue;
      }
      ++points;
      Outcome want;
      bool label_known = true;
      if (op == "read" && n <= rule_reads) {
        want = {1, "", "r.cfg: Input/output error\n", false, false};
      } else if (op == "read") {
        uint64_t offset = std::min<uint64_t>((n - rule_reads - 1) * kStreamBuffer, p.packet.size());
        want.out = p.out_until(offset);
        want.err = p.read_label(offset) + ": Input/output error\n";
      } else if (op == "write") {
        // Which put fills the buffer depends on how the input's blocks cut
        // the bodies; any message label may show, the last write is the end.
        want.out = n == calls ? all_out : processing() + p.messages.front().line;
        label_known = n == calls;
        want.err = n == calls ? "pkt-end-write: No space left on device\n" : "";
      } else {
        ASSERT_TRUE(fixed.count(point)) << "no outcome known for " << point;
        want = fixed.at(point);
      }

      TempDir dir;
      RunResult r = run(plan, dir);
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(mask_time_stamps(r.out), want.out);
      if (label_known) {
        EXPECT_EQ(r.err, want.err);
      } else {
        std::string label = r.err.substr(0, r.err.find(':'));
        write_labels.insert(label);
        EXPECT_TRUE(label == "msgheaderwrite" || label == "msgtextwrite" || label == "msgbodywrite")
            << r.err;
        EXPECT_EQ(r.err, label + ": No space left on device\n");
      }
      if (want.status == 0) {
        std::set<std::string> files = {"in.pkt", "r.cfg"};
        if (op == "remove") files.insert("TAA.AAA");
        EXPECT_EQ(list_files(dir.path), files);
        EXPECT_TRUE(read_file(dir.path / "in.pkt") == p.expected);
        if (op == "remove") {
          EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == p.packet);
        }
        continue;
      }
      EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
      EXPECT_TRUE(read_file(dir.path / "in.pkt") == p.packet);
      if (!want.moved) continue;

      // The same failure with the undo's own steps failing: the original
      // then stays under the name the second line gives.
      std::vector<std::pair<std::string, std::string>> undo_faults = {
          {"move:2:EBUSY", "Device or resource busy"}};
      if (want.output_created) undo_faults.push_back({"remove:1:EBUSY", "File exists"});
      for (const auto& [undo_plan, text] : undo_faults) {
        SCOPED_TRACE(undo_plan);
        TempDir undo_dir;
        RunResult u = run(plan + "," + undo_plan, undo_dir);
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, r.err + "cannot move TAA.AAA back to in.pkt: " + text + "\n");
        std::set<std::string> files = {"TAA.AAA", "r.cfg"};
        if (undo_plan.starts_with("remove")) files.insert("in.pkt");  // the partial output
        EXPECT_EQ(list_files(undo_dir.path), files);
        EXPECT_TRUE(read_file(undo_dir.path / "TAA.AAA") == p.packet);
      }
    }
  }
  EXPECT_EQ(write_labels, (std::set<std::string>{"msgheaderwrite", "msgtextwrite", "msgbodywrite"}));
  std::cout << "fault points tried: " << points << " (reads " << counts["read"] << ", writes "
            << counts["write"] << "), runs: " << runs << "\n";
}

TEST(Faults, BodyWritesAreChecked) {
  // Larger than the output buffer, so that a write falls inside the body.
  std::string packet = build_packet({{}, {"To", "From", "Subj", echo_body("BIG", 600000), 2}});
  E2ECase c{"write inside a body", packet, "", {"in.pkt", "r.cfg"}, 1, processing(),
            "msgbodywrite: No space left on device\n", packet};
  check_case(c, kFaulty, {"CHAFFER_FAULT=write:1:ENOSPC"});
  c.name = "second write inside a body";
  check_case(c, kFaulty, {"CHAFFER_FAULT=write:2:ENOSPC"});
}

TEST(Faults, OriginalThatCannotGoBackIsNamed) {
  std::string packet = build_packet({{}});
  E2ECase c{"put back fails", packet, "", {"in.pkt", "r.cfg"}, 1, processing(),
            "pkt-sync: Input/output error\ncannot move TAA.AAA back to in.pkt: Device or resource "
            "busy\n",
            "", {"TAA.AAA", "r.cfg"}};
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r = run_binary(kFaulty, c.args, dir.path, {"CHAFFER_FAULT=sync:1:EIO,move:2:EBUSY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_time_stamps(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(list_files(dir.path), c.files);
  EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == packet);
}

TEST(Faults, TempFileThatCannotBeDeletedStays) {
  std::string packet = build_packet({{}});
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=remove:1:EBUSY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mask_time_stamps(r.out), processing() + summary(0, 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"TAA.AAA", "in.pkt", "r.cfg"}));
  EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == packet);
  EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
}

}  // namespace
