// End to end: the real chaffer-inbound over an inbound of loose packets and
// bundles, with the real chaffer, in a fresh directory each; what the inbound
// holds afterwards is compared file by file, byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/bundle_writer.h"
#include "support/bytes.h"
#include "support/e2e.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// The Wine presets name a chaffer-inbound.exe, which runs the chaffer.exe
// beside it; chaffer alone is then that one too.
const std::string kInbound =
    program_under_test("CHAFFER_TEST_INBOUND_BINARY", CHAFFER_INBOUND_BINARY);
const std::string kChaffer = program_run_by_inbound("CHAFFER_TEST_BINARY", CHAFFER_BINARY);
const std::string kRecover =
    program_run_by_inbound("CHAFFER_TEST_RECOVER_BINARY", CHAFFER_RECOVER_BINARY);
const bool kWindows = is_windows_program(kInbound);
const std::string kRules = "f */Spam Sender\n";
const std::string kLock = ".chaffer-inbound.lock";
// The tests that are not about chaffer-recover run a stand-in that does
// nothing, the same before and after chaffer-recover is built beside: a
// Windows one for a Windows chaffer-inbound.
const std::string kNoRecover =
    "CHAFFER_RECOVER=" + program_run_by_inbound("CHAFFER_TEST_TRUE_BINARY", "true");
const std::string kDate = "03.04.1996 09:05:00";

TestMessage echo(const std::string& from, const std::string& subject) {
  return {"All", from, subject, "AREA:TALK\r\x01MSGID: 2:5020/1 1\rSome text.\r", 2};
}

// Three packets, the second with one message the rules kill.
const TestMessage kHello = echo("John Doe", "Hello"), kSpam = echo("Spam Sender", "Buy now"),
                  kReply = echo("Jane", "Re: Hello");
const std::string kFirst = build_packet({kHello});
const std::string kSecond = build_packet({kHello, kSpam, kReply});
const std::string kSecondFiltered = build_packet({kHello, kReply});
const std::string kThird = build_packet({kReply, kReply});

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

// A round's report lines (chaffer's beside chaffer-inbound's, time stamps
// masked) and the total line that they add up to: each Processing line a
// packet, each Bundle line a bundle (held where it says so), the kills of
// each summary line.
std::string round_of(const std::string& lines) {
  static const std::regex kills("CHAFFER Killed: ([0-9]+)/");
  int killed = 0;
  for (std::sregex_iterator m(lines.begin(), lines.end(), kills), end; m != end; ++m)
    killed += std::stoi((*m)[1].str());
  auto count = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = lines.find(what, at)) != std::string::npos; at += what.size())
      ++n;
    return n;
  };
  return lines + round_line(count("CHAFFER Processing packet"), count("CHAFFER Bundle "), killed,
                            count(": held in ") + count("; held in "));
}

// What chaffer prints for each of the three packets under the name given.
std::string first_lines(const std::string& name) { return processing(kDate, name) + summary(0, 1); }
std::string second_lines(const std::string& name) {
  return processing(kDate, name) + killed("TALK", "Spam Sender", "All", "Buy now", 1) +
         summary(1, 3);
}
std::string third_lines(const std::string& name) { return processing(kDate, name) + summary(0, 2); }

// A working directory with the rule file r.cfg and the inbound in/.
struct Node {
  TempDir top;
  fs::path in = top.path / "in";
  fs::path priv = in / ".chaffer-inbound";
  Node() {
    fs::create_directory(in);
    write_file(top.path / "r.cfg", kRules);
  }
  void put(const std::string& name, const std::string& bytes) const {
    write_file(in / name, bytes);
  }
  RunResult run(std::vector<std::string> env = {kNoRecover},
                std::vector<std::string> args = {"in", "r.cfg"}) const {
    return run_binary(kInbound, args, top.path, env);
  }
  // The record of a kill of kSpam by r.cfg, which chaffer-inbound names by
  // its absolute path.
  std::string spam_record() const {
    return kill_record("1", 1, shown(top.path / "r.cfg"), "f */Spam Sender");
  }
  // A path below the working directory as chaffer-inbound names it: under
  // Wine the working directory is a DOS path, and the rest is joined on.
  std::string shown(const fs::path& path) const {
    if (!kWindows) return path.string();
    std::string dos = "Z:" + top.path.string();  // Wine's drive Z: is the Unix root
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos + "/" + path.lexically_relative(top.path).generic_string();
  }
};

// Why a test is left out of the Windows run: what it needs is POSIX's.
#define SKIP_ON_WINDOWS(why) \
  if (kWindows) GTEST_SKIP() << why

std::string three_packet_bundle(BundleFormat format = BundleFormat::zip) {
  return make_bundle(
      {{"00000001.pkt", kFirst}, {"00000002.pkt", kSecond}, {"00000003.pkt", kThird}}, format);
}

const Files kThreeFiltered = {{kLock, ""},
                              {"00000001.pkt", kFirst},
                              {"00000002.pkt", kSecondFiltered},
                              {"00000003.pkt", kThird}};
const std::string kThreeLines =
    first_lines("00000001.pkt") + second_lines("00000002.pkt") + third_lines("00000003.pkt");

TEST(Inbound, ABundleOfThreePacketsComesOutAsThreeFilteredLoosePackets) {
  struct Row {
    const char* name;
    std::function<std::string()> bundle;
  };
  const Row rows[] = {
      {"ZIP, deflated", [] { return three_packet_bundle(); }},
      {"ZIP, stored", [] { return three_packet_bundle(BundleFormat::zip_stored); }},
      {"7-Zip", [] { return three_packet_bundle(BundleFormat::seven_zip); }},
      {"entries with paths",
       [] {
         return make_bundle({{"out/00000001.pkt", kFirst},
                             {"out\\00000002.pkt", kSecond},
                             {"./00000003.pkt", kThird}});
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    node.put("0000abcd.mo1", r.bundle());
    RunResult res = node.run();
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(mask_time_stamps(res.out),
              kThreeLines + bundle_line("0000abcd.mo1", "3 packets") + round_line(3, 1, 1, 0));
    expect_files(node.in, kThreeFiltered);
  }
}

TEST(Inbound, ABundleMadeByZip) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  Node node;
  TempDir packets;
  write_file(packets.path / "00000001.pkt", kFirst);
  write_file(packets.path / "00000002.pkt", kSecond);
  write_file(packets.path / "00000003.pkt", kThird);
  std::string command = "cd '" + packets.path.string() + "' && zip -q -j '" +
                        (node.in / "0000ABCD.TU0").string() +
                        "' 00000001.pkt 00000002.pkt 00000003.pkt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(mask_time_stamps(res.out),
            kThreeLines + bundle_line("0000ABCD.TU0", "3 packets") + round_line(3, 1, 1, 0));
  expect_files(node.in, kThreeFiltered);
}

TEST(Inbound, LoosePacketsAreFilteredInPlaceAndNothingElseIsTouched) {
  Node node;
  node.put("a.pkt", kSecond);
  node.put("B.PKT", kFirst);
  node.put(".hidden.pkt", kSecond);
  node.put("a.pkt.bak", kSecond);
  node.put("notes.txt", "not mail");
  node.put("0000abcd.mo0.tmp", kSecond);
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(mask_time_stamps(res.out),
            first_lines("B.PKT") + second_lines("a.pkt") + round_line(2, 0, 1, 0));
  expect_files(node.in, {{kLock, ""},
                         {"a.pkt", kSecondFiltered},
                         {"B.PKT", kFirst},
                         {".hidden.pkt", kSecond},
                         {"a.pkt.bak", kSecond},
                         {"notes.txt", "not mail"},
                         {"0000abcd.mo0.tmp", kSecond}});
}

TEST(Inbound, BundlesItCannotTakeApartAreHeldOrLeftForTheTosser) {
  std::string zip = three_packet_bundle(BundleFormat::zip_stored);
  std::string bad_data = zip;
  bad_data[bad_data.find("Some text.")] ^= 0x20;  // the entry's CRC no longer fits
  struct Row {
    std::string name;
    std::string bundle;
    std::string reason;
    bool libarchive_says = false;  // a line of libarchive's own on the error stream
    bool packets_beside = false;   // 00000001.pkt beside what is no packet
  };
  const std::string not_archive = "not a ZIP, 7-Zip, RAR or LHA archive";
  const Row rows[] = {
      {"ARJ", std::string("\x60\xea\x29\x00\x1e\x07\x01\x00", 8) + std::string(40, '\0'),
       not_archive, true},
      {"ARC", std::string("\x1a\x08", 2) + "00000001.PKT" + std::string(41, '\x01'), not_archive,
       true},
      {"empty file", "", not_archive, true},
      {"text", "Just some text, no archive at all.\n", not_archive, true},
      {"ZIP cut short", zip.substr(0, zip.size() / 2), "cut short"},
      {"ZIP whose data does not check", bad_data, "damaged archive", true},
      {"no entries", make_bundle({}), "holds no packets"},
      {"a text file", make_bundle({{"00000001.pkt", kFirst}, {"README.TXT", "hello"}}),
       "holds README.TXT, which is no packet", false, true},
      {"a folder", make_bundle({{"sub/", "", BundleEntry::directory}}),
       "holds sub/, which is no packet"},
      {"a symbolic link",
       make_bundle({{"00000001.pkt", kFirst},
                    {"00000002.pkt", "", BundleEntry::symbolic_link, "/etc/passwd"}}),
       "holds 00000002.pkt, which is no packet", false, true},
      {"a name that climbs out", make_bundle({{"../00000001.pkt", kFirst}}),
       "holds ../00000001.pkt, which is no packet"},
      {"an absolute name", make_bundle({{"/tmp/00000001.pkt", kFirst}}),
       "holds /tmp/00000001.pkt, which is no packet"},
      // libarchive reads the separators of a name from DOS as slashes.
      {"a name with a drive", make_bundle({{"C:\\00000001.pkt", kFirst}}),
       "holds C:/00000001.pkt, which is no packet"},
      {"a name with a control character",
       make_bundle({{std::string("0000\x01", 5) + "abc.pkt", kFirst}}),
       "holds 0000\\x01abc.pkt, which is no packet"},
      {"two packets of one name",
       make_bundle({{"a/00000001.pkt", kFirst}, {"b/00000001.pkt", kSecond}}),
       "holds two packets named 00000001.pkt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // -u: as it is, for the tosser; the old way, which lets what the filter
    // could not read through.
    Node node;
    node.put("0000abcd.we2", r.bundle);
    node.put("00000009.pkt", kFirst);
    RunResult res = node.run({kNoRecover}, {"-u", "in", "r.cfg"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(mask_time_stamps(res.out),
              first_lines("00000009.pkt") +
                  bundle_line("0000abcd.we2", "left for the tosser (" + r.reason + ")") +
                  round_line(1, 1, 0, 0));
    if (r.libarchive_says)
      EXPECT_TRUE(std::regex_match(res.err, std::regex("chaffer-inbound: 0000abcd\\.we2: .+\n")))
          << res.err;
    else
      EXPECT_EQ(res.err, "");
    expect_files(node.in, {{kLock, ""}, {"0000abcd.we2", r.bundle}, {"00000009.pkt", kFirst}});

    // By default held for the sysop, where the tosser does not look; the
    // packets beside an entry that is no packet are filtered and delivered.
    Node held;
    held.put("0000abcd.we2", r.bundle);
    held.put("00000009.pkt", kFirst);
    res = held.run();
    EXPECT_EQ(res.status, 0);
    const std::string held_line = bundle_line(
        "0000abcd.we2", "held in " + held.shown(held.priv / "held") + " (" + r.reason + ")");
    Files files = {{kLock, ""},
                   {"00000009.pkt", kFirst},
                   {".chaffer-inbound", "<dir>"},
                   {".chaffer-inbound/held", "<dir>"},
                   {".chaffer-inbound/held/0000abcd.we2", r.bundle}};
    if (r.packets_beside) {
      EXPECT_EQ(mask_time_stamps(res.out),
                round_of(first_lines("00000009.pkt") + first_lines("00000001.pkt") +
                         bundle_line("0000abcd.we2", "1 packet; held in " +
                                                         held.shown(held.priv / "held") + " (" +
                                                         r.reason + ")")));
      files["00000001.pkt"] = kFirst;
    } else {
      EXPECT_EQ(mask_time_stamps(res.out),
                first_lines("00000009.pkt") + held_line + round_line(1, 1, 0, 1));
    }
    expect_files(held.in, files);
  }
  // A name of a bundle that is no plain file.
  Node node;
  fs::create_directory(node.in / "0000abcd.th0");
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(mask_time_stamps(res.out),
            bundle_line("0000abcd.th0", "left for the tosser (not a plain file)") +
                round_line(0, 1, 0, 0));
  expect_files(node.in, {{kLock, ""}, {"0000abcd.th0", "<dir>"}});
}

// The entry's size as the ZIP's central directory and local header state
// it, whatever its data unpacks to.
std::string with_stated_size(std::string zip, uint32_t size) {
  auto put = [&](std::size_t at) {
    for (unsigned i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
  };
  put(zip.find("PK\x03\x04") + 22);
  put(zip.find("PK\x01\x02") + 24);
  std::size_t descriptor = zip.find("PK\x07\x08");
  if (descriptor != std::string::npos) put(descriptor + 12);
  return zip;
}

// Bundles that a sender may make to stop every run, or that are not what
// they seem: each is left for the tosser as it is, with a reason that is
// true, and the bundle beside it is delivered in the same run.
TEST(Inbound, HostileBundlesBlockNothing) {
  const std::string zeros(1 << 20, '\0');
  const std::string two =
      make_bundle({{"00000001.pkt", kFirst}, {"00000002.pkt", kSecond}}, BundleFormat::zip_stored);
  const std::string long_name = std::string(61, 'a') + ".pkt";
  struct Row {
    std::string name;
    std::function<std::string()> bundle;
    std::vector<std::string> options;
    std::string reason;
    std::string err = "";  // the note after "chaffer-inbound: B: "
    std::string bundle_name = "0000abcd.we2";
  };
  const Row rows[] = {
      {"a bomb over the limit set",
       [&] {
         return make_bundle({{"00000001.pkt", zeros}});
       },
       {"-m", "64K"},
       "unpacks to more than 65536 bytes"},
      {"entries over the limit set together",
       [&] {
         return make_bundle({{"00000001.pkt", zeros.substr(0, 30000)},
                             {"00000002.pkt", zeros.substr(0, 30000)},
                             {"00000003.pkt", zeros.substr(0, 30000)}});
       },
       {"-m", "65536"},
       "unpacks to more than 65536 bytes"},
      {"a bomb whose size says less",
       [&] {
         return with_stated_size(make_bundle({{"00000001.pkt", zeros}}), 100);
       },
       {"-m", "64K"},
       "unpacks to more than 65536 bytes"},
      {"a bomb over the default limit",
       [&] {
         TempDir dir;
         fs::path big = dir.path / "zeros";
         write_file(big, "");
         fs::resize_file(big, (256u << 20) + 1);
         fs::path zip = dir.path / "bomb.zip";
         write_bundle(zip, {{"00000001.pkt", "", BundleEntry::file, "", big}});
         return read_file(zip);
       },
       {},
       "unpacks to more than 268435456 bytes"},
      {"more entries than the limit set",
       [] {
         return make_bundle({{"00000001.pkt", kFirst},
                             {"00000002.pkt", kFirst},
                             {"00000003.pkt", kFirst},
                             {"00000004.pkt", kFirst}});
       },
       {"-n", "3"},
       "more than 3 entries"},
      {"an entry's name longer than chaffer's names leave room for",
       [&] {
         return make_bundle({{"00000001.pkt", kFirst}, {"dir/" + long_name, kFirst}});
       },
       {},
       "holds dir/" + long_name + ", a name longer than 64 bytes"},
      {"an encrypted entry",
       [] {
         return make_bundle({{"00000001.pkt", kFirst}}, BundleFormat::zip_encrypted);
       },
       {},
       "holds an encrypted entry"},
      {"a name in UTF-8",
       [] {
         return make_bundle({{"00000001.pkt", kFirst},
                             {"Gr\xc3\xb6\xc3\x9f"
                              "e.txt",
                              "hello"}},
                            BundleFormat::zip_utf8);
       },
       {},
       // Windows gets it in its ANSI code page, Wine's 1252 here.
       kWindows ? "holds Gr\xf6\xdf"
                  "e.txt, which is no packet"
                : "holds Gr\xc3\xb6\xc3\x9f"
                  "e.txt, which is no packet"},
      {"a ZIP cut at the start of an entry",
       [&] { return two.substr(0, two.find("PK\x03\x04", 4)); },
       {},
       "cut short"},
      {"a ZIP cut before its central directory",
       [&] { return two.substr(0, two.find("PK\x01\x02")); },
       {},
       "cut short"},
      {"a ZIP cut before its end record",
       [&] { return two.substr(0, two.find("PK\x05\x06")); },
       {},
       "cut short"},
      {"a bundle's name too long to unpack it under",
       [] { return three_packet_bundle(); },
       {},
       "a name too long to unpack it under",
       "",
       std::string(250, 'b') + ".we2"},
  };
  const std::string good = make_bundle({{"00000005.pkt", kSecond}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    const std::string bundle = r.bundle();
    node.put(r.bundle_name, bundle);
    node.put("0000abce.fr0", good);
    // The old way (-u), which holds nothing: what is held by default is the
    // table above.
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"-u", "in", "r.cfg"});
    RunResult res = node.run({kNoRecover}, args);
    EXPECT_EQ(res.status, 0);
    const std::string left = bundle_line(r.bundle_name, "left for the tosser (" + r.reason + ")");
    const std::string delivered =
        second_lines("00000005.pkt") + bundle_line("0000abce.fr0", "1 packet");
    // The bundles go in the order of their names.
    EXPECT_EQ(mask_time_stamps(res.out),
              (r.bundle_name < "0000abce.fr0" ? left + delivered : delivered + left) +
                  round_line(1, 2, 1, 0));
    // Windows refuses the bundle's own path already: more than MAX_PATH.
    if (r.bundle_name.size() > 200 && kWindows)
      EXPECT_EQ(res.err, "chaffer-inbound: " + node.shown(node.in / r.bundle_name) +
                             ": File name too long\n");
    else if (r.bundle_name.size() > 200)
      EXPECT_EQ(res.err, "chaffer-inbound: " + (node.priv / r.bundle_name).string() +
                             ".unpacking: File name too long\n");
    else
      EXPECT_EQ(res.err, r.err);
    expect_files(node.in,
                 {{kLock, ""}, {r.bundle_name, bundle}, {"00000005.pkt", kSecondFiltered}});
  }
}

TEST(Inbound, ADamagedPacketGoesToTheTosserAsItCame) {
  const std::string damaged = build_packet({kHello, {"All", "X", "Y", "AREA:TALK\r", 3}});
  // What chaffer itself says about it, from the same name.
  TempDir alone;
  write_file(alone.path / "00000002.pkt", damaged);
  write_file(alone.path / "r.cfg", kRules);
  RunResult chaffer = run_binary(kChaffer, {"00000002.pkt", "r.cfg"}, alone.path);
  ASSERT_EQ(chaffer.status, 2);
  ASSERT_NE(chaffer.err, "");

  Node node;
  node.put("0000abcd.fr0", make_bundle({{"00000001.pkt", kSecond}, {"00000002.pkt", damaged}}));
  node.put("00000002.pkt", damaged);
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(mask_time_stamps(res.out),
            round_of(mask_time_stamps(chaffer.out) + second_lines("00000001.pkt") +
                     mask_time_stamps(chaffer.out) + bundle_line("0000abcd.fr0", "2 packets")));
  EXPECT_EQ(res.err,
            chaffer.err +
                "chaffer-inbound: 00000002.pkt is damaged (see above) and goes to the tosser as "
                "it came\n" +
                chaffer.err + "chaffer-inbound: 00000002.pkt from 0000abcd.fr0 is damaged (see " +
                "above) and goes to the tosser as it came, as " +
                node.shown(node.in / "00000003.pkt") + "\n");
  expect_files(node.in, {{kLock, ""},
                         {"00000001.pkt", kSecondFiltered},
                         {"00000002.pkt", damaged},
                         {"00000003.pkt", damaged}});
}

TEST(Inbound, PacketsFromABundleNeverReplaceAFile) {
  Node node;
  node.put("0000abcd.sa9",
           make_bundle({{"00000001.pkt", kFirst}, {"mail.pkt", kSecond}, {"MAIL2.PKT", kThird}}));
  node.put("00000001.pkt", kThird);
  node.put("00000002.pkt", kThird);
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  Files files = files_of(node.in);
  EXPECT_EQ(files["00000001.pkt"], kThird);
  EXPECT_EQ(files["00000002.pkt"], kThird);
  EXPECT_EQ(files["00000003.pkt"], kFirst);  // the next free name after its own
  // The two without a number of their own: fresh names of eight hex digits.
  std::multiset<std::string> others;
  for (const auto& [name, bytes] : files) {
    if (name == kLock || name == "00000001.pkt" || name == "00000002.pkt" || name == "00000003.pkt")
      continue;
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}\\.pkt"))) << name;
    others.insert(bytes);
  }
  EXPECT_EQ(others, (std::multiset<std::string>{kSecondFiltered, kThird}));
}

TEST(Inbound, PacketsFromABundleHaveItsPermissions) {
  SKIP_ON_WINDOWS("permission bits are POSIX's");
  Node node;
  node.put("0000abcd.mo0", three_packet_bundle());
  fs::permissions(node.in / "0000abcd.mo0", fs::perms(0640));
  ASSERT_EQ(node.run().status, 0);
  for (const char* name : {"00000001.pkt", "00000002.pkt", "00000003.pkt"}) {
    struct stat st;
    ASSERT_EQ(stat((node.in / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

TEST(Inbound, ASecondInstanceWaitsForTheLockThenGivesUp) {
  SKIP_ON_WINDOWS("the lock is flock's here, Windows' own there: only a Windows program holds it");
  Node node;
  node.put("0000abcd.mo1", three_packet_bundle());
  node.put("a.pkt", kSecond);
  int held = open((node.in / kLock).c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunResult res = node.run({kNoRecover}, {"-w", "0", "in", "r.cfg"});
  // Not 0: "chaffer-inbound ... && tosser" must not toss beside the other run.
  EXPECT_EQ(res.status, 75);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "chaffer-inbound: another chaffer-inbound has " + node.in.string() +
                         " (waited 0 s); nothing done\n");
  expect_files(node.in, {{kLock, ""}, {"0000abcd.mo1", three_packet_bundle()}, {"a.pkt", kSecond}});
  close(held);
  res = node.run({kNoRecover}, {"-w", "0", "in", "r.cfg"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(mask_time_stamps(res.out), second_lines("a.pkt") + kThreeLines +
                                           bundle_line("0000abcd.mo1", "3 packets") +
                                           round_line(4, 1, 2, 0));
}

// What a run killed at each step leaves, and what the next run makes of it.
TEST(Inbound, WhatAKilledRunLeftIsTakenUpExactlyOnce) {
  const std::string bundle = three_packet_bundle();
  const std::string unpacking = ".chaffer-inbound/0000abcd.mo1.unpacking";
  const std::string unpacked = ".chaffer-inbound/0000abcd.mo1.unpacked";
  const std::string filter = ".chaffer-inbound/filter/0000abcd.mo1";
  const std::string earlier = " (unpacked by an earlier run)";
  struct Row {
    std::string name;
    Files before;  // in the inbound, besides the bundle when with_bundle
    bool with_bundle;
    std::string out;
  };
  const Row rows[] = {
      {"killed while unpacking: unpacked anew",
       {{unpacking, "<dir>"},
        {unpacking + "/00000001.pkt", kFirst},
        {unpacking + "/00000002.pkt", kSecond.substr(0, 70)}},
       true,
       kThreeLines + bundle_line("0000abcd.mo1", "3 packets")},
      {"killed once unpacked: not unpacked again",
       {{unpacked, "<dir>"},
        {unpacked + "/00000001.pkt", kFirst},
        {unpacked + "/00000002.pkt", kSecond},
        {unpacked + "/00000003.pkt", kThird}},
       true,
       kThreeLines + bundle_line("0000abcd.mo1", "3 packets" + earlier)},
      {"killed after a packet was filtered and before it moved",
       {{unpacked, "<dir>"},
        {unpacked + "/00000001.pkt", kFirst},
        {unpacked + "/00000002.pkt", kSecondFiltered},
        {unpacked + "/00000003.pkt", kThird}},
       true,
       first_lines("00000001.pkt") + processing(kDate, "00000002.pkt") + summary(0, 2) +
           third_lines("00000003.pkt") + bundle_line("0000abcd.mo1", "3 packets" + earlier)},
      {"killed while chaffer wrote in the filter directory",
       {{unpacked, "<dir>"},
        {unpacked + "/00000001.pkt", kFirst},
        {unpacked + "/00000002.pkt", kSecond},
        {unpacked + "/00000003.pkt", kThird},
        {filter, "<dir>"},
        {filter + "/TAA.AAA", kFirst},
        {filter + "/00000001.pkt.TAA.AAA.chaffer", kFirst.substr(0, 60)}},
       true,
       kThreeLines + bundle_line("0000abcd.mo1", "3 packets" + earlier)},
      {"killed after two packets went in",
       {{unpacked, "<dir>"},
        {unpacked + "/00000003.pkt", kThird},
        {"00000001.pkt", kFirst},
        {"00000002.pkt", kSecondFiltered}},
       true,
       // The two that are in are loose packets now, filtered again to no effect.
       third_lines("00000003.pkt") + bundle_line("0000abcd.mo1", "1 packet" + earlier) +
           first_lines("00000001.pkt") + processing(kDate, "00000002.pkt") + summary(0, 2)},
      {"killed after the last packet went in",
       {{unpacked, "<dir>"},
        {"00000001.pkt", kFirst},
        {"00000002.pkt", kSecondFiltered},
        {"00000003.pkt", kThird}},
       true,
       bundle_line("0000abcd.mo1", "0 packets" + earlier) + first_lines("00000001.pkt") +
           processing(kDate, "00000002.pkt") + summary(0, 2) + third_lines("00000003.pkt")},
      {"the bundle gone, with a packet not in yet",
       {{unpacked, "<dir>"},
        {unpacked + "/00000003.pkt", kThird},
        {"00000001.pkt", kFirst},
        {"00000002.pkt", kSecondFiltered}},
       false,
       third_lines("00000003.pkt") + bundle_line("0000abcd.mo1", "1 packet" + earlier) +
           first_lines("00000001.pkt") + processing(kDate, "00000002.pkt") + summary(0, 2)},
      {"killed after the bundle was deleted",
       {{unpacked, "<dir>"},
        {"00000001.pkt", kFirst},
        {"00000002.pkt", kSecondFiltered},
        {"00000003.pkt", kThird}},
       false,
       bundle_line("0000abcd.mo1", "0 packets" + earlier) + first_lines("00000001.pkt") +
           processing(kDate, "00000002.pkt") + summary(0, 2) + third_lines("00000003.pkt")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    // A bundle that is not unpacked again says so: it holds other packets.
    if (r.with_bundle)
      node.put("0000abcd.mo1",
               r.name.starts_with("killed while unpacking")
                   ? bundle
                   : make_bundle({{"00000007.pkt", kFirst}, {"00000008.pkt", kFirst}}));
    for (const auto& [name, bytes] : r.before) {
      if (bytes == "<dir>")
        fs::create_directories(node.in / name);
      else
        node.put(name, bytes);
    }
    // As the run made it, for itself alone.
    if (fs::exists(node.priv)) fs::permissions(node.priv, fs::perms::owner_all);
    // chaffer-recover puts right what chaffer left in the filter directory.
    RunResult res = node.run({"CHAFFER_RECOVER=" + kRecover});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    std::string out = r.out;
    if (r.before.count(filter + "/TAA.AAA"))
      out = node.shown(node.in / filter / "00000001.pkt") + ": put back the original from " +
            node.shown(node.in / filter / "TAA.AAA") + "\n" + out;
    EXPECT_EQ(mask_time_stamps(res.out), round_of(out));
    expect_files(node.in, kThreeFiltered);
  }
}

// A stand-in for chaffer that writes where it ran and what it was given into
// a log, and exits as the environment says.
struct StandIn {
  TempDir dir;
  fs::path log = dir.path / "log";
  fs::path program(const std::string& name, const std::string& extra = "") const {
    fs::path p = dir.path / name;
    write_file(p, "#!/bin/sh\nprintf '%s %s|%s|%s|%s\\n' \"" + name +
                      "\" \"$PWD\" \"$1\" \"$2\" \"$CHAFFER_QUARANTINE\" >>'" + log.string() +
                      "'\n" + extra +
                      "if [ -n \"$STAND_IN_SIGNAL\" ]; then kill -\"$STAND_IN_SIGNAL\" $$; fi\n"
                      "exit ${STAND_IN_STATUS:-0}\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  std::string lines() const { return fs::exists(log) ? read_file(log) : ""; }
};

TEST(Inbound, ChafferRunsOnThePacketsFileSystem) {
  SKIP_ON_WINDOWS("its stand-ins are shell scripts");
  StandIn stand_in;
  fs::path chaffer = stand_in.program("chaffer");
  Node node;
  node.put("0000abcd.mo0", make_bundle({{"00000001.pkt", kSecond}}));
  node.put("a.pkt", kSecond);
  const std::string q = (node.top.path / "q").string();
  fs::create_directory(q);
  RunResult res = node.run({kNoRecover, "CHAFFER=" + chaffer.string(), "CHAFFER_QUARANTINE=" + q});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  const std::string rules = (node.top.path / "r.cfg").string();
  EXPECT_EQ(stand_in.lines(), "chaffer " + node.in.string() + "|a.pkt|" + rules + "|" + q + "\n" +
                                  "chaffer " + (node.priv / "filter" / "0000abcd.mo0").string() +
                                  "|00000001.pkt|" + rules + "|" + q + "\n");
  // The stand-in changed nothing, and said it had filtered.
  expect_files(node.in, {{kLock, ""}, {"a.pkt", kSecond}, {"00000001.pkt", kSecond}});
}

TEST(Inbound, AChafferThatEndsBadlyLeavesThePacketForTheNextRun) {
  SKIP_ON_WINDOWS("its stand-ins are shell scripts");
  struct Row {
    const char* name;
    std::string env;
    std::string status_text;
  };
  const Row rows[] = {
      {"an exit status other than 0 and 1", "STAND_IN_STATUS=3", "status 3"},
      {"a signal", "STAND_IN_SIGNAL=KILL", "status 137"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StandIn stand_in;
    fs::path chaffer = stand_in.program("chaffer");
    Node node;
    const std::string bundle = make_bundle({{"00000001.pkt", kSecond}});
    node.put("0000abcd.mo0", bundle);
    node.put("a.pkt", kSecond);
    RunResult res = node.run({kNoRecover, "CHAFFER=" + chaffer.string(), r.env});
    EXPECT_EQ(res.status, 1);
    const std::string unpacked = (node.priv / "0000abcd.mo0.unpacked").string();
    EXPECT_EQ(res.err, "chaffer-inbound: chaffer ended with " + r.status_text +
                           " on a.pkt; see chaffer-recover(1)\n"
                           "chaffer-inbound: chaffer ended with " +
                           r.status_text + ": 00000001.pkt from 0000abcd.mo0 stays in " + unpacked +
                           " for the next run, and the bundle with it\n");
    EXPECT_EQ(mask_time_stamps(res.out),
              bundle_line("0000abcd.mo0", "0 packets; the bundle stays until the rest are in") +
                  round_line(0, 1, 0, 0));
    expect_files(node.in, {{kLock, ""},
                           {"a.pkt", kSecond},
                           {"0000abcd.mo0", bundle},
                           {".chaffer-inbound", "<dir>"},
                           {".chaffer-inbound/0000abcd.mo0.unpacked", "<dir>"},
                           {".chaffer-inbound/0000abcd.mo0.unpacked/00000001.pkt", kSecond}});
    // With a chaffer that works, the next run delivers it.
    res = node.run();
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    expect_files(node.in,
                 {{kLock, ""}, {"a.pkt", kSecondFiltered}, {"00000001.pkt", kSecondFiltered}});
  }
}

TEST(Inbound, ProgramsAreFoundBesideItThenOnThePath) {
  SKIP_ON_WINDOWS("its stand-ins are shell scripts");
  StandIn tools;
  tools.program("chaffer");
  tools.program("chaffer-recover", "echo 'a line of chaffer-recover'\n");
  TempDir bin;
  fs::copy_file(kInbound, bin.path / "chaffer-inbound");
  const std::string self = (bin.path / "chaffer-inbound").string();
  // The stand-ins' tools are the shell's own, and nothing else may be on the
  // PATH: a chaffer installed in /usr/bin would be found where none should be.
  const std::string path = "PATH=" + tools.dir.path.string();
  Node node;
  node.put("a.pkt", kSecond);
  const std::string in = node.in.string(), rules = (node.top.path / "r.cfg").string();

  // On the PATH: both stand-ins, and what chaffer-recover prints passes.
  RunResult res = run_binary(self, {"in", "r.cfg"}, node.top.path, {path});
  EXPECT_EQ(res.status, 0);
  // A stand-in chaffer changes no packet: nothing was killed.
  EXPECT_EQ(mask_time_stamps(res.out), "a line of chaffer-recover\n" + round_line(1, 0, 0, 0));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(tools.lines(),
            "chaffer-recover " + in + "|" + in + "||\nchaffer " + in + "|a.pkt|" + rules + "|\n");

  // Beside it: those come first.
  StandIn beside;
  fs::copy_file(bin.path / "chaffer-inbound", beside.dir.path / "chaffer-inbound");
  beside.program("chaffer");
  beside.program("chaffer-recover");
  res = run_binary((beside.dir.path / "chaffer-inbound").string(), {"in", "r.cfg"}, node.top.path,
                   {path, "STAND_IN_STATUS=0"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(beside.lines(),
            "chaffer-recover " + in + "|" + in + "||\nchaffer " + in + "|a.pkt|" + rules + "|\n");

  // No chaffer-recover anywhere: a note, and the run goes on.
  fs::remove(tools.dir.path / "chaffer-recover");
  res = run_binary(self, {"in", "r.cfg"}, node.top.path, {path});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err,
            "chaffer-inbound: no chaffer-recover found; what a killed chaffer may have "
            "left in " +
                in + " is not looked for\n");

  // chaffer-recover that leaves something for the sysop: none of it is a
  // packet the tosser takes, so the rest goes on. Any other status is the
  // sysop's.
  tools.program("chaffer-recover", "exit $RECOVER_STATUS\n");
  res = run_binary(self, {"in", "r.cfg"}, node.top.path, {path, "RECOVER_STATUS=1"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err,
            "chaffer-inbound: chaffer-recover left files to the sysop (see above); the "
            "rest of " +
                in + " goes on\n");
  res = run_binary(self, {"in", "r.cfg"}, node.top.path, {path, "RECOVER_STATUS=3"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "chaffer-inbound: chaffer-recover ended with status 3\n");

  // No chaffer anywhere: nothing is touched.
  fs::remove(tools.dir.path / "chaffer");
  node.put("0000abcd.mo0", three_packet_bundle());
  res = run_binary(self, {"in", "r.cfg"}, node.top.path, {path});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err,
            "chaffer-inbound: no chaffer to run: none beside this program, none on the "
            "PATH, or none where CHAFFER says\n");
  expect_files(node.in, {{kLock, ""}, {"a.pkt", kSecond}, {"0000abcd.mo0", three_packet_bundle()}});
}

TEST(Inbound, WhatStopsItBeforeAnythingIsTouched) {
  const std::string self = shown_program_name(kInbound);
  const std::string usage =
      "Usage: " + self +
      " [-w seconds] [-m bytes] [-n entries] [-t tossdir] [-H helddir] [-u] inbound "
      "rules\n       " +
      self + " --help | --version\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string rules;
    std::vector<std::string> env;
    std::string err;
  };
  const Row rows[] = {
      {"no arguments", {}, kRules, {}, usage},
      {"one argument", {"in"}, kRules, {}, usage},
      {"three arguments", {"in", "r.cfg", "more"}, kRules, {}, usage},
      {"a wait that is no number", {"-w", "5s", "in", "r.cfg"}, kRules, {}, usage},
      {"a wait and no inbound", {"-w", "5", "in"}, kRules, {}, usage},
      {"a byte limit of 0", {"-m", "0", "in", "r.cfg"}, kRules, {}, usage},
      {"a byte limit with two suffixes", {"-m", "5KK", "in", "r.cfg"}, kRules, {}, usage},
      {"a byte limit in tera", {"-m", "5T", "in", "r.cfg"}, kRules, {}, usage},
      {"a byte limit past 64 bits", {"-m", "17179869184G", "in", "r.cfg"}, kRules, {}, usage},
      {"an entry limit of 0", {"-n", "0", "in", "r.cfg"}, kRules, {}, usage},
      {"an entry limit with a suffix", {"-n", "1K", "in", "r.cfg"}, kRules, {}, usage},
      {"an option unknown", {"-x", "1", "in", "r.cfg"}, kRules, {}, usage},
      {"a limit and no value", {"in", "r.cfg", "-n"}, kRules, {}, usage},
      {"no such inbound", {"nowhere", "r.cfg"}, kRules, {}, "nowhere: No such file or directory\n"},
      {"no rule file", {"in", "none.cfg"}, kRules, {}, "none.cfg: No such file or directory\n"},
      {"a rule file chaffer refuses",
       {"in", "r.cfg"},
       "x y\n",
       {},
       "\nFirst letter must be in [ftsFTSNA] in line 1 of r.cfg\n"},
      {"a quarantine by a relative path",
       {"in", "r.cfg"},
       kRules,
       {"CHAFFER_QUARANTINE=q"},
       "CHAFFER_QUARANTINE=q: not an absolute path; chaffer runs in other directories than "
       "this one\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    write_file(node.top.path / "r.cfg", r.rules);
    node.put("0000abcd.mo0", three_packet_bundle());
    node.put("a.pkt", kSecond);
    std::vector<std::string> env = r.env;
    env.push_back(kNoRecover);
    RunResult res = node.run(env, r.args);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, r.err);
    expect_files(node.in, {{"a.pkt", kSecond}, {"0000abcd.mo0", three_packet_bundle()}});
  }
}

// A rule file from a pipe ("<(make-rules)") is read once: a round through a
// toss directory reads it once and takes it, while without -t every chaffer
// run reads it again, and each after the first would get an empty file, which
// kills nothing. So that one is refused before anything is touched.
TEST(Inbound, RulesFromAPipeOnlyThroughATossDirectory) {
  SKIP_ON_WINDOWS("the pipes are bash's");
  if (is_emulated_program(kInbound)) GTEST_SKIP() << "bash runs the program, with no emulator";
  const std::string piped = "exec \"$0\" \"$@\" /dev/fd/3 3< <(cat r.cfg)";
  {
    Node node;
    node.put("a.pkt", kSecond);
    RunResult res =
        run_binary("/bin/bash", {"-c", piped, kInbound, "in"}, node.top.path, {kNoRecover});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err,
              "/dev/fd/3: not a plain file; without -t each chaffer run reads it again, which a "
              "pipe cannot give\n");
    expect_files(node.in, {{"a.pkt", kSecond}});
  }
  Node node;
  fs::create_directory(node.top.path / "toss");
  node.put("a.pkt", kSecond);
  RunResult res = run_binary("/bin/bash", {"-c", piped, kInbound, "-t", "toss", "in"},
                             node.top.path, {kNoRecover});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  // Under a fresh name of its own, filtered.
  const Files tossed = files_of(node.top.path / "toss");
  ASSERT_EQ(tossed.size(), 1u);
  EXPECT_TRUE(same_bytes(tossed.begin()->second, kSecondFiltered));
}

// A round that finds nothing to do says so too, with or without a toss
// directory: a log shows that the job ran.
TEST(Inbound, AnEmptyInboundStillGetsItsTotal) {
  for (const bool toss : {false, true}) {
    SCOPED_TRACE(toss ? "-t" : "in place");
    Node node;
    std::vector<std::string> args = {"in", "r.cfg"};
    if (toss) {
      fs::create_directory(node.top.path / "toss");
      args = {"-t", "toss", "in", "r.cfg"};
    }
    RunResult res = node.run({kNoRecover}, args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(mask_time_stamps(res.out), round_line(0, 0, 0, 0));
  }
}

// Whoever writes the inbound (the mailer's user) may have planted links and
// FIFOs where a run as root looks. Each is refused with what was wrong, exit
// status 1, and nothing touched: not the victim's files, not the inbound.
TEST(Inbound, WhatOthersPlantedInTheInboundIsRefused) {
  SKIP_ON_WINDOWS("its links, FIFOs and owners are POSIX's");
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be the run that the links aim at";
  const unsigned kNobody = 65534;
  struct Row {
    const char* name;
    std::function<void(const Node&, const fs::path& victim)> plant;
    std::string err;  // after the inbound's path
  };
  const std::string own =
      "; chaffer-inbound keeps its files only in a directory of its own that "
      "no one else may enter: move it away (nothing was done)\n";
  const Row rows[] = {
      {"the private directory a link to another's directory",
       [](const Node& n, const fs::path& victim) { fs::create_directory_symlink(victim, n.priv); },
       "/.chaffer-inbound: a symbolic link" + own},
      {"the private directory the inbound user's, with a link in it",
       [&](const Node& n, const fs::path& victim) {
         fs::create_directory(n.priv);
         fs::permissions(n.priv, fs::perms::owner_all);
         fs::create_directory_symlink(victim, n.priv / "filter");
         ASSERT_EQ(lchown(n.priv.c_str(), kNobody, kNobody), 0);
       },
       "/.chaffer-inbound: owned by user 65534, not by this one" + own},
      {"the private directory open to others",
       [](const Node& n, const fs::path&) {
         fs::create_directory(n.priv);
         fs::permissions(n.priv, fs::perms(0755));
       },
       "/.chaffer-inbound: open to others (mode 0755)" + own},
      {"the private directory a file",
       [](const Node& n, const fs::path&) { write_file(n.priv, ""); },
       "/.chaffer-inbound: not a directory" + own},
      {"the lock a link to a file root would create",
       [](const Node& n, const fs::path& victim) {
         fs::create_symlink(victim / "made-by-root", n.in / kLock);
       },
       "/" + kLock +
           ": a symbolic link, not the lock that chaffer-inbound makes: move it away (nothing "
           "was done)\n"},
      {"the lock a FIFO, which would block the open",
       [](const Node& n, const fs::path&) { ASSERT_EQ(mkfifo((n.in / kLock).c_str(), 0644), 0); },
       "/" + kLock +
           ": no plain file, not the lock that chaffer-inbound makes: move it away (nothing was "
           "done)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    TempDir victim;
    write_file(victim.path / "00000001.pkt", kSecond);
    const std::string bundle = three_packet_bundle();
    node.put("0000abcd.mo0", bundle);
    node.put("a.pkt", kSecond);
    r.plant(node, victim.path);
    ASSERT_EQ(chown(node.in.c_str(), kNobody, kNobody), 0);
    const Files before = files_of(node.in);
    // A hang fails the row instead of the whole suite.
    RunResult res = run_binary("/usr/bin/timeout", {"60", kInbound, "-w", "0", "in", "r.cfg"},
                               node.top.path, {kNoRecover});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, node.in.string() + r.err);
    EXPECT_EQ(files_of(node.in), before);
    EXPECT_EQ(list_files(victim.path), std::set<std::string>{"00000001.pkt"});
  }
}

// A loose packet that is no plain file would have the tosser read a file
// elsewhere, or hang: it is left alone, the sysop told, and the rest goes on.
TEST(Inbound, ALoosePacketThatIsNoPlainFileIsLeftToTheSysop) {
  SKIP_ON_WINDOWS("its link and FIFO are POSIX's");
  Node node;
  TempDir elsewhere;
  write_file(elsewhere.path / "x.pkt", kSecond);
  fs::create_symlink(elsewhere.path / "x.pkt", node.in / "a.pkt");
  ASSERT_EQ(mkfifo((node.in / "b.pkt").c_str(), 0644), 0);
  node.put("c.pkt", kSecond);
  RunResult res =
      run_binary("/usr/bin/timeout", {"60", kInbound, "in", "r.cfg"}, node.top.path, {kNoRecover});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(mask_time_stamps(res.out), second_lines("c.pkt") + round_line(1, 0, 1, 0));
  const std::string left =
      ": no plain file; left alone, and nothing should be tossed until it is put right\n";
  EXPECT_EQ(res.err, "chaffer-inbound: a.pkt" + left + "chaffer-inbound: b.pkt" + left);
  EXPECT_EQ(read_file(elsewhere.path / "x.pkt"), kSecond);
  EXPECT_EQ(read_file(node.in / "c.pkt"), kSecondFiltered);
}

// The quarantine that every chaffer run will get is looked at first: one
// that chaffer refuses would leave every packet unfiltered, one in the
// inbound would give the killed mail back to the tosser.
TEST(Inbound, AQuarantineThatCannotServeStopsItBeforeAnythingIsTouched) {
  struct Row {
    const char* name;
    std::function<std::string(const Node&)> quarantine;  // makes it, returns the path
    std::string err;                                     // after "CHAFFER_QUARANTINE=PATH"
  };
  const std::string inside = ": inside the inbound ";
  const Row rows[] = {
      {"missing", [](const Node& n) { return (n.top.path / "q").string(); },
       ": No such file or directory\n"},
      {"a file",
       [](const Node& n) {
         write_file(n.top.path / "q", "");
         return (n.top.path / "q").string();
       },
       ": Not a directory\n"},
      {"the inbound itself", [](const Node& n) { return n.in.string(); }, inside},
      {"inside the inbound",
       [](const Node& n) {
         fs::create_directory(n.in / "q");
         return (n.in / "q").string();
       },
       inside},
      {"a link to inside the inbound",
       [](const Node& n) {
         fs::create_directory(n.in / "q");
         fs::create_directory_symlink(n.in / "q", n.top.path / "q");
         return (n.top.path / "q").string();
       },
       inside},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    node.put("0000abcd.mo0", three_packet_bundle());
    node.put("a.pkt", kSecond);
    const std::string q = r.quarantine(node);
    const Files before = files_of(node.in);
    RunResult res = node.run({kNoRecover, "CHAFFER_QUARANTINE=" + q});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    std::string err = "CHAFFER_QUARANTINE=" + q + r.err;
    if (r.err == inside)
      err += node.shown(node.in) + ", where the tosser would take the killed mail back\n";
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(files_of(node.in), before);
  }
}

// On POSIX a backslash is a byte of a name: a directory beside the inbound
// whose name is the inbound's, a backslash and more is not inside it.
TEST(Inbound, AQuarantineBesideTheInboundNamedLikeItServes) {
  SKIP_ON_WINDOWS("a backslash separates directories there");
  Node node;
  const fs::path q = node.top.path / "in\\q";
  fs::create_directory(q);
  node.put("a.pkt", kSecond);
  RunResult res = node.run({kNoRecover, "CHAFFER_QUARANTINE=" + q.string()});
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(read_file(node.in / "a.pkt"), kSecondFiltered);
  EXPECT_EQ(files_of(q).size(), 1u);
}

// chaffer that could not write (a full inbound, a full quarantine, a log it
// cannot write to) leaves the packet as it came: the bundle stays, the loose
// packet stays as it was, and the exit status says that the tosser should
// not run. Once the disk has room, the next run delivers everything.
TEST(Inbound, AChafferThatCouldNotWriteKeepsTheMailBack) {
  struct Row {
    const char* name;
    std::string fault;
    const char* stdout_to;
  };
  const Row rows[] = {
      {"a full inbound", "write:*.chaffer:ENOSPC", nullptr},
      {"a full quarantine", "write:*.quarantine:ENOSPC", nullptr},
      {"a full log", "", "/dev/full"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node node;
    fs::create_directory(node.top.path / "q");
    const std::string q = "CHAFFER_QUARANTINE=" + (node.top.path / "q").string();
    const std::string bundle = make_bundle({{"00000001.pkt", kSecond}});
    node.put("0000abcd.mo0", bundle);
    node.put("a.pkt", kSecond);
    std::vector<std::string> env = {kNoRecover, q};
    if (!r.fault.empty()) {
      env.push_back("CHAFFER=" +
                    program_run_by_inbound("CHAFFER_TEST_FAULTS_BINARY", CHAFFER_FAULTS_BINARY));
      env.push_back("CHAFFER_FAULT=" + r.fault);
    }
    RunResult res = run_binary(kInbound, {"in", "r.cfg"}, node.top.path, env, r.stdout_to);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("chaffer-inbound: a.pkt: chaffer could not filter it (see above); it "
                           "stays in the inbound as it came"),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("chaffer-inbound: chaffer could not filter it (see above): "
                           "00000001.pkt from 0000abcd.mo0 stays in "),
              std::string::npos)
        << res.err;
    EXPECT_EQ(read_file(node.in / "a.pkt"), kSecond);
    EXPECT_EQ(read_file(node.in / "0000abcd.mo0"), bundle);
    EXPECT_EQ(list_files(node.top.path / "q"), std::set<std::string>{});

    res = node.run({kNoRecover, q});
    EXPECT_EQ(res.status, 0) << res.err;
    expect_files(node.in,
                 {{kLock, ""}, {"a.pkt", kSecondFiltered}, {"00000001.pkt", kSecondFiltered}});
    EXPECT_EQ(list_files(node.top.path / "q").size(), 2u);
  }
}

// chaffer-inbound stopped just after chaffer committed a bundle's packet,
// before the rewrite took the unpacked packet's place: by a SIGTERM to it
// alone, which waits for that step, or by a SIGKILL, after which the next
// run finds the rewrite in the filter directory. Either way the next run
// does not filter the packet again: its killed message is in exactly one
// quarantine packet, and nothing else is left.
TEST(Inbound, StoppedAsChafferCommitsEachKillIsQuarantinedOnce) {
  SKIP_ON_WINDOWS("its stand-in is a shell script, and its signals are POSIX's");
  for (const char* signal : {"TERM", "KILL"}) {
    SCOPED_TRACE(signal);
    StandIn stand_in;
    fs::path chaffer = stand_in.program(
        "chaffer", "\"" + kChaffer + "\" \"$@\"; s=$?; kill -" + signal + " $PPID; exit $s\n");
    Node node;
    const fs::path q = node.top.path / "q";
    fs::create_directory(q);
    node.put("0000abcd.mo0", make_bundle({{"00000001.pkt", kSecond}, {"00000002.pkt", kFirst}}));
    const std::vector<std::string> env = {"CHAFFER_RECOVER=" + kRecover,
                                          "CHAFFER_QUARANTINE=" + q.string()};
    std::vector<std::string> first = env;
    first.push_back("CHAFFER=" + chaffer.string());
    RunResult res = node.run(first);
    EXPECT_EQ(res.status, std::string(signal) == "TERM" ? 128 + SIGTERM : 128 + SIGKILL);
    res = node.run(env);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    expect_files(node.in,
                 {{kLock, ""}, {"00000001.pkt", kSecondFiltered}, {"00000002.pkt", kFirst}});
    std::set<std::string> quarantined = list_files(q);
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_EQ(mask_kill_stamps(read_file(q / *quarantined.begin())),
              build_packet({with_record(kSpam, node.spam_record())}));
  }
}

}  // namespace

// The process of a Windows program that Wine runs in cwd: the 64-bit Wine
// starts it from a start.exe of its own, which is the process it hands back,
// and names it by its DOS path; the 32-bit one runs it in that process under
// the path given. 0 when there is none.
int windows_process(const std::string& binary, const fs::path& cwd) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path where = fs::read_symlink(e.path() / "cwd", ec);
    if (ec || where != fs::canonical(cwd)) continue;
    const std::string cmdline = read_file(e.path() / "cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0 == shown_program_name(binary) || argv0 == binary) return std::stoi(pid);
  }
  return 0;
}

// An interruption of chaffer-inbound alone (SIGINT; under Wine the Ctrl-C
// that it makes of one) while chaffer filters: the packet under way is
// finished first, so that each packet is as it came or filtered and its kill
// is in the quarantine once, and the next run does the rest.
TEST(Inbound, InterruptedItFinishesThePacketUnderWay) {
  constexpr int kPackets = 200;
  Node node;
  fs::create_directory(node.top.path / "q");
  const std::string q = "CHAFFER_QUARANTINE=" + (node.top.path / "q").string();
  std::set<std::string> names;
  for (int i = 1; i <= kPackets; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", i);
    node.put(name, kSecond);
    names.insert(name);
  }
  TempDir streams;
  const fs::path out = streams.path / "out", err = streams.path / "err";
  int pid = spawn_binary(kInbound, {"in", "r.cfg"}, node.top.path, {kNoRecover, q}, out, err);
  // Once chaffer has begun its second packet, whatever the machine's pace.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto begun = [&] {
    const std::string text = fs::exists(out) ? read_file(out) : "";
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("Processing packet", at)) != std::string::npos; ++at)
      ++n;
    return n >= 2;
  };
  while (!begun() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int target = kWindows ? 0 : pid;
  while (target == 0 && std::chrono::steady_clock::now() < deadline)
    target = windows_process(kInbound, node.top.path);
  ASSERT_NE(target, 0);
  ASSERT_EQ(kill(target, SIGINT), 0);
  const int status = wait_binary(pid);
  // Wine ends a program that Ctrl-C ended with STATUS_CONTROL_C_EXIT, of
  // which the Unix status keeps the low byte.
  EXPECT_EQ(status, kWindows ? 0xC000013A & 0xFF : 128 + SIGINT) << read_file(err);
  EXPECT_EQ(read_file(err), "");
  int filtered = 0;
  for (const auto& [name, bytes] : files_of(node.in)) {
    // The private directory and its filter directory, empty, may stay.
    if (name == kLock || (name.starts_with(".chaffer-inbound") && bytes == "<dir>")) continue;
    EXPECT_TRUE(names.count(name)) << name << " should not be there";
    EXPECT_TRUE(bytes == kSecond || bytes == kSecondFiltered) << name;
    filtered += bytes == kSecondFiltered;
  }
  EXPECT_LT(filtered, kPackets) << "the run ended before the interruption";
  EXPECT_EQ(list_files(node.top.path / "q").size(), static_cast<std::size_t>(filtered));

  RunResult res = node.run({kNoRecover, q});
  EXPECT_EQ(res.status, 0) << res.err;
  Files all = {{kLock, ""}};
  for (const std::string& name : names) all[name] = kSecondFiltered;
  expect_files(node.in, all);
  // One quarantine packet for each packet, each with its one kill.
  const std::set<std::string> quarantined = list_files(node.top.path / "q");
  EXPECT_EQ(quarantined.size(), names.size());
  for (const std::string& name : quarantined)
    EXPECT_TRUE(same_bytes(mask_kill_stamps(read_file(node.top.path / "q" / name)),
                           build_packet({with_record(kSpam, node.spam_record())})))
        << name;
}

// A cron job's ">>log 2>&1": every line, chaffer's and chaffer-inbound's, on
// a line of its own after a line the last job left open; failures that come
// from a packet name it, and a name from outside forges no line.
TEST(Inbound, ASharedLogReadsLineByLine) {
  SKIP_ON_WINDOWS(
      "a line feed is in no Windows name, and under Wine a Windows program does not "
      "see its standard output and error stream as the one file they are");
  const std::string damaged = build_packet({kHello, {"All", "X", "Y", "AREA:TALK\r", 3}});
  Node node;
  node.put("00000002.pkt", damaged);
  node.put("b\n\x1b[2J.mo1", make_bundle({{"00000001.pkt", kSecond}}));
  node.put("0000abcd.fr0", "no archive at all");
  const fs::path log = node.top.path / "log";
  write_file(log, "the last job's line, left open");
  const std::string launch = kWindows ? "exec wine \"$0\" \"$@\"" : "exec \"$0\" \"$@\"";
  RunResult res = run_binary("/bin/sh", {"-c", launch + " >>log 2>&1", kInbound, "in", "r.cfg"},
                             node.top.path, {kNoRecover});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  std::string lines = read_file(log);
  // A Windows program ends its lines with CR LF.
  if (kWindows) lines = std::regex_replace(lines, std::regex("\r\n"), "\n");
  EXPECT_EQ(mask_time_stamps(lines),
            "the last job's line, left open" + processing(kDate, "00000002.pkt") +
                "\n00000002.pkt: damaged message header at offset 152 (type 0x0003): Bad message\n"
                "\nchaffer-inbound: 00000002.pkt is damaged (see above) and goes to the tosser as "
                "it came\n" +
                bundle_line("0000abcd.fr0", "held in " + (node.priv / "held").string() +
                                                " (not a ZIP, 7-Zip, RAR or LHA archive)") +
                "\nchaffer-inbound: 0000abcd.fr0: Unrecognized archive format\n" +
                second_lines("00000001.pkt") + bundle_line("b\\x0A\\x1B[2J.mo1", "1 packet") +
                round_line(2, 2, 1, 1));
}

// A remote node can send files named like chaffer's own temporaries:
// chaffer-recover leaves them to the sysop, and every later run still
// filters the rest, never stopping all tossing on them.
TEST(Inbound, FilesNamedLikeChaffersOwnBlockNothing) {
  Node node;
  node.put("TAA.AAA", "sent by a remote node");
  node.put("x.pkt.TAB.AAA.chaffer", "sent by a remote node");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    node.put("00000002.pkt", kSecond);
    RunResult res = node.run({"CHAFFER_RECOVER=" + kRecover});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(mask_time_stamps(res.out), second_lines("00000002.pkt") + round_line(1, 0, 1, 0));
    EXPECT_TRUE(
        res.err.ends_with("chaffer-inbound: chaffer-recover left files to the sysop (see "
                          "above); the rest of " +
                          node.shown(node.in) + " goes on\n"))
        << res.err;
    expect_files(node.in, {{kLock, ""},
                           {"00000002.pkt", kSecondFiltered},
                           {"TAA.AAA", "sent by a remote node"},
                           {"x.pkt.TAB.AAA.chaffer", "sent by a remote node"}});
  }
}

// libarchive cannot write an LHA archive, so the bundle is a fixture, made
// once with the lha of Debian's jlha-utils ("lha a sample.lzh 00000001.pkt",
// lh5): the sample packet, which comes out of the bundle as chaffer filters
// it on its own.
TEST(Inbound, AnLhaBundleComesOutFiltered) {
  const fs::path source = CHAFFER_SOURCE_DIR;
  const std::string sample = read_file(source / "examples/sample.pkt");
  TempDir alone;
  write_file(alone.path / "00000001.pkt", sample);
  write_file(alone.path / "r.cfg", kRules);
  RunResult chaffer = run_binary(kChaffer, {"00000001.pkt", "r.cfg"}, alone.path);
  ASSERT_EQ(chaffer.status, 0);

  Node node;
  node.put("0000abcd.tu1", read_file(source / "tests/inbound/fixtures/sample.lzh"));
  RunResult res = node.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(mask_time_stamps(res.out),
            round_of(mask_time_stamps(chaffer.out) + bundle_line("0000abcd.tu1", "1 packet")));
  expect_files(node.in, {{kLock, ""}, {"00000001.pkt", read_file(alone.path / "00000001.pkt")}});
}

namespace {

// CHAFFER_MATCH reaches every chaffer that chaffer-inbound runs, in the
// inbound and in the directories where a bundle's packets are filtered;
// one that chaffer would refuse stops the run before anything is touched.
TEST(Inbound, TheMatchFileFiltersLoosePacketsAndBundles) {
  Node node;
  const std::string match = (node.top.path / "m.cfg").string();
  write_file(match, "kill subject \"Re: Hello\" reason replies\n");
  node.put("00000001.pkt", kSecond);
  node.put("0000abcd.mo1", make_bundle({{"00000002.pkt", kThird}}));
  RunResult r = node.run({kNoRecover, "CHAFFER_MATCH=" + match});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string reply =
      "\n<TS> CHAFFER Killed TALK: Jane to All Subj:Re: Hello by match rule: 1 (replies)";
  EXPECT_NE(mask_time_stamps(r.out).find(reply + reply), std::string::npos) << r.out;
  Files files = files_of(node.in);
  EXPECT_TRUE(same_bytes(files["00000001.pkt"], build_packet({kHello})));
  files.erase("00000001.pkt");
  files.erase(".chaffer-inbound");
  files.erase(kLock);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(same_bytes(files.begin()->second, build_packet({})));
}

TEST(Inbound, AMatchFileThatChafferWouldRefuseStopsTheRun) {
  struct Case {
    std::string name, match, err;
  } cases[] = {
      {"relative", "m.cfg",
       "CHAFFER_MATCH=m.cfg: not an absolute path; chaffer runs in other directories than this "
       "one\n"},
      {"missing", "/nonexistent/m.cfg",
       "CHAFFER_MATCH=/nonexistent/m.cfg: No such file or directory\n"},
      {"bad", "BAD", "unknown action \"drop\" in line 1 of BAD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    std::string match = c.match;
    std::string err = c.err;
    if (match == "BAD") {
      match = (node.top.path / "m.cfg").string();
      write_file(match, "drop from x\n");
      err = "\n" + std::regex_replace(err, std::regex("BAD"), match);
    }
    node.put("00000001.pkt", kSecond);
    RunResult r = node.run({kNoRecover, "CHAFFER_MATCH=" + match});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    expect_files(node.in, {{"00000001.pkt", kSecond}});
  }
}

}  // namespace
