// End to end with CHAFFER_QUARANTINE: every killed message also goes, byte
// for byte and in packet order, into one new quarantine packet with the
// original's header; a run that kills nothing makes none, and a run that
// fails leaves none, with the packet as it was.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "run/run_files.h"
#include "support/bytes.h"
#include "support/e2e.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);
const std::string kFaulty = program_under_test("CHAFFER_TEST_FAULTS_BINARY", CHAFFER_FAULTS_BINARY);
const std::string kRules = "f */Spammer\n";

TestMessage spam(const std::string& body) { return {"All", "Spammer", "Buy", body, 2}; }

// The killed messages come in runs between kept ones, at the start and at
// the end, with bodies of one chunk exactly, of two, and of several windows.
struct Mail {
  std::vector<TestMessage> all, kept, killed;
  std::vector<TestMessage> quarantined;  // the killed ones with the record of their kill
  std::string out;                       // the report of a run without a quarantine
  explicit Mail(const std::vector<TestMessage>& messages) : all(messages) {
    out = processing();
    for (const TestMessage& m : all) {
      if (m.from != "Spammer" || !m.body.starts_with("AREA:")) {
        kept.push_back(m);
        continue;
      }
      killed.push_back(m);
      std::string area = m.body.substr(5, m.body.find('\r') - 5);
      out += ::killed(area, m.from, m.to, m.subject, 1);
    }
    out += summary(static_cast<int>(killed.size()), static_cast<int>(all.size()));
    quarantined = with_record(killed, kill_record("1", 1, "r.cfg", "f */Spammer"));
  }
};

Mail small_mail() {
  return Mail({spam("AREA:SPAM\rfirst"),
               {},
               spam(echo_body("SPAM", 30001)),
               spam(echo_body("SPAM", 60002)),
               spam("AREA:SPAM\r"),
               {"Sysop", "Spammer", "Netmail", "No area line\r", 2},
               {},
               spam(echo_body("SPAM", 200)),
               spam("AREA:SPAM\rlast")});
}

// Over 1 MiB mapped windows and 256 KiB read blocks: a killed body of 2.5 MB
// crosses two windows, and the small ones fall on every kind of boundary.
Mail large_mail() {
  std::vector<TestMessage> list = {spam(echo_body("SPAM", 400000))};
  for (std::size_t i = 0; i < 3000; ++i) {
    TestMessage m{"To", "From", "Subj", echo_body("ECHO", 100 + (i * 37) % 900), 2};
    if (i % 7 == 0 || (i > 1000 && i < 1010)) m.from = "Spammer";
    list.push_back(m);
    if (i == 1500) list.push_back(spam(echo_body("SPAM", 2500000)));
  }
  list.push_back(spam(echo_body("SPAM", 30001)));
  return Mail(list);
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

// The one quarantine packet of in.pkt in dir, or "" when there is not
// exactly one of that name shape.
std::string quarantine_file(const fs::path& dir) {
  static const std::regex name(R"(\d{8}T\d{6}Z-in\.pkt)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  if (names.size() != 1 || !std::regex_match(names[0], name)) return "";
  return names[0];
}

// The quarantine packet's name of its run, until the commit gives it the
// final one.
const std::string kPartial = "*-in.pkt.TAA.AAA.quarantine";

// The one file in dir, if it is the quarantine packet of in.pkt under the
// name of its run, or "".
std::string partial_file(const fs::path& dir) {
  static const std::regex name(R"(\d{8}T\d{6}Z-in\.pkt\.TAA\.AAA\.quarantine)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  if (names.size() != 1 || !std::regex_match(names[0], name)) return "";
  return names[0];
}

// The quarantine packet's name with its time as "<QT>".
std::string mask_quarantine(const std::string& text) {
  static const std::regex stamp(R"(\d{8}T\d{6}Z-)");
  return std::regex_replace(text, stamp, "<QT>-");
}

// The month of a broken-down time counts from 0; the name's from 1.
TEST(QuarantineName, TimeThenPacket) {
  const os::LocalTime t{2026, 11, 24, 4, 1, 2, 3};
  struct Case {
    std::string packet;
    int attempt;
    std::string name;
  } cases[] = {
      {"0000abcd.pkt", 1, "20261224T010203Z-0000abcd.pkt"},
      {"in/0000ABCD.PKT", 1, "20261224T010203Z-0000ABCD.pkt"},
      {"in/odd name", 2, "20261224T010203Z-odd name-2.pkt"},
      {"0000abcd.pkt", 12, "20261224T010203Z-0000abcd-12.pkt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quarantine_file_name(t, c.packet.c_str(), c.attempt), c.name) << c.packet;
}

// What chaffer-recover ties a quarantine packet to its packet by: any time
// and attempt, the packet's name as quarantine_file_name shapes it, nothing
// more.
TEST(QuarantineName, OfItsPacketOnly) {
  struct Case {
    std::string name, packet;
    bool of;
  } cases[] = {
      {"20261224T010203Z-0000abcd.pkt", "in/0000abcd.pkt", true},
      {"20261224T010203Z-0000ABCD.pkt", "0000ABCD.PKT", true},
      {"20261224T010203Z-odd name-12.pkt", "odd name", true},
      {"20261224T010203Z-in-2.pkt", "in-2.pkt", true},
      {"20261224T010203Z-in-2.pkt", "in.pkt", true},
      {"20261224T010203Z-in-02.pkt", "in.pkt", false},
      {"20261224T010203Z-in-.pkt", "in.pkt", false},
      {"20261224T010203Z-in-2x.pkt", "in.pkt", false},
      {"20261224T010203Z-in.pkt", "other.pkt", false},
      {"20261224T010203Z-xin.pkt", "in.pkt", false},
      {"20261224T010203Z-in.PKT", "in.pkt", false},
      {"20261224T010203-in.pkt", "in.pkt", false},
      {"2026122xT010203Z-in.pkt", "in.pkt", false},
      {"20261224x010203Z-in.pkt", "in.pkt", false},
      {"in.pkt", "in.pkt", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_quarantine_name_of(c.name, c.packet.c_str()), c.of) << c.name << " " << c.packet;
}

TEST(Quarantine, HoldsTheKilledMessagesByteForByte) {
  struct Input {
    std::string name, binary, plan;
  } inputs[] = {{"mapped", kBinary, ""}, {"read()", kFaulty, "map:TAA.AAA:ENOSYS"}};
  for (const Mail& mail : {small_mail(), large_mail()}) {
    const std::string packet = build_packet(mail.all);
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::to_string(packet.size()) + " bytes, " + input.name);
      // A time zone far from UTC, which the name must not follow.
      std::vector<std::string> env = {"CHAFFER_FAULT=" + input.plan, "TZ=XYZ-9"};
      TempDir plain, dir;
      for (const TempDir* d : {&plain, &dir}) {
        write_file(d->path / "in.pkt", packet);
        write_file(d->path / "r.cfg", kRules);
        fs::create_directory(d->path / "q");
      }
      RunResult without = run_binary(input.binary, {"in.pkt", "r.cfg"}, plain.path, env);
      env.push_back("CHAFFER_QUARANTINE=q");
      std::string before = utc_now();
      RunResult r = run_binary(input.binary, {"in.pkt", "r.cfg"}, dir.path, env);
      std::string after = utc_now();

      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(mask_time_stamps(r.out), mail.out);
      EXPECT_EQ(mask_time_stamps(without.out), mail.out);
      EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet(mail.kept)));
      EXPECT_TRUE(same_bytes(read_file(plain.path / "in.pkt"), build_packet(mail.kept)));
      EXPECT_TRUE(fs::is_empty(plain.path / "q"));
      std::string name = quarantine_file(dir.path / "q");
      ASSERT_NE(name, "") << "one quarantine packet, named by its time";
      EXPECT_LE(before, name.substr(0, 15));
      EXPECT_GE(after, name.substr(0, 15));
      const std::string quarantine = read_file(dir.path / "q" / name);
      EXPECT_TRUE(same_bytes(mask_kill_stamps(quarantine), build_packet(mail.quarantined)));
      // Each kill when it happened, in UTC as the name is.
      const std::vector<std::string> stamps = kill_stamps(quarantine);
      ASSERT_EQ(stamps.size(), mail.killed.size());
      for (const std::string& stamp : stamps) {
        const std::string basic = stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 5) +
                                  stamp.substr(14, 2) + stamp.substr(17, 2);
        EXPECT_LE(before, basic);
        EXPECT_GE(after, basic);
      }
    }
  }
}

TEST(Quarantine, NoneForARunThatKillsNothing) {
  const Mail mail = small_mail();
  const std::string packet = build_packet(mail.all);
  const int count = static_cast<int>(mail.all.size());
  struct Case {
    std::string name, rules, env, out, packet_after;
  } cases[] = {
      {"nothing killed", "f */Nobody\n", "CHAFFER_QUARANTINE=q", processing() + summary(0, count),
       packet},
      {"an empty variable is none", kRules, "CHAFFER_QUARANTINE=", mail.out,
       build_packet(mail.kept)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", c.rules);
    fs::create_directory(dir.path / "q");
    RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {c.env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mask_time_stamps(r.out), c.out);
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "q/", "r.cfg"}));
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), c.packet_after));
  }
}

// A directory that cannot take the quarantine packet is refused before the
// packet is looked at: no report, nothing moved or made.
TEST(Quarantine, DirectoryThatCannotTakeItIsRefusedFirst) {
  const std::string packet = build_packet(small_mail().all);
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", kRules);
  write_file(dir.path / "file", "");
  fs::create_directory(dir.path / "q");
  fs::create_directory(dir.path / "ro");
  bool read_only = mount("tmpfs", (dir.path / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  std::set<std::string> files = {"file", "in.pkt", "q/", "r.cfg", "ro/"};
  struct Case {
    std::string quarantine, plan, err;
  } cases[] = {
      {"missing", "", "CHAFFER_QUARANTINE=missing: No such file or directory\n"},
      {"file", "", "CHAFFER_QUARANTINE=file: Not a directory\n"},
      {"q", "access:q:EACCES", "CHAFFER_QUARANTINE=q: Permission denied\n"},
      {"ro", "", "CHAFFER_QUARANTINE=ro: Read-only file system\n"},
      {".", "",
       "CHAFFER_QUARANTINE=.: the quarantine directory is the packet's own; the tosser would take "
       "the killed mail "
       "from it\n"},
      {"q/..", "",
       "CHAFFER_QUARANTINE=q/..: the quarantine directory is the packet's own; the tosser would "
       "take the killed mail "
       "from it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quarantine);
    // Windows has no test for a directory's writing short of a create.
    if (c.quarantine == "ro" && (!read_only || is_windows_program(kFaulty))) continue;
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_QUARANTINE=" + c.quarantine, "CHAFFER_FAULT=" + c.plan});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_files(dir.path), files);
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
  }
  if (read_only) umount2((dir.path / "ro").c_str(), MNT_DETACH);
}

// Where writing the quarantine packet fails, at whatever step, the run fails
// with a message that names it, the original goes back, and no quarantine
// packet is left; every write call of it over a large packet fails in turn.
TEST(Quarantine, EveryFailureOfWritingItLeavesEverythingAsItWas) {
  const Mail mail = large_mail();
  const std::string packet = build_packet(mail.all);
  const std::string all_out = mail.out.substr(0, mail.out.rfind("\n<TS> CHAFFER Killed: "));
  struct Case {
    std::string plan, err, out = "";
  };
  std::vector<Case> cases = {
      {"create:" + kPartial + ":EROFS",
       "q/<QT>-in.pkt.TAA.AAA.quarantine: Read-only file system\n"},
      {"chown:" + kPartial + ":EIO", "q/<QT>-in.pkt.TAA.AAA.quarantine: Input/output error\n"},
      {"sync:" + kPartial + ":EIO", "quarantine-sync: Input/output error\n", all_out},
      {"close:" + kPartial + ":EIO", "quarantine-close: Input/output error\n", all_out},
      {"syncdir:q:EIO", "quarantine-dirsync: Input/output error\n", all_out},
      {"sync:q:EIO", "quarantine-dirsync: Input/output error\n", all_out},
      // The undo's own remove failing is said, since the name does not say
      // that the packet's original holds the same messages.
      {"sync:" + kPartial + ":EIO,remove:" + kPartial + ":EBUSY",
       "quarantine-sync: Input/output error\ncannot remove q/<QT>-in.pkt.TAA.AAA.quarantine: "
       "Device or resource busy\n",
       all_out},
      // In the commit, after the report: its final name, and that name on
      // the disk. The new packet has the packet path by then, and gives it up.
      {"link:" + kPartial + ":EIO", "quarantine-move: Input/output error\n", mail.out},
      {"link:" + kPartial + ":EEXIST", "quarantine-move: File exists\n", mail.out},
      {"syncdir:q:2:EIO", "quarantine-dirsync: Input/output error\n", mail.out},
      {"link:" + kPartial + ":ENOSYS,syncdir:q:2:EIO", "quarantine-dirsync: Input/output error\n",
       mail.out},
      {"link:*:ENOSYS,syncdir:q:2:EIO", "quarantine-dirsync: Input/output error\n", mail.out},
      // Both names of it go; one that cannot is said.
      {"syncdir:q:2:EIO,remove:*-in.pkt:EBUSY",
       "quarantine-dirsync: Input/output error\ncannot remove q/<QT>-in.pkt: Device or resource "
       "busy\n",
       mail.out},
  };
  for (int n = 1; n < 40; ++n) {
    for (const char* input : {"", "map:TAA.AAA:ENOSYS,"}) {
      cases.push_back(
          {input + std::string("write:") + kPartial + ":" + std::to_string(n) + ":ENOSPC",
           "quarantine-write: No space left on device\n"});
    }
  }
  long writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    // Windows has no owner to set and no directory sync to fail, and the
    // undo's own lines come out with bare line feeds there, as Wine shows.
    if (is_windows_program(kFaulty) && (c.plan.starts_with("chown") || c.plan == "sync:q:EIO" ||
                                        c.plan.find("remove") != std::string::npos))
      continue;
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", kRules);
    fs::create_directory(dir.path / "q");
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_QUARANTINE=q", "CHAFFER_FAULT=" + c.plan});
    const bool is_write = c.plan.find("write:") != std::string::npos;
    if (is_write && r.status == 0) continue;  // past the last write
    writes += is_write;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mask_quarantine(r.err), c.err);
    std::string out = mask_time_stamps(r.out);
    if (c.out.empty()) {
      // The report goes as far as the failure: at least the first kill.
      EXPECT_TRUE(out.starts_with(processing() + ::killed("SPAM", "Spammer", "All", "Buy", 1)) &&
                  all_out.starts_with(out))
          << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
    std::set<std::string> files = {"in.pkt", "q/", "r.cfg"};
    if (c.plan.find("remove:") != std::string::npos) {
      std::string left = c.plan.find("remove:" + kPartial) != std::string::npos
                             ? partial_file(dir.path / "q")
                             : quarantine_file(dir.path / "q");
      EXPECT_NE(left, "");
      files.insert("q/" + left);
    }
    EXPECT_EQ(list_files(dir.path), files);
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
  }
  EXPECT_GE(writes, 8) << "the quarantine packet's writes, mapped and read()";
}

// A name that is taken, as a second packet of the same name in the same
// second finds it, makes the run try the next; a file that was there stays.
// Taken under the run's own name of it, or under the final one, which the
// commit would not replace.
TEST(Quarantine, TakenNameGetsANumber) {
  const Mail mail = small_mail();
  struct Case {
    std::string name, plan;
    bool final_taken;
  } cases[] = {{"the run's name", "create:" + kPartial + ":EEXIST", false},
               {"the final name", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", build_packet(mail.all));
    write_file(dir.path / "r.cfg", kRules);
    fs::create_directory(dir.path / "q");
    // This second's and the next, so that the run finds one whichever it is.
    std::set<std::string> there;
    if (c.final_taken) {
      std::time_t now = std::time(nullptr);
      for (std::time_t t : {now, now + 1}) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ-in.pkt", &tm);
        write_file(dir.path / "q" / text, "someone's");
        there.insert(text);
      }
    }
    RunResult r = run_binary(kFaulty, {"in.pkt", "r.cfg"}, dir.path,
                             {"CHAFFER_QUARANTINE=q", "CHAFFER_FAULT=" + c.plan});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path / "q")) {
      std::string name = entry.path().filename();
      if (there.count(name)) {
        EXPECT_EQ(read_file(entry.path()), "someone's");
      } else {
        names.push_back(name);
      }
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{8}T\d{6}Z-in-2\.pkt)"))) << names[0];
    EXPECT_TRUE(same_bytes(mask_kill_stamps(read_file(dir.path / "q" / names[0])),
                           build_packet(mail.quarantined)));
  }
}

// A quarantine directory with no room: the disk's own "full", not a planned
// one.
TEST(Quarantine, FullDiskPutsTheOriginalBack) {
  const Mail mail = large_mail();
  const std::string packet = build_packet(mail.all);
  TempDir dir;
  fs::path disk = dir.path / "q";
  fs::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", kRules);
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_QUARANTINE=q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarantine-write: No space left on device\n");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "q/", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
  umount2(disk.c_str(), MNT_DETACH);
}

// An interruption while the quarantine packet is being made durable: strace
// sends SIGTERM at its fsync, the second of the run.
TEST(Quarantine, InterruptionRemovesIt) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace) || is_windows_program(kBinary) || is_emulated_program(kBinary))
    GTEST_SKIP() << "strace cannot run this program here";
  const std::string packet = build_packet(small_mail().all);
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", kRules);
  fs::create_directory(dir.path / "q");
  RunResult r = run_binary(strace,
                           {"-f", "-qq", "-o", "/dev/null", "-e",
                            "inject=fsync:signal=SIGTERM:when=2", kBinary, "in.pkt", "r.cfg"},
                           dir.path, {"CHAFFER_QUARANTINE=q", "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, "interrupted by SIGTERM: putting in.pkt back as it was\n");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "q/", "r.cfg"}));
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
}

}  // namespace

// A packet that is byte for byte its release ticket in the quarantine
// directory is the one chaffer-release put back: it passes as it is, the
// ticket stays. Anything else of that name is filtered as any packet, and a
// ticket that is no plain file is none, without waiting on it.
TEST(Quarantine, ReleaseTicketPassesItsPacket) {
  const Mail mail = small_mail();
  const std::string packet = build_packet(mail.all);
  std::string other = packet;
  other[other.size() / 2] ^= 1;
  const std::string passed =
      "\n<TS> CHAFFER Released in.pkt: passed unfiltered, as chaffer-release wrote it";
  enum Kind { file, symbolic_link, fifo };
  struct Case {
    std::string name;
    std::string path;  // the packet's
    Kind kind;
    std::string ticket;  // its bytes, for a file
    bool passes;
  } cases[] = {
      {"the packet byte for byte", "in.pkt", file, packet, true},
      {"the packet in another directory", "mail/in.pkt", file, packet, true},
      {"one byte differs", "in.pkt", file, other, false},
      {"one byte more", "in.pkt", file, packet + "x", false},
      {"one byte less", "in.pkt", file, packet.substr(0, packet.size() - 1), false},
      {"a symbolic link to the packet", "in.pkt", symbolic_link, "", false},
      {"a FIFO", "in.pkt", fifo, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine shows a program a Unix link as the file it points at, not as the
    // reparse point that a Windows link is.
    if (c.kind == symbolic_link && is_windows_program(kBinary)) continue;
    TempDir dir;
    fs::create_directories((dir.path / c.path).parent_path());
    write_file(dir.path / c.path, packet);
    write_file(dir.path / "r.cfg", kRules);
    fs::create_directory(dir.path / "q");
    const fs::path ticket = dir.path / "q/in.pkt.released";
    if (c.kind == file) write_file(ticket, c.ticket);
    if (c.kind == symbolic_link) fs::create_symlink("../" + c.path, ticket);
    if (c.kind == fifo) {
      ASSERT_EQ(mkfifo(ticket.c_str(), 0600), 0);
    }
    RunResult r = run_binary(kBinary, {c.path, "r.cfg"}, dir.path, {"CHAFFER_QUARANTINE=q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> files = {c.path, "q/", "q/in.pkt.released", "r.cfg"};
    if (c.path != "in.pkt") files.insert("mail/");
    if (c.passes) {
      EXPECT_EQ(mask_time_stamps(r.out), passed);
      EXPECT_TRUE(same_bytes(read_file(dir.path / c.path), packet));
    } else {
      EXPECT_EQ(mask_time_stamps(r.out), mail.out);
      EXPECT_TRUE(same_bytes(read_file(dir.path / c.path), build_packet(mail.kept)));
      std::vector<std::string> made;
      for (const auto& entry : fs::directory_iterator(dir.path / "q"))
        if (entry.path().filename() != "in.pkt.released") made.push_back(entry.path().filename());
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(same_bytes(mask_kill_stamps(read_file(dir.path / "q" / made[0])),
                             build_packet(mail.quarantined)));
      files.insert("q/" + made[0]);
    }
    EXPECT_EQ(list_files(dir.path), files);
    if (c.kind == file) {
      EXPECT_EQ(read_file(ticket), c.ticket);
    }
  }
}

// Each killed copy says which rule of which file killed it, with the rule's
// text and reason: the record stays with the quarantine packet, counts for
// chaffer-check --stats as it was made whatever the files say later, and
// leaves with none of the mail that chaffer-release gives back.
TEST(Quarantine, EachCopyRecordsItsKillUntilItIsReleased) {
  const std::string rules = "; the rule file\nf */Spammer\n";
  // A rule whose text and reason need every escape: quotes, backslashes, a tab.
  const std::string match =
      "# the match file\n"
      "kill subject \"Say \\\"hi\\\"\" reason \"a \\\\ and\ta tab\"\n"
      "kill from Pest\n";
  // A sender's own line of the record's shape stays his, after ours.
  const TestMessage by_rule = spam(
                        "AREA:SPAM\r\x01CHAFFER-KILLED: today 9 line 9 \"x\" \"y\" \"\"\rBuy.\r"),
                    by_match{"All", "Anna", "Say \"hi\"", "AREA:TALK\r\x01MSGID: 2:5020/1 1\rhi\r",
                             2},
                    no_line_end{"All", "Pest", "Pest", "AREA:TALK", 2}, kept{};
  struct Kill {
    TestMessage message;
    std::string record;
  } kills[] = {
      {by_rule, kill_record("1", 2, "r.cfg", "f */Spammer")},
      {by_match,
       "\x01"
       "CHAFFER-KILLED: <WHEN> m1 line 2 \"m.cfg\" "
       "\"kill subject \\\"Say \\\\\\\"hi\\\\\\\"\\\" reason \\\"a \\\\\\\\ and\\x09a tab\\\"\" "
       "\"a \\\\ and\\x09a tab\"\r"},
      // An AREA line without its CR: the record comes after it all the same.
      {no_line_end, kill_record("m2", 3, "m.cfg", "kill from Pest")},
  };
  TempDir dir;
  write_file(dir.path / "in.pkt", build_packet({by_rule, kept, by_match, no_line_end}));
  write_file(dir.path / "r.cfg", rules);
  write_file(dir.path / "m.cfg", match);
  fs::create_directories(dir.path / "q");
  fs::create_directories(dir.path / "inbound");
  const std::vector<std::string> env = {"CHAFFER_QUARANTINE=q", "CHAFFER_MATCH=m.cfg"};
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string name = quarantine_file(dir.path / "q");
  ASSERT_NE(name, "");
  std::vector<TestMessage> quarantined;
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.message.subject);
    quarantined.push_back(with_record(k.message, k.record));
  }
  EXPECT_TRUE(
      same_bytes(mask_kill_stamps(read_file(dir.path / "q" / name)), build_packet(quarantined)));

  // Counted as recorded: rule 1 of the rule file as it stood, though the
  // file now kills Pest first and has no match file; under another name the
  // same packet is any packet, judged by the files as they are.
  write_file(dir.path / "r.cfg", "f */Pest\nf */Spammer\n");
  fs::copy_file(dir.path / "q" / name, dir.path / "copy.pkt");
  struct Stats {
    std::string packet, out;
  } stats[] = {
      {"q/" + name,
       "rule\tline\tkilled\ttext\n"
       "1\t1\t0\tf */Pest\n"
       "2\t2\t1\tf */Spammer\n"
       "m1\t-\t1\tkill subject \"Say \\\"hi\\\"\" reason \"a \\\\ and\ta tab\"\n"
       "m2\t-\t1\tkill from Pest\n"
       "total\t\t3\t\n"},
      {"copy.pkt",
       "rule\tline\tkilled\ttext\n"
       "1\t1\t1\tf */Pest\n"
       "2\t2\t1\tf */Spammer\n"
       "total\t\t2\t\n"},
  };
  for (const Stats& s : stats) {
    SCOPED_TRACE(s.packet);
    RunResult check = run_binary(CHAFFER_CHECK_BINARY, {"--stats", "r.cfg", s.packet}, dir.path);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.out, s.out);
  }

  // Released, each message is as it came; what stays keeps its record.
  RunResult released =
      run_binary(CHAFFER_RELEASE_BINARY, {"q/" + name, "inbound", "--area", "talk"}, dir.path);
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(std::regex_replace(released.out, std::regex("[0-9a-f]{8}\\.pkt"), "P.pkt"),
            "q/" + name +
                ": 2 of 3 messages (2 area TALK from \"Anna\" subj \"Say \\\"hi\\\"\"; 3 area "
                "TALK from \"Pest\" subj \"Pest\") released to inbound/P.pkt, 1 left\n");
  std::vector<std::string> back;
  for (const auto& entry : fs::directory_iterator(dir.path / "inbound"))
    back.push_back(entry.path().filename());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(
      same_bytes(read_file(dir.path / "inbound" / back[0]), build_packet({by_match, no_line_end})));
  EXPECT_TRUE(same_bytes(mask_kill_stamps(read_file(dir.path / "q" / name)),
                         build_packet({quarantined[0]})));
  fs::remove(dir.path / "inbound" / back[0]);
  released =
      run_binary(CHAFFER_RELEASE_BINARY, {"q/" + name, "inbound", "--subject", "BUY"}, dir.path);
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(std::regex_replace(released.out, std::regex("[0-9a-f]{8}\\.pkt"), "P.pkt"),
            "q/" + name +
                ": 1 of 1 message (1 area SPAM from \"Spammer\" subj \"Buy\") released to "
                "inbound/P.pkt, none left: deleted\n");
  back.clear();
  for (const auto& entry : fs::directory_iterator(dir.path / "inbound"))
    back.push_back(entry.path().filename());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(same_bytes(read_file(dir.path / "inbound" / back[0]), build_packet({by_rule})));
}
