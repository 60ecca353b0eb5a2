// Every system call of a run failing in turn, in the test build of chaffer:
// whatever fails, the original ends up back under its own path.
#include <gtest/gtest.h>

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
