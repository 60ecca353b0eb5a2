// The order of the system calls of a run, as strace sees them: the rewritten
// packet is written under a name of its own, synced and closed, and only then
// given the packet path; that entry is on the disk before the only other copy
// of the mail, the temporary file, is deleted.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// Runs chaffer under strace and checks the order of its system calls by their positions in the
// trace. read_trace turns the trace file into a list of Call records, and find_call returns the
// index of a matching one, which then serves as the start of a later search or is compared with
// other indexes. Descriptors returned by openat are used to recognise the later writes, syncs and
// closes of the same file. One test covers a plain run with the packet in two places, the other a
// run with a quarantine directory; both are skipped where strace is not installed.
const std::string kBinary = CHAFFER_BINARY;
const std::string kStrace = "/usr/bin/strace";

// All three parts stay text as strace printed them: args is the raw argument list with its quotes,
// and result may be "?" for a call that never returned.
struct Call {
  std::string name, args, result;
};

std::vector<Call> read_trace(const fs::path& path) {
  // A line such as 12 close(5) = 0 gives the name close, the arguments 5 and the result 0.
  // Anything after the result, such as an error name, is ignored, and lines of another form, such
  // as signals or calls split in two, are dropped.
  static const std::regex line(R"(^\d+ +(\w+)\((.*)\) += (-?\d+|\?).*$)");
  std::vector<Call> calls;
  std::ifstream f(path);
  for (std::string text; std::getline(f, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) calls.push_back({m[1], m[2], m[3]});
  }
  return calls;
}

// Index of the first call at or after from that matches, or -1; name is a
// pattern too, so that "write|writev" finds either.
long find_call(const std::vector<Call>& calls, long from, const std::string& name,
               const std::string& args_pattern) {
  // The name must match as a whole, but the argument pattern may match anywhere, so callers add
  // their own anchors. A start of -1 is raised to 0 and would search from the beginning, which is
  // why callers assert an index before they search from it.
  std::regex names("^(" + name + ")$"), args(args_pattern);
  for (std::size_t i = static_cast<std::size_t>(std::max(from, 0L)); i < calls.size(); ++i)
    if (std::regex_match(calls[i].name, names) && std::regex_search(calls[i].args, args))
      return static_cast<long>(i);
  return -1;
}

// The call at an index that find_call found, which its caller has asserted.
const Call& at(const std::vector<Call>& calls, long i) {
  return calls[static_cast<std::size_t>(i)];
}

TEST(Durability, OutputAndItsDirectoryAreSyncedBeforeTheTempFileGoes) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  std::string packet = build_packet({{},
                                     {"Sysop", "Spammer", "Buy", "AREA:SPAM\rnow", 2},
                                     {"To", "From", "Subj", echo_body("BIG", 700000), 2}});
  // In the second case the packet's directory differs from the working directory that holds
  // TAA.AAA, so syncing "." would not be enough.
  struct Case {
    std::string packet_path, dir;
  } cases[] = {{"in.pkt", "."}, {"inbound/x.pkt", "inbound"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_path);
    TempDir dir;
    fs::create_directory(dir.path / "inbound");
    write_file(dir.path / c.packet_path, packet);
    write_file(dir.path / "r.cfg", "f */Spammer\n");
    fs::path trace = dir.path / "trace";
    // The -f option puts the process number before each line, which read_trace expects, and -o
    // keeps the trace out of the program's stderr. Only the listed calls are recorded, so a call
    // that a check looks for, even to prove its absence, has to be in this list.
    RunResult r = run_binary(
        kStrace,
        {"-f", "-qq", "-o", trace.string(), "-e",
         "trace=openat,open,write,writev,pwrite64,fsync,fdatasync,close,unlink,unlinkat,rename,"
         "renameat,renameat2,link,linkat",
         kBinary, c.packet_path, "r.cfg"},
        dir.path, {"ASAN_OPTIONS=detect_leaks=0"});  // the leak checker cannot run under ptrace
    // strace ends with the exit status of the program it ran.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path / c.packet_path) != packet);  // one message was killed
    std::vector<Call> calls = read_trace(trace);
    ASSERT_FALSE(calls.empty());

    // The path becomes part of a pattern, so its dots are escaped: in.pkt turns into in\.pkt.
    const std::string path = std::regex_replace(c.packet_path, std::regex(R"(\.)"), R"(\.)");
    const std::string output = path + "\\.TAA\\.AAA\\.chaffer";
    long create = find_call(calls, 0, "openat", "\"" + output + "\", O_WRONLY\\|O_CREAT\\|O_EXCL");
    ASSERT_GE(create, 0) << "the new packet is created beside the packet";
    long move = find_call(calls, create, "renameat2", "\"" + path + "\", AT_FDCWD, \"TAA\\.AAA\"");
    ASSERT_GE(move, 0) << "then the packet is moved to TAA.AAA";
    // This search starts at 0 and so covers the whole run, including the time before the move.
    EXPECT_EQ(find_call(calls, 0, "openat", "\"" + path + "\", O_WRONLY"), -1)
        << "nothing is ever written under the packet path";
    // Later calls show only the descriptor number. Searching from create onward leaves out any
    // earlier use of the same number.
    const std::string out_fd = at(calls, create).result;
    // The closing anchor keeps descriptor 5 from matching 53; the write patterns use a comma for
    // the same purpose.
    long sync_out = find_call(calls, create, "fsync", "^" + out_fd + "$");
    ASSERT_GE(sync_out, 0) << "the output is synced";
    EXPECT_EQ(at(calls, sync_out).result, "0");
    const std::string writes = "write|writev|pwrite64";
    long first_write = find_call(calls, create, writes, "^" + out_fd + ",");
    EXPECT_GE(first_write, 0) << "the output is written";
    EXPECT_LT(first_write, sync_out);
    EXPECT_EQ(find_call(calls, sync_out, writes, "^" + out_fd + ","), -1)
        << "nothing is written to the output after its sync";
    long close_out = find_call(calls, sync_out, "close", "^" + out_fd + "$");
    ASSERT_GE(close_out, 0);
    // A link fails if the target name exists, so it cannot replace a file that has appeared there.
    // The output keeps its own name as well until that is removed below.
    long link =
        find_call(calls, close_out, "link|linkat", "\"" + output + "\", .*\"" + path + "\"");
    ASSERT_GE(link, 0) << "the closed new packet gets the packet path";
    // An unescaped "." would match any directory name of one character.
    const std::string dir_name = std::regex_replace(c.dir, std::regex(R"(\.)"), R"(\.)");
    long open_dir = find_call(calls, link, "openat", "\"" + dir_name + "\", .*O_DIRECTORY");
    ASSERT_GE(open_dir, 0) << "the packet's own directory is opened";
    // Syncing a file does not make its directory entry durable, so the directory needs a sync of
    // its own after the link.
    long sync_dir = find_call(calls, open_dir, "fsync", "^" + at(calls, open_dir).result + "$");
    ASSERT_GE(sync_dir, 0) << "and synced";
    EXPECT_EQ(at(calls, sync_dir).result, "0");
    // unlink has the path as its first argument, while unlinkat has a directory descriptor before
    // it, so only the first pattern is anchored.
    long unlink = find_call(calls, 0, "unlink", "^\"TAA\\.AAA\"$");
    if (unlink < 0) unlink = find_call(calls, 0, "unlinkat", "\"TAA\\.AAA\"");
    ASSERT_GE(unlink, 0) << "the temporary file is deleted";
    EXPECT_LT(sync_out, unlink);
    EXPECT_LT(close_out, unlink);
    EXPECT_LT(sync_dir, unlink);
    EXPECT_EQ(find_call(calls, 0, "unlink", "\"TAA"), unlink) << "deleted once, at the end";
    // The output's own name ties TAA.AAA to its packet, so it has to stay for as long as TAA.AAA
    // may still exist.
    long unlink_output = find_call(calls, unlink, "unlink|unlinkat", "\"" + output + "\"");
    EXPECT_GT(unlink_output, unlink) << "the new packet's own name goes last";
    EXPECT_EQ(list_files(dir.path / c.dir)
                  .count(fs::path(c.packet_path).filename().string() + ".TAA.AAA.chaffer"),
              0u);
  }
}

}  // namespace

// With a quarantine, its packet gets its final name only once the packet
// path holds the rewrite on the disk, and that name is on the disk before the
// original goes; the run's own name of it goes last.
TEST(Durability, QuarantinePacketNamedBetweenTheCommitAndTheOriginalsEnd) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  std::string packet = build_packet({{}, {"Sysop", "Spammer", "Buy", "AREA:SPAM\rnow", 2}});
  TempDir dir;
  fs::create_directory(dir.path / "q");
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "f */Spammer\n");
  fs::path trace = dir.path / "trace";
  RunResult r =
      run_binary(kStrace,
                 {"-f", "-qq", "-o", trace.string(), "-e",
                  "trace=openat,fsync,unlink,unlinkat,rename,renameat,renameat2,link,linkat",
                  kBinary, "in.pkt", "r.cfg"},
                 dir.path, {"CHAFFER_QUARANTINE=q", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Call> calls = read_trace(trace);
  // The time in the name is known only once the run has made it, so digits stand in for it. The
  // final name is also the beginning of the partial one; the quotes put around each pattern below
  // keep the two apart.
  const std::string final_name = R"(q/\d{8}T\d{6}Z-in\.pkt)";
  const std::string partial = final_name + R"(\.TAA\.AAA\.quarantine)";
  long create = find_call(calls, 0, "openat", "\"" + partial + "\", O_WRONLY\\|O_CREAT\\|O_EXCL");
  ASSERT_GE(create, 0) << "the quarantine packet is made under the run's name";
  long link =
      find_call(calls, create, "link|linkat", R"("in\.pkt\.TAA\.AAA\.chaffer", .*"in\.pkt")");
  ASSERT_GE(link, 0);
  long open_dir = find_call(calls, link, "openat", R"("\.", .*O_DIRECTORY)");
  ASSERT_GE(open_dir, 0);
  long sync_dir = find_call(calls, open_dir, "fsync", "^" + at(calls, open_dir).result + "$");
  ASSERT_GE(sync_dir, 0) << "the packet path is on the disk";
  // The pattern is anchored to the first path of the call, so the link that gives the final name,
  // where it comes second, does not count.
  EXPECT_EQ(find_call(calls, 0, "link|linkat|rename|renameat|renameat2",
                      "^(AT_FDCWD, )?\"" + final_name + "\""),
            -1)
      << "nothing has the final name as its source";
  // The search starts at 0 so that a name given too early is found and fails the comparison with
  // sync_dir.
  long named = find_call(calls, 0, "link|linkat", "\"" + partial + "\", .*\"" + final_name + "\"");
  ASSERT_GE(named, 0) << "the quarantine packet gets its final name";
  EXPECT_GT(named, sync_dir);
  // The sync of q must follow the naming, so an earlier one, made for the packet's contents, does
  // not count.
  long open_q = find_call(calls, named, "openat", R"("q", .*O_DIRECTORY)");
  ASSERT_GE(open_q, 0);
  long sync_q = find_call(calls, open_q, "fsync", "^" + at(calls, open_q).result + "$");
  ASSERT_GE(sync_q, 0) << "that name is on the disk";
  long unlink = find_call(calls, 0, "unlink|unlinkat", R"("TAA\.AAA")");
  ASSERT_GE(unlink, 0);
  EXPECT_GT(unlink, sync_q) << "before the original goes";
  long unlink_partial = find_call(calls, 0, "unlink|unlinkat", "\"" + partial + "\"");
  EXPECT_GT(unlink_partial, unlink) << "the run's name of it goes last";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path / "q"))
    left.push_back(entry.path().filename());
  // A single entry means that the partial name is gone and only the final one remains.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match("q/" + left[0], std::regex(final_name))) << left[0];
}
