// End to end: the real binary over packets built here.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "fail/fail.h"

#include "support/bytes.h"
#include "support/damaged_packets.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// Runs the chaffer binary as a process of its own and compares exit status, both output streams,
// the packet's bytes and often the directory listing with what is expected. Cases that need no
// more than a packet, rules and arguments are table rows handed to check_case; the others set up a
// directory through the ChafferDir fixture. The fixture tests all use an empty rule file, so the
// packet must hold the same bytes after a run, whether that run succeeds or fails.
const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);

// Eight messages, from all defaults to long bodies and odd control bytes. The tests that build
// their packet from this list and expect success count on summary(0, 8), so a message added here
// changes that number there.
std::vector<TestMessage> assorted_messages() {
  std::string all_bytes;
  // Starts at 1 because a zero byte ends a text inside a packet. The counter is an int since an
  // unsigned char would wrap from 255 to 0 and never reach 256.
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  return {
      {},
      {"", "", "", "", 2},
      {std::string(37, 'T'), std::string(37, 'F'), std::string(73, 'S'), "AREA:X\r\x01MSGID: 1\r",
       2},
      {"To", "From", "Subj", "AREA:ANY\r" + all_bytes, 2},
      {"To", "From", "Subj", echo_body("BIG", 30000), 2},
      {"To", "From", "Subj", echo_body("BIG", 30001), 2},
      {"To", "From", "Subj", echo_body("BIG", 100000), 2},
      {"Sysop", "Somebody", "Netmail", "Hi there\r\n\x1a\xff", 2},
  };
}

TEST(Chaffer, PacketFlowCases) {
  std::string header = packet_header();
  std::string packet = build_packet(assorted_messages());
  // The inner braces make one default message, so its rows expect summary(0, 1); build_packet({})
  // below makes none and gives summary(0, 0).
  std::string one = build_packet({{}});
  std::string ok = packed_message({});
  // Year, month, day, hour, minute, second. The report must read "01.00.  96 23:59:07": month 0 is
  // not counted up to 1, and year 96 gets no century.
  std::string dated = build_packet({}, {96, 0, 1, 23, 59, 7});
  const std::string name = shown_program_name(kBinary);
  std::string usage = "Usage: " + name + " packet rules\n       " + name + " --help | --version\n";
  // In each row packet_after is the whole packet file once the run has ended; rows with status 1
  // repeat the input there. The padding row replaces the two end bytes with 2 + 31 = 33 bytes, one
  // short of a 34-byte message header, and the output must end in the usual two zeros again.
  std::vector<E2ECase> cases = {
      {.name = "every kind of message passes byte for byte",
       .packet = packet,
       .out = processing() + summary(0, 8),
       .packet_after = packet},
      {.name = "header alone gets its two zero bytes",
       .packet = header,
       .out = processing() + summary(0, 0),
       .packet_after = header + std::string(2, '\0')},
      {.name = "header and end only",
       .packet = header + std::string(2, '\0'),
       .out = processing() + summary(0, 0),
       .packet_after = header + std::string(2, '\0')},
      {.name = "bytes behind the end are not copied",
       .packet = one + std::string(40, 'x'),
       .out = processing() + summary(0, 1),
       .packet_after = one},
      // Fewer than 34 bytes that do not begin like a message: padding.
      {.name = "padding after the last message ends the packet",
       .packet = one.substr(0, one.size() - 2) + "\x02\x01" + std::string(31, '\0'),
       .out = processing() + summary(0, 1),
       .packet_after = one},
      {.name = "a missing end ends the packet",
       .packet = one.substr(0, one.size() - 2),
       .out = processing() + summary(0, 1),
       .packet_after = one},
      {.name = "further arguments are ignored",
       .packet = one,
       .args = {"in.pkt", "r.cfg", "more", "-x"},
       .out = processing() + summary(0, 1),
       .packet_after = one},
      {.name = "the header's date as stored",
       .packet = dated,
       .out = processing("01.00.  96 23:59:07") + summary(0, 0),
       .packet_after = dated},
      {.name = "no arguments",
       .packet = one,
       .args = {},
       .status = 1,
       .err = usage,
       .packet_after = one},
      {.name = "only the packet",
       .packet = one,
       .args = {"in.pkt"},
       .status = 1,
       .err = usage,
       .packet_after = one},
      {.name = "no such packet",
       .packet = one,
       .args = {"gone.pkt", "r.cfg"},
       .status = 1,
       .err = "gone.pkt: No such file or directory\n",
       .packet_after = one},
      {.name = "no such rule file",
       .packet = one,
       .args = {"in.pkt", "none.cfg"},
       .status = 1,
       .err = "none.cfg: No such file or directory\n",
       .packet_after = one},
  };
  for (const E2ECase& c : cases) check_case(c, kBinary);
}

// Whatever the damage, the original stays as it was; the unit level and
// chaffer-check read the same table.
TEST(Chaffer, DamagedPackets) {
  for (const DamagedPacket& d : damaged_packets())
    check_case({.name = d.name,
                .packet = d.packet,
                .rules = kDamagedPacketRules,
                .status = kStatusDamaged,
                .out = d.chaffer_out,
                .err = d.failure,
                .packet_after = d.packet},
               kBinary);
}

// gtest builds a new fixture object for each test, so no test sees files another one left.
class ChafferDir : public ::testing::Test {
 protected:
  TempDir dir;
  std::string packet = build_packet(assorted_messages());
  // The program's working directory is dir, which is why tests pass relative paths and find those
  // same paths in its messages.
  RunResult run(const std::vector<std::string>& args) {
    return run_binary(kBinary, args, dir.path);
  }
};

TEST_F(ChafferDir, PacketInAnotherDirectory) {
  fs::create_directory(dir.path / "inbound");
  write_file(dir.path / "inbound" / "x.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r = run({"inbound/x.pkt", "r.cfg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mask_time_stamps(r.out),
            processing("03.04.1996 09:05:00", "inbound/x.pkt") + summary(0, 8));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "inbound" / "x.pkt"), packet));
  // The listing goes into subdirectories and marks a directory with a trailing slash, so a
  // leftover in either place would show.
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"inbound/", "inbound/x.pkt", "r.cfg"}));
}

// A file and a directory already hold names of the kind a run gives to the original while it
// works. The run must pass over both and still succeed.
TEST_F(ChafferDir, ExistingTempNameIsLeftAlone) {
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "TAA.AAA", "somebody else's");
  fs::create_directory(dir.path / "TAA.AAB");
  RunResult r = run({"in.pkt", "r.cfg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.path / "TAA.AAA"), "somebody else's");
  EXPECT_EQ(list_files(dir.path),
            (std::set<std::string>{"TAA.AAA", "TAA.AAB/", "in.pkt", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
}

TEST_F(ChafferDir, NotARegularFileIsRefused) {
  fs::create_directory(dir.path / "adir");
  // Opening a fifo for reading blocks until there is a writer, and there is none here, so a
  // program that opened it before checking its type could hang instead of failing.
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_symlink("target.pkt", dir.path / "link.pkt");
  write_file(dir.path / "target.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  struct Case {
    std::string path, err;
  } cases[] = {{"adir", "adir: Is a directory\n"},
               {"fifo", "fifo: not a plain file\n"},
               {"link.pkt", "link.pkt: a symbolic link, not a plain file\n"}};
  for (const Case& c : cases) {
    // Wine shows a Unix link as the file it points to; a link that Windows
    // makes is a reparse point, and refused as such.
    if (c.path == "link.pkt" && is_windows_program(kBinary)) continue;
    RunResult r = run({c.path, "r.cfg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(list_files(dir.path),
            (std::set<std::string>{"adir/", "fifo", "link.pkt", "target.pkt", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "target.pkt"), packet));
}

TEST_F(ChafferDir, OutputIsNeverWiderThanTheOriginal) {
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  // Each round filters the file the previous round produced, which works because the empty rule
  // file keeps the packet as it was.
  for (unsigned mode : {0600u, 0640u, 0444u}) {
    ASSERT_EQ(chmod((dir.path / "in.pkt").c_str(), mode), 0);
    RunResult r = run({"in.pkt", "r.cfg"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir.path / "in.pkt").c_str(), &st), 0);
    // umask can be read only by setting it, so the old value is put back at once.
    mode_t umask_now = umask(0);
    umask(umask_now);
    // Windows keeps one permission, read-only, which Wine gives as the lack
    // of all write bits.
    unsigned expected = is_windows_program(kBinary) ? ((mode & 0222) ? 0666u : 0444u) : mode;
    // With a umask of 022, mode 0640 stays 0640; for a Windows program 0640 counts as writable,
    // giving 0666 and then 0644.
    EXPECT_EQ(st.st_mode & 0777, expected & ~umask_now) << std::oct << mode;
    // A read-only temporary file is deleted all the same.
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"})) << std::oct << mode;
  }
}

TEST_F(ChafferDir, PacketOnAnotherFileSystemIsNotMoved) {
  struct stat here, shm;
  if (stat(dir.path.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // Only its unique name is used, to make a directory of the same name under /dev/shm.
  TempDir other_dir;
  fs::path remote = fs::path("/dev/shm") / other_dir.path.filename();
  fs::create_directory(remote);
  write_file(remote / "x.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r = run({(remote / "x.pkt").string(), "r.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, (remote / "x.pkt").string() +
                       ": Invalid cross-device link (chaffer must run from a directory on the "
                       "packet's file system)\n");
  EXPECT_TRUE(same_bytes(read_file(remote / "x.pkt"), packet));
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"r.cfg"}));
  // This directory lies outside both TempDirs, so it is removed by hand. The checks above are
  // EXPECTs, which carry on after a failure and let this line run.
  fs::remove_all(remote);
}

TEST_F(ChafferDir, ReportThatCannotBeWrittenIsAFailure) {
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  // Every write to /dev/full fails with ENOSPC, so the packet itself can be written while the
  // report cannot.
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stdout: No space left on device\n");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
}

// A full disk, made with a tmpfs too small for a second copy of the packet.
TEST_F(ChafferDir, FullDiskPutsTheOriginalBack) {
  fs::path disk = dir.path / "disk";
  fs::create_directory(disk);
  // Mounting needs privileges that a test run often lacks, hence a skip and not a failure.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=400k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  std::vector<TestMessage> big;
  // Ten bodies of about 25000 bytes make some 250 KB: one copy fits into 400k, two do not.
  for (int i = 0; i < 10; ++i) big.push_back({"To", "From", "Subj", echo_body("BIG", 25000), 2});
  std::string full = build_packet(big);
  write_file(disk / "in.pkt", full);
  write_file(disk / "r.cfg", "");
  // Runs inside the small disk, not through run(), because the program must start from a directory
  // on the packet's file system.
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, disk);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "msgwrite: No space left on device\n");
  // The failure comes while messages are being written, so the opening line is out but no summary
  // follows.
  EXPECT_EQ(mask_time_stamps(r.out), processing());
  EXPECT_EQ(list_files(disk), (std::set<std::string>{"in.pkt", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(disk / "in.pkt"), full));
  // Detached rather than unmounted: Wine's server may not have let go of the
  // directory yet when the run has ended.
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
