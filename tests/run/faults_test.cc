// Every system call of a run failing in turn, in the test build of chaffer:
// whatever fails, the original ends up back under its own path.
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/packet_builder.h"

namespace {

const std::string kFaulty = program_under_test("CHAFFER_TEST_FAULTS_BINARY", CHAFFER_FAULTS_BINARY);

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
      // A file that cannot be mapped is read instead; then its reads fail.
      {"map:1:ENOSYS,read:2:EIO", "", "header-read: Input/output error\n"},
      {"map:1:ENOSYS,read:3:EIO", processing(), "msgheader-read: Input/output error\n"},
      {"alloc:1:ENOMEM", processing(), "\nalloc(msgbuffer): Cannot allocate memory\n"},
      {"write:1:ENOSPC", processing(), "msgwrite: No space left on device\n"},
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

// A packet of several mapped windows, with a body that spans three of them.
std::string large_packet() {
  std::vector<TestMessage> messages(400, TestMessage{});
  messages.push_back({"To", "From", "Subj", echo_body("BIG", 2500000), 2});
  for (int i = 0; i < 400; ++i)
    messages.push_back({"To", i % 3 ? "From" : "Spam", "Subj", echo_body("ECHO", 1000 + i), 2});
  return build_packet(messages);
}

TEST(Faults, EveryWriteOfALargePacket) {
  std::string packet = large_packet();
  int points = 0;
  for (int n = 1;; ++n) {
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", "f */Spam\n");
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_FAULT=write:" + std::to_string(n) + ":ENOSPC"});
    if (r.status == 0) break;  // past the last write
    ++points;
    SCOPED_TRACE("write " + std::to_string(n));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == "msgwrite: No space left on device\n" ||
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
  const char* plans[2] = {"CHAFFER_FAULT=", "CHAFFER_FAULT=map:1:ENOSYS"};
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
  RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=map:2:EIO"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "\nunexpected eof: Input/output error\n" ||
              r.err == "msgheader-read: Input/output error\n")
      << r.err;
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
  EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
}

TEST(Faults, OriginalThatCannotGoBackIsNamed) {
  std::string packet = build_packet({{}});
  struct Case {
    std::string plan, err;
    std::set<std::string> files;
  } cases[] = {
      {"sync:1:EIO,move:2:EBUSY",
       "pkt-sync: Input/output error\ncannot move TAA.AAA back to in.pkt: Device or resource "
       "busy\n",
       {"TAA.AAA", "r.cfg"}},
      // The partial output could not be removed: the move back must not
      // replace it, whatever it holds.
      {"sync:1:EIO,remove:1:EBUSY",
       "pkt-sync: Input/output error\ncannot move TAA.AAA back to in.pkt: File exists\n",
       {"TAA.AAA", "in.pkt", "r.cfg"}},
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
  RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_FAULT=remove:1:EBUSY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mask_time_stamps(r.out), processing() + summary(0, 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"TAA.AAA", "in.pkt", "r.cfg"}));
  EXPECT_TRUE(read_file(dir.path / "TAA.AAA") == packet);
  EXPECT_TRUE(read_file(dir.path / "in.pkt") == packet);
}

}  // namespace
