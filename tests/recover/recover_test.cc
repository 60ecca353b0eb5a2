// End to end: chaffer-recover over what a killed run can leave, each state
// built by hand in a fresh directory, with the working directory "." and the
// packets in "in/" unless a case says otherwise. Every case checks the lines,
// the status and every file left with its bytes; a case that puts everything
// right must find nothing more to do when run again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/kill_record.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Read by each test here, directly or through run_recover. The same path also decides which tests
// can run at all, since is_windows_program and is_emulated_program are asked about it before
// timeout, strace, file owners or FIFOs come into play.
const std::string kRecover =
    program_under_test("CHAFFER_TEST_RECOVER_BINARY", CHAFFER_RECOVER_BINARY);
// PacketPathOnTheDiskBeforeAnyFileGoes skips itself where this file does not exist, so a machine
// without strace still passes.
const std::string kStrace = "/usr/bin/strace";
// Where this does not exist run_recover starts the program directly, and a run that hangs is then
// not cut short.
const std::string kTimeout = "/usr/bin/timeout";
// Serves as both user and group in the lchown calls of the ownership cases. The messages expected
// there spell 65534 out, so the number and those texts have to change together.
constexpr unsigned kNobody = 65534;

// Paths ending in '/' are directories; the others hold their bytes.
using Files = std::map<std::string, std::string>;

// One state on disk, the call made over it and everything that must come of it. The tables below
// fill it by position, so a field added in the middle shifts all that follow, and out and err,
// both strings side by side, could be swapped without the compiler noticing.
struct RecoverCase {
  std::string name;
  // A map, so the files are made in the order of their names and not in the order written. Two
  // entries of one name would silently become one.
  Files before;
  std::vector<std::pair<std::string, std::string>> links;  ///< (file, second name), made after
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  // Compared as a whole with what files_in finds, so directories have to be listed as well, and a
  // file too many fails a case just as a missing one does.
  Files after;  ///< everything left, links included under each name
};

// A FIFO shows as "<fifo>" and a symbolic link as "-> TARGET", never read.
Files files_in(const fs::path& dir) {
  Files files;
  for (const std::string& name : list_files(dir)) {
    // symlink_status looks at the name itself. Plain status would follow a link and report its
    // target, so a link to a packet would look like a packet.
    const fs::file_status status = fs::symlink_status(dir / name);
    // The order of the tests matters: directories, links and FIFOs are sorted out first, and
    // read_file gets what remains. Opening a FIFO for reading would block until somebody wrote to
    // it. A link to ../TAA.AAA shows as "-> ../TAA.AAA", while a hard link shows the bytes of the
    // file, so the two cannot be mistaken for each other in a comparison.
    files[name] = name.back() == '/'       ? ""
                  : fs::is_symlink(status) ? "-> " + fs::read_symlink(dir / name).string()
                  : status.type() == fs::file_type::fifo ? "<fifo>"
                                                         : read_file(dir / name);
  }
  return files;
}

// Bounded, so that a run that waits on a FIFO fails rather than blocks.
RunResult run_recover(const std::vector<std::string>& args, const fs::path& cwd) {
  // timeout is a program of the host, so a Windows or emulated binary is left to run_binary alone,
  // and so is any binary where timeout is missing.
  if (is_windows_program(kRecover) || is_emulated_program(kRecover) || !fs::exists(kTimeout))
    return run_binary(kRecover, args, cwd);
  // After 120 seconds timeout sends SIGTERM, and 10 seconds later SIGKILL if the program is still
  // there. It then exits with a status of its own, 124 or 137, which matches neither the 0 nor the
  // 1 that the cases expect. A program that ends in time has its own status passed on.
  std::vector<std::string> bounded = {"-k", "10", "120", kRecover};
  // The arguments go behind the program's path, where timeout no longer takes them for its own
  // options. With no arguments the program still starts, which the case that expects the usage
  // relies on.
  bounded.insert(bounded.end(), args.begin(), args.end());
  return run_binary(kTimeout, bounded, cwd);
}

// Made after the files and links of a case: owners, FIFOs, symbolic links.
using Prepare = std::function<void(const fs::path& dir)>;

// Builds the state in a directory of its own, runs chaffer-recover there and compares the result.
// The order is fixed: files first, then hard links to them, then setup, which may change the owner
// of a file or put a FIFO or symbolic link beside it.
void check_case(const RecoverCase& c, const Prepare& setup = {}) {
  // All cases fail at the same few lines below, so the name is what tells them apart in the
  // output.
  SCOPED_TRACE(c.name);
  TempDir dir;
  for (const auto& [name, bytes] : c.before) {
    // For a name such as "in/" the parent of the path is the directory itself, so this already
    // makes it and create_directory then finds it there, which is no error. For "in/x.pkt" it
    // makes "in", so a case need not list the directory of a file.
    fs::create_directories((dir.path / name).parent_path());
    if (name.back() == '/')
      fs::create_directory(dir.path / name);
    else
      write_file(dir.path / name, bytes);
  }
  // A hard link makes both names one file, with one owner and one content. That is what a commit
  // by link and unlink leaves, and it differs from two files of equal bytes.
  for (const auto& [file, second] : c.links)
    fs::create_hard_link(dir.path / file, dir.path / second);
  // An empty std::function tests false, and calling one would throw. Setup comes after the links,
  // so changing the owner of in/x.pkt also changes it for a second name of that file, as one of
  // the ownership cases needs.
  if (setup) setup(dir.path);
  RunResult r = run_recover(c.args, dir.path);
  // These are EXPECT and not ASSERT, so that one failing case shows its status, both outputs and
  // the files left together. The two outputs are captured apart: the order of lines within each is
  // checked, but not how they interleave.
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(files_in(dir.path), c.after);
  // With status 1 something is left for the sysop, and a second run would rightly report it again,
  // so the repeat is confined to status 0.
  if (c.status == 0) {
    RunResult again = run_recover(c.args, dir.path);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out + again.err, "") << "a second run still found something to do";
  }
}

TEST(Recover, EveryStateARunCanLeave) {
  // The default message stands for one that stays in the packet, spam for the one a run kills. The
  // original holds both kinds, the rewrite the kept ones alone.
  const TestMessage kept{}, spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string original = build_packet({kept, spam, kept});
  const std::string rewrite = build_packet({kept, kept});
  // Cut at 70 bytes, past the 58 of the packet header and 12 bytes into the first message, so it
  // still begins as the original does but is plainly unfinished.
  const std::string partial = rewrite.substr(0, 70);
  // The second argument makes this packet begin differently from the default ones. Cases use it
  // for a file that has the right name but belongs to another packet.
  const std::string other = build_packet({spam}, {2001, 0, 2, 3, 4, 5});
  // The name ties three files together: x.pkt beside it is the packet path, TAA.AAA is the
  // original moved aside, and the ending marks the new packet. chaffer-recover has to take the
  // link between them from this name, as nothing else in these states records it.
  const std::string out = "in/x.pkt.TAA.AAA.chaffer";
  const std::vector<std::string> both = {".", "in"};
  // Starts with the colon so that a case can put the path in front, once for each original
  // reported.
  const std::string unnamed =
      ": an original that no new packet names: if its packet (see chaffer's log) is missing, "
      "move it back there; if the packet there is its rewrite, delete it\n";

  // Names near those of chaffer's files, and directories with their names.
  const Files near = {{"in/x.pkt", original},
                      {"TAA.AA", "1"},
                      {"TAA.AAAA", "2"},
                      {"tAA.AAA", "3"},
                      {"TAB.AAA/", ""},
                      {"in/x.pkt.TAA.AAa.chaffer", "4"},
                      {"in/.TAA.AAA.chaffer", "5"},
                      {"in/x.pkt.TAA.AAA.chafferx", "6"},
                      {"in/x.pkt.TAA.AAA.Chaffer", "7"},
                      {"in/x.pktTAA.AAA.chaffer", "8"},
                      {"in/y.pkt.TAB.AAA.chaffer/", ""}};
  // files_in also lists directories, and "in/" exists merely because files were written into it,
  // so the expected state needs it added. Everything else has to stay untouched, with its bytes.
  Files near_after = near;
  near_after["in/"] = "";
  near_after["TAB.AAA/"] = "";

  // The cases follow a run in steps: the original moves to TAA.AAA, the new packet is written
  // under its long name, linked to in/x.pkt, then the original and the second name are deleted.
  // What stands at in/x.pkt decides. Nothing there: the original goes back. The same file as the
  // new packet: the rewrite is in place and the original goes. The original: the abandoned new
  // packet goes. Any other file, an original found twice, in no directory, or beginning
  // differently: nothing of that packet is touched and the status is 1.
  const std::vector<RecoverCase> cases = {
      {"nothing of chaffer's", near, {}, both, 0, "", "", near_after},
      {"killed before the commit",
       {{"TAA.AAA", original}, {out, partial}},
       {},
       both,
       0,
       "in/x.pkt: put back the original from TAA.AAA\n",
       "",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"killed before the commit, the inbound its working directory",
       {{"in/TAA.AAA", original}, {out, partial}},
       {},
       {"in"},
       0,
       "in/x.pkt: put back the original from in/TAA.AAA\n",
       "",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"killed in the commit, the new packet under both names",
       {{"TAA.AAA", original}, {"in/x.pkt", rewrite}},
       {{"in/x.pkt", out}},
       both,
       0,
       "in/x.pkt: kept the new packet, deleted the original TAA.AAA\n",
       "",
       {{"in/", ""}, {"in/x.pkt", rewrite}}},
      {"killed in the commit, the original deleted",
       {{"in/x.pkt", rewrite}},
       {{"in/x.pkt", out}},
       both,
       0,
       "in/x.pkt: kept the new packet, deleted its second name " + out + "\n",
       "",
       {{"in/", ""}, {"in/x.pkt", rewrite}}},
      {"killed in the undo, the original back",
       {{"in/x.pkt", original}, {out, partial}},
       {},
       both,
       0,
       "in/x.pkt: kept as it is, deleted the abandoned new packet " + out + "\n",
       "",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"killed in a move made of a link and an unlink",
       {{"in/x.pkt", original}, {out, ""}},
       {{"in/x.pkt", "TAA.AAA"}},
       both,
       0,
       "in/x.pkt: kept the original, deleted its second name TAA.AAA\n",
       "",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"an original of that name in two directories",
       {{"TAA.AAA", original}, {"in/TAA.AAA", other}, {out, partial}},
       {},
       both,
       1,
       "",
       "in/x.pkt: its original TAA.AAA is in more than one directory given (TAA.AAA, "
       "in/TAA.AAA): give only the directory chaffer ran in and the packet's own\n",
       {{"in/", ""}, {"TAA.AAA", original}, {"in/TAA.AAA", other}, {out, partial}}},
      {"the packet path holds another file",
       {{"TAA.AAA", original}, {"in/x.pkt", other}, {out, rewrite}},
       {},
       both,
       1,
       "",
       "in/x.pkt: holds neither its original TAA.AAA nor its new packet " + out +
           ": keep under in/x.pkt the one of the three that belongs there (chaffer-check shows "
           "their messages), and delete the other two\n",
       {{"in/", ""}, {"TAA.AAA", original}, {"in/x.pkt", other}, {out, rewrite}}},
      {"the original in no directory given",
       {{"TAA.AAA", original}, {out, partial}},
       {},
       {"in"},
       1,
       "",
       "in/x.pkt: its original TAA.AAA is in no directory given: add the directory chaffer ran "
       "in (" +
           out + " is left as it is)\n",
       {{"in/", ""}, {"TAA.AAA", original}, {out, partial}}},
      {"an original that no new packet names",
       {{"TAA.AAB", original}, {"in/x.pkt", rewrite}},
       {},
       both,
       1,
       "",
       "TAA.AAB" + unnamed,
       {{"in/", ""}, {"TAA.AAB", original}, {"in/x.pkt", rewrite}}},
      {"an original of that name that another packet began",
       {{"TAA.AAA", other}, {"in/x.pkt", rewrite}},
       {{"in/x.pkt", out}},
       both,
       1,
       "",
       "in/x.pkt: TAA.AAA does not begin as its new packet does and may be another packet's "
       "original: give only the directory chaffer ran in and the packet's own\n",
       {{"in/", ""}, {"TAA.AAA", other}, {"in/x.pkt", rewrite}, {out, rewrite}}},
      {"several runs, in the order of the directories and names",
       {{"TAA.AAB", original},
        {"in/b.pkt.TAA.AAB.chaffer", partial},
        {"TAA.AAA", original},
        {"in/a.pkt", rewrite},
        {"TAA.AAC", other},
        {"in/TAA.AAD", other}},
       {{"in/a.pkt", "in/a.pkt.TAA.AAA.chaffer"}},
       {"in", "."},
       1,
       "in/a.pkt: kept the new packet, deleted the original TAA.AAA\n"
       "in/b.pkt: put back the original from TAA.AAB\n",
       "in/TAA.AAD" + unnamed + "TAA.AAC" + unnamed,
       {{"in/", ""},
        {"in/a.pkt", rewrite},
        {"in/b.pkt", original},
        {"TAA.AAC", other},
        {"in/TAA.AAD", other}}},
      {"a directory given under three names",
       {{"in/TAA.AAA", original}, {out, partial}},
       {},
       {"in", "in/", "./in"},
       0,
       "in/x.pkt: put back the original from in/TAA.AAA\n",
       "",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"a directory that is not there",
       {{"TAA.AAA", original}, {out, partial}},
       {},
       {"gone", ".", "in"},
       1,
       "in/x.pkt: put back the original from TAA.AAA\n",
       "gone: No such file or directory\n",
       {{"in/", ""}, {"in/x.pkt", original}}},
      {"no directory",
       {{"TAA.AAA", original}, {out, partial}},
       {},
       {},
       1,
       "",
       "Usage: " + shown_program_name(kRecover) + " dir ...\n       " +
           shown_program_name(kRecover) + " --help | --version\n",
       {{"in/", ""}, {"TAA.AAA", original}, {out, partial}}},
  };
  // Each case gets a fresh directory, so none depends on the order of the table.
  for (const RecoverCase& c : cases) check_case(c);
}

// With CHAFFER_QUARANTINE the run's quarantine packet is one more file of it:
// under the run's name until the commit, then under its final name too.
// chaffer-recover, given the quarantine directory as one more, keeps it
// where the rewrite committed and deletes it where the original goes back.
TEST(Recover, QuarantinePacketFollowsItsRun) {
  // The same three packets as in the test before, now with the killed message kept in a packet of
  // its own in a third directory.
  const TestMessage kept{}, spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string original = build_packet({kept, spam, kept});
  const std::string rewrite = build_packet({kept, kept});
  const std::string partial = rewrite.substr(0, 70);
  // With the record of its kill, which makes the quarantine packet larger
  // than what it took from the original; the partial one cut inside it.
  const std::string record =
      "\x01"
      "CHAFFER-KILLED: 2026-12-24T01:02:03Z 1 line 1 \"/etc/ftn/chaffer.rules\" \"f */Spammer\" "
      "\"\"\r";
  // The literal above is split after \x01 because a hexadecimal escape takes in each hex digit
  // that follows: joined, the C of CHAFFER would become part of the number and the record would
  // begin with another byte.
  const std::string killed = build_packet({with_record(spam, record)});
  const std::string killed_partial = killed.substr(0, 130);
  const std::string out = "in/x.pkt.TAA.AAA.chaffer";
  // The final name is a UTC stamp, a hyphen and the packet's name. The run's name adds
  // .TAA.AAA.quarantine, so removing that ending gives the final name, and the temporary name in
  // it shows which original it goes with.
  const std::string q = "q/20261224T010203Z-x.pkt";
  const std::string qp = q + ".TAA.AAA.quarantine";
  const std::vector<std::string> all = {".", "in", "q"};
  // The expected lines are put together from these. In each case that uses two of them the
  // quarantine packet's line comes first, so what happens to it is reported before what happens to
  // the packet itself.
  const std::string kept_q = "in/x.pkt: kept the quarantine packet " + qp + " as " + q + "\n";
  const std::string dropped_q = "in/x.pkt: deleted the unfinished quarantine packet " + qp + "\n";
  const std::string put_back = "in/x.pkt: put back the original from TAA.AAA\n";
  const std::string commit = "in/x.pkt: kept the new packet, deleted the original TAA.AAA\n";
  // The two good ends. Either the original is back and the quarantine directory is empty, or the
  // rewrite is in place and the killed message survives under its final name. A rewrite without
  // that packet would lose the message, an original beside it would have it twice.
  const Files restored = {{"in/", ""}, {"q/", ""}, {"in/x.pkt", original}};
  const Files committed = {{"in/", ""}, {"q/", ""}, {"in/x.pkt", rewrite}, {q, killed}};

  // The new packet's state decides for both. If in/x.pkt is the new packet under a second name,
  // the quarantine packet gets its final name, or keeps it if the link was already made. If the
  // original goes back or is back, the quarantine packet goes, with its final name too where that
  // was linked, though the line names just the run's name. Where the final name belongs to another
  // file, or two quarantine packets fit, even the original stays where it is: deleting it could
  // cost the messages.
  const std::vector<RecoverCase> cases = {
      {"killed while writing",
       {{"TAA.AAA", original}, {out, partial}, {qp, killed_partial}},
       {},
       all,
       0,
       dropped_q + put_back,
       "",
       restored},
      {"killed in the commit, before the quarantine packet's link",
       {{"TAA.AAA", original}, {"in/x.pkt", rewrite}, {qp, killed}},
       {{"in/x.pkt", out}},
       all,
       0,
       kept_q + commit,
       "",
       committed},
      {"killed in the commit, after the quarantine packet's link",
       {{"TAA.AAA", original}, {"in/x.pkt", rewrite}, {qp, killed}},
       {{"in/x.pkt", out}, {qp, q}},
       all,
       0,
       kept_q + commit,
       "",
       committed},
      {"killed in the commit, the original deleted",
       {{"in/x.pkt", rewrite}, {qp, killed}},
       {{"in/x.pkt", out}, {qp, q}},
       all,
       0,
       kept_q + "in/x.pkt: kept the new packet, deleted its second name " + out + "\n",
       "",
       committed},
      {"killed at the end of the commit",
       {{"in/x.pkt", rewrite}, {qp, killed}},
       {{qp, q}},
       all,
       0,
       q + ": kept the quarantine packet, deleted its second name " + qp + "\n",
       "",
       committed},
      {"killed in the undo, the packet path given up",
       {{"TAA.AAA", original}, {out, rewrite}, {qp, killed}},
       {{qp, q}},
       all,
       0,
       dropped_q + put_back,
       "",
       restored},
      {"killed in the undo, the original back",
       {{"in/x.pkt", original}, {out, partial}, {qp, killed}},
       {},
       all,
       0,
       dropped_q + "in/x.pkt: kept as it is, deleted the abandoned new packet " + out + "\n",
       "",
       restored},
      {"killed in a move made of a link and an unlink",
       {{"in/x.pkt", original}, {out, ""}, {qp, killed_partial}},
       {{"in/x.pkt", "TAA.AAA"}},
       all,
       0,
       dropped_q + "in/x.pkt: kept the original, deleted its second name TAA.AAA\n",
       "",
       restored},
      {"the quarantine packet of another packet's run, of the same temporary name",
       {{"TAA.AAA", original},
        {out, partial},
        {"q/20261224T010203Z-y.pkt.TAA.AAA.quarantine", killed}},
       {},
       all,
       1,
       put_back,
       "q/20261224T010203Z-y.pkt.TAA.AAA.quarantine: a quarantine packet that no new packet names: "
       "if the rewrite of its packet is in place (see chaffer's log), move it to "
       "q/20261224T010203Z-y.pkt (mv -n); if its original is back, delete it\n",
       {{"in/", ""},
        {"q/", ""},
        {"in/x.pkt", original},
        {"q/20261224T010203Z-y.pkt.TAA.AAA.quarantine", killed}}},
      {"its final name another file's",
       {{"TAA.AAA", original}, {"in/x.pkt", rewrite}, {qp, killed}, {q, "other"}},
       {{"in/x.pkt", out}},
       all,
       1,
       "",
       "in/x.pkt: " + q + " is another file, and " + qp +
           " holds the messages that its run killed: move it to a free name ending in .pkt (mv -n) "
           "and run chaffer-recover again\n",
       {{"in/", ""},
        {"q/", ""},
        {"TAA.AAA", original},
        {"in/x.pkt", rewrite},
        {out, rewrite},
        {qp, killed},
        {q, "other"}}},
      {"two that may be its run's",
       {{"TAA.AAA", original},
        {out, partial},
        {qp, killed},
        {"q/20261224T010204Z-x.pkt.TAA.AAA.quarantine", killed}},
       {},
       all,
       1,
       "",
       "in/x.pkt: more than one quarantine packet may be its run's (" + qp +
           ", q/20261224T010204Z-x.pkt.TAA.AAA.quarantine): move aside those of other runs (see "
           "chaffer's log for the time of this one) and run chaffer-recover again\n",
       {{"in/", ""},
        {"q/", ""},
        {"TAA.AAA", original},
        {out, partial},
        {qp, killed},
        {"q/20261224T010204Z-x.pkt.TAA.AAA.quarantine", killed}}},
  };
  // Taken by value, since the table is const and the line below adds to the case.
  for (RecoverCase c : cases) {
    // insert leaves names already present alone, so this just guarantees that both directories
    // exist. The expected states list them already.
    c.before.insert({{"in/", ""}, {"q/", ""}});
    check_case(c);
  }
}

// What a killed chaffer-release leaves, in the inbound "in" and beside the
// quarantine packet q/a.pkt: each step is finished or rolled back so that no
// message is lost, and at worst a released one is in both places.
TEST(Recover, KilledReleaseLosesNoMessage) {
  // Message one is released into the inbound and two stays in quarantine, so the quarantined
  // packet holds both, released the first and rest the second.
  const TestMessage one{"All", "Spammer", "One", "AREA:SPAM\rone\r", 2},
      two{"All", "Pest", "Two", "AREA:NET.CHAT\rtwo\r", 2};
  const std::string quarantined = build_packet({one, two});
  const std::string rest = build_packet({two});
  const std::string released = build_packet({one});
  const std::string other = build_packet({two}, {2001, 0, 2, 3, 4, 5});
  // The three names of the quarantine packet during a release: the packet itself, the old one
  // moved aside (held), and its rewrite before it takes the place (made).
  const std::string q = "q/a.pkt", held = "q/a.pkt.held", made = "q/a.pkt.release";
  // The inbound has the same pair: the released packet is written under in_made and then gets its
  // name in.
  const std::string in = "in/6765c3a1.pkt", in_made = "in/6765c3a1.pkt.release";
  const std::vector<std::string> dirs = {"in", "q"};
  const std::string in_kept = in + ": kept it, deleted its second name " + in_made + "\n";
  const std::string finished = q + ": finished the release, deleted " + held + "\n";

  // A release writes both new files, puts the released packet into the inbound, moves the
  // quarantine packet to .held, moves the rewrite into its place and deletes the held one. While
  // q/a.pkt is still the old packet, the rewrite is dropped. Once it has moved aside, a rewrite
  // found under .release finishes the job. With neither a rewrite nor q/a.pkt, the held packet
  // goes back whole, so message one may then be in both places but is not lost. A held packet
  // beside a file that is not its rewrite is left for the sysop.
  const std::vector<RecoverCase> cases = {
      {"before anything went into place",
       {{q, quarantined}, {made, rest.substr(0, 60)}, {in_made, released.substr(0, 70)}},
       {},
       dirs,
       0,
       in + ": deleted the unfinished " + in_made + "\n" + q +
           ": kept as it is, deleted the unfinished " + made + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, quarantined}}},
      {"after the released packet went in",
       {{q, quarantined}, {made, rest}, {in_made, released}},
       {{in_made, in}},
       dirs,
       0,
       in_kept + q + ": kept as it is, deleted the unfinished " + made + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, quarantined}, {in, released}}},
      {"the released packet taken by the tosser meanwhile",
       {{q, quarantined}, {made, rest}, {in_made, released}},
       {},
       dirs,
       0,
       in + ": deleted the unfinished " + in_made + "\n" + q +
           ": kept as it is, deleted the unfinished " + made + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, quarantined}}},
      {"between the two moves",
       {{held, quarantined}, {made, rest}, {in_made, released}},
       {{in_made, in}},
       dirs,
       0,
       in_kept + q + ": finished the release from " + made + ", deleted " + held + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, rest}, {in, released}}},
      {"all released, after the move aside",
       {{held, quarantined}, {in, released}},
       {},
       dirs,
       0,
       q + ": put back the quarantine packet as it was from " + held + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, quarantined}, {in, released}}},
      {"after the rewrite's link",
       {{held, quarantined}, {q, rest}, {in, released}},
       {{q, made}},
       dirs,
       0,
       finished,
       "",
       {{"in/", ""}, {"q/", ""}, {q, rest}, {in, released}}},
      {"after the rewrite's move, without links",
       {{held, quarantined}, {q, rest}},
       {},
       dirs,
       0,
       finished,
       "",
       {{"in/", ""}, {"q/", ""}, {q, rest}}},
      {"at the end, the rewrite's second name left",
       {{q, rest}},
       {{q, made}},
       dirs,
       0,
       q + ": kept it, deleted its second name " + made + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, rest}}},
      {"in a move made of a link and an unlink",
       {{q, quarantined}, {made, rest}},
       {{q, held}},
       dirs,
       0,
       q + ": kept as it was, deleted its second name " + held + "\n" + q +
           ": kept as it is, deleted the unfinished " + made + "\n",
       "",
       {{"in/", ""}, {"q/", ""}, {q, quarantined}}},
      {"the held packet beside another file",
       {{held, quarantined}, {q, other}},
       {},
       dirs,
       1,
       "",
       held + ": the quarantine packet as it was before a release, beside " + q +
           ", which is not its rewrite: keep under " + q +
           " the one that belongs there (chaffer-check shows their messages) and delete the "
           "other\n",
       {{"in/", ""}, {"q/", ""}, {held, quarantined}, {q, other}}},
      {"names near a release's",
       {{"q/a.release", "1"},
        {"q/a.pkt.Release", "2"},
        {"q/a.pkt.heldx", "3"},
        {"q/b.pkt.held/", ""},
        {"in/x.PKT.release", "4"}},
       {},
       dirs,
       0,
       "",
       "",
       {{"in/", ""},
        {"q/", ""},
        {"q/a.release", "1"},
        {"q/a.pkt.Release", "2"},
        {"q/a.pkt.heldx", "3"},
        {"q/b.pkt.held/", ""},
        {"in/x.PKT.release", "4"}}},
  };
  for (RecoverCase c : cases) {
    // Both directories are given as arguments, and one that is missing would be reported and give
    // status 1. The case after the rewrite's move, for one, has no file in the inbound, so nothing
    // else would create it.
    c.before.insert({{"in/", ""}, {"q/", ""}});
    check_case(c);
  }
}

// Names alone are no evidence where others may write the directory: files
// that claim another's leftover original, by a faked header, a size no run
// of it writes, a name of the original itself, two claims, or an owner who is
// neither the original's nor root, leave everything as it is for the sysop.
TEST(Recover, ActsOnlyOnUnambiguousEvidence) {
  if (is_windows_program(kRecover)) GTEST_SKIP() << "Windows tells no owner";
  // Changing a file's owner to another user takes root. It also means that files the test does not
  // hand over belong to user 0, the number the expected messages name.
  if (geteuid() != 0) GTEST_SKIP() << "making another user's files takes root";
  const TestMessage kept{}, spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string original = build_packet({kept, spam, kept});
  const std::string rewrite = build_packet({kept, kept});
  const std::string partial = rewrite.substr(0, 70);
  const std::string killed = build_packet({spam});
  // The original's first 58 bytes, its header, and two closing zeros: a packet without messages
  // that begins as the original does and is smaller. Neither header nor size gives it away, so the
  // case that uses it depends on the owner alone.
  const std::string faked = original.substr(0, 58) + std::string(2, '\0');
  const std::string out = "in/x.pkt.TAA.AAA.chaffer";
  const std::string qp = "q/20261224T010203Z-x.pkt.TAA.AAA.quarantine";
  const std::vector<std::string> both = {".", "in"}, all = {".", "in", "q"};
  // Returns the setup step for a case. The names are copied into it because it runs long after
  // this call has returned. lchown changes the name given even if that is a symbolic link, not the
  // link's target.
  auto nobody = [](std::vector<std::string> names) {
    return [names](const fs::path& dir) {
      for (const std::string& name : names)
        ASSERT_EQ(lchown((dir / name).c_str(), kNobody, kNobody), 0) << name;
    };
  };
  // Builds the refusal for a file of user 65534 beside one of root's. The packet it is reported
  // under comes from the path: in/evil... gives in/evil.pkt, anything else in/x.pkt, which also
  // covers the quarantine packet in q.
  auto owned = [](const std::string& path, const std::string& whose) {
    return "in/" + std::string(path.starts_with("in/evil") ? "evil.pkt" : "x.pkt") + ": " + path +
           " belongs to user 65534 and " + whose +
           " to user 0: another user may have made it, so the sysop must settle them (see "
           "chaffer's log for this packet's run)\n";
  };
  const std::string lost_header =
      "in/x.pkt: TAA.AAA does not begin as its new packet does and may be another packet's "
      "original: give only the directory chaffer ran in and the packet's own\n";

  // A case with a step to run between building the state and starting the program. An empty {}
  // means there is none.
  struct Case {
    RecoverCase c;
    Prepare setup;
  };
  // A new or quarantine packet counts if it belongs to root or to the original's owner: root's
  // over user 65534's original is acted on, the reverse is refused. Sizes must add up too. With an
  // original of N bytes, a partial new packet of 70 has 12 past its header, and a quarantine
  // packet of N brings the sum to N + 12, more than the original could have given. An original
  // that lacks just its two closing zeros is still accepted. Two new packets that name one
  // original stop both, even if one looks committed.
  const std::vector<Case> cases = {
      {{"a second name of a file of another user's beside the packet, of the original's header",
        {{"TAA.AAA", original}, {"in/x.pkt", faked}},
        {{"in/x.pkt", out}},
        both,
        1,
        "",
        owned(out, "its original TAA.AAA"),
        {{"in/", ""}, {"TAA.AAA", original}, {"in/x.pkt", faked}, {out, faked}}},
       nobody({"in/x.pkt"})},
      {{"an empty new packet of another user's, with no packet",
        {{"TAA.AAA", original}, {"in/evil.pkt.TAA.AAA.chaffer", ""}},
        {},
        both,
        1,
        "",
        owned("in/evil.pkt.TAA.AAA.chaffer", "its original TAA.AAA"),
        {{"in/", ""}, {"TAA.AAA", original}, {"in/evil.pkt.TAA.AAA.chaffer", ""}}},
       nobody({"in/evil.pkt.TAA.AAA.chaffer"})},
      {{"the run's quarantine packet another user's",
        {{"TAA.AAA", original}, {out, partial}, {qp, killed}},
        {},
        all,
        1,
        "",
        owned(qp, "its original TAA.AAA"),
        {{"in/", ""}, {"q/", ""}, {"TAA.AAA", original}, {out, partial}, {qp, killed}}},
       nobody({qp})},
      {{"the original back, the new packet another user's beside the quarantine packet",
        {{"in/x.pkt", original}, {out, partial}, {qp, killed}},
        {},
        all,
        1,
        "",
        owned(out, "in/x.pkt"),
        {{"in/", ""}, {"q/", ""}, {"in/x.pkt", original}, {out, partial}, {qp, killed}}},
       nobody({out})},
      {{"root's new packet over another user's original",
        {{"TAA.AAA", original}, {out, partial}},
        {},
        both,
        0,
        "in/x.pkt: put back the original from TAA.AAA\n",
        "",
        {{"in/", ""}, {"in/x.pkt", original}}},
       nobody({"TAA.AAA"})},
      {{"the original's owner's own new packet",
        {{"TAA.AAA", original}, {"in/x.pkt", rewrite}},
        {{"in/x.pkt", out}},
        both,
        0,
        "in/x.pkt: kept the new packet, deleted the original TAA.AAA\n",
        "",
        {{"in/", ""}, {"in/x.pkt", rewrite}}},
       nobody({"TAA.AAA", "in/x.pkt"})},
      {{"a second name beside the packet that begins as the original but is larger",
        {{"TAA.AAA", original}, {"in/x.pkt", original + rewrite}},
        {{"in/x.pkt", out}},
        both,
        1,
        "",
        "in/x.pkt: TAA.AAA has " + std::to_string(original.size()) +
            " bytes, too few for what its run wrote (" + out +
            "), and may be another packet's original: give only the directory chaffer ran in "
            "and the packet's own\n",
        {{"in/", ""},
         {"TAA.AAA", original},
         {"in/x.pkt", original + rewrite},
         {out, original + rewrite}}},
       {}},
      {{"a quarantine packet too large for the original",
        {{"TAA.AAA", original}, {out, partial}, {qp, original}},
        {},
        all,
        1,
        "",
        "in/x.pkt: TAA.AAA has " + std::to_string(original.size()) +
            " bytes, too few for what its run wrote (" + out + " and " + qp +
            "), and may be another packet's original: give only the directory chaffer ran in "
            "and the packet's own\n",
        {{"in/", ""}, {"q/", ""}, {"TAA.AAA", original}, {out, partial}, {qp, original}}},
       {}},
      {{"a quarantine packet of another header",
        {{"TAA.AAA", original}, {"in/x.pkt", rewrite}, {qp, build_packet({spam}, {2001})}},
        {{"in/x.pkt", out}},
        all,
        1,
        "",
        "in/x.pkt: TAA.AAA does not begin as its quarantine packet " + qp +
            " does and may be another packet's original: give only the directory chaffer ran in "
            "and the packet's own\n",
        {{"in/", ""},
         {"q/", ""},
         {"TAA.AAA", original},
         {"in/x.pkt", rewrite},
         {out, rewrite},
         {qp, build_packet({spam}, {2001})}}},
       {}},
      {{"a new packet that is the original under a second name",
        {{"TAA.AAA", original}},
        {{"TAA.AAA", "in/evil.pkt.TAA.AAA.chaffer"}},
        both,
        1,
        "",
        "in/evil.pkt: in/evil.pkt.TAA.AAA.chaffer is a second name of its original TAA.AAA, "
        "which no run of chaffer makes: settle the two by hand (chaffer-check shows their "
        "messages)\n",
        {{"in/", ""}, {"TAA.AAA", original}, {"in/evil.pkt.TAA.AAA.chaffer", original}}},
       {}},
      {{"two new packets that name one original, in two directories",
        {{"TAA.AAA", original}, {out, partial}, {"z.pkt.TAA.AAA.chaffer", ""}, {qp, killed}},
        {},
        all,
        1,
        "",
        "z.pkt.TAA.AAA.chaffer, " + out +
            ": more than one new packet names the original TAA.AAA, so none is acted on: move "
            "aside those not of its run (see chaffer's log) and run chaffer-recover again\n",
        {{"in/", ""},
         {"q/", ""},
         {"TAA.AAA", original},
         {out, partial},
         {"z.pkt.TAA.AAA.chaffer", ""},
         {qp, killed}}},
       {}},
      {{"two new packets of one packet path, one committed",
        {{"TAA.AAA", original}, {"in/x.pkt", rewrite}},
        {{"in/x.pkt", out}, {"in/x.pkt", "in/y.pkt.TAA.AAA.chaffer"}},
        both,
        1,
        "",
        out + ", in/y.pkt.TAA.AAA.chaffer: more than one new packet names the original "
              "TAA.AAA, so none is acted on: move aside those not of its run (see chaffer's "
              "log) and run chaffer-recover again\n",
        {{"in/", ""},
         {"TAA.AAA", original},
         {"in/x.pkt", rewrite},
         {out, rewrite},
         {"in/y.pkt.TAA.AAA.chaffer", rewrite}}},
       {}},
      {{"an original without its closing zeros, committed with its quarantine packet",
        {{"TAA.AAA", original.substr(0, original.size() - 2)}, {"in/x.pkt", rewrite}, {qp, killed}},
        {{"in/x.pkt", out}},
        all,
        0,
        "in/x.pkt: kept the quarantine packet " + qp +
            " as q/20261224T010203Z-x.pkt\n"
            "in/x.pkt: kept the new packet, deleted the original TAA.AAA\n",
        "",
        {{"in/", ""}, {"q/", ""}, {"in/x.pkt", rewrite}, {"q/20261224T010203Z-x.pkt", killed}}},
       {}},
      {{"the header faked, of root",
        {{"TAA.AAA", build_packet({spam}, {2001})}, {"in/x.pkt", rewrite}},
        {{"in/x.pkt", out}},
        both,
        1,
        "",
        lost_header,
        {{"in/", ""},
         {"TAA.AAA", build_packet({spam}, {2001})},
         {"in/x.pkt", rewrite},
         {out, rewrite}}},
       {}},
  };
  for (Case c : cases) {
    // Here the expected states name "q/" just where q is an argument, so it may be created just
    // for those cases. An extra empty directory would show up in files_in and fail the comparison.
    if (std::find(c.c.args.begin(), c.c.args.end(), "q") != c.c.args.end())
      c.c.before.insert({"q/", ""});
    c.c.before.insert({"in/", ""});
    // For a case without a setup this passes an empty function, which check_case skips.
    check_case(c.c, c.setup);
  }
}

// A FIFO or a symbolic link under any name recover looks at is no file of
// chaffer's: it neither waits on it nor reads through it, and leaves it.
TEST(Recover, NeverWaitsOnNorFollowsOddFiles) {
  // The cases need FIFOs and symbolic links made with the host's own calls, and a program that
  // understands them.
  if (is_windows_program(kRecover)) GTEST_SKIP() << "no FIFOs under Wine";
  const TestMessage kept{}, spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string original = build_packet({kept, spam, kept});
  const std::string rewrite = build_packet({kept, kept});
  const std::string partial = rewrite.substr(0, 70);
  const std::string out = "in/x.pkt.TAA.AAA.chaffer";
  const std::vector<std::string> both = {".", "in"};
  // Makes a FIFO under the name as the last step before the run. Nobody ever opens its other end,
  // so a program that opened it for reading in the usual way would wait until timeout ended it.
  auto fifo = [](std::string name) {
    return [name](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0); };
  };
  // The target is stored as text and resolved from the link's own directory: from in/x.pkt,
  // "../TAA.AAA" leads to the original, and from in/ "x.pkt" leads to the packet beside it.
  auto symlink = [](std::string target, std::string name) {
    return [target, name](const fs::path& dir) { fs::create_symlink(target, dir / name); };
  };
  const std::string unnamed =
      "TAA.AAA: an original that no new packet names: if its packet (see chaffer's log) is "
      "missing, move it back there; if the packet there is its rewrite, delete it\n";
  const std::string neither =
      "in/x.pkt: holds neither its original TAA.AAA nor its new packet " + out +
      ": keep under in/x.pkt the one of the three that belongs there (chaffer-check shows their "
      "messages), and delete the other two\n";
  const std::string not_its_rewrite =
      "q/a.pkt.held: the quarantine packet as it was before a release, beside q/a.pkt, which is "
      "not its rewrite: keep under q/a.pkt the one that belongs there (chaffer-check shows their "
      "messages) and delete the other\n";

  struct Case {
    RecoverCase c;
    Prepare setup;
  };
  // Under the packet path an odd file counts as something in the way: it is not overwritten, and
  // the original stays aside. Under the name of an original or of a new packet it counts as
  // absent, so the same partial new packet gives "in no directory given", and the same original
  // gives "that no new packet names". A link is treated as the FIFO is, even where it leads to
  // exactly the file that would belong there.
  const std::vector<Case> cases = {
      {{"a FIFO under the packet path, the original gone",
        {{out, partial}},
        {},
        both,
        1,
        "",
        "in/x.pkt: is no plain file, so not the packet of its new packet " + out +
            ": settle the two by hand (" + out + " is left as it is)\n",
        {{"in/", ""}, {out, partial}, {"in/x.pkt", "<fifo>"}}},
       fifo("in/x.pkt")},
      {{"a FIFO under the packet path beside the original",
        {{"TAA.AAA", original}, {out, partial}},
        {},
        both,
        1,
        "",
        neither,
        {{"in/", ""}, {"TAA.AAA", original}, {out, partial}, {"in/x.pkt", "<fifo>"}}},
       fifo("in/x.pkt")},
      {{"a link to the original under the packet path",
        {{"TAA.AAA", original}, {out, partial}},
        {},
        both,
        1,
        "",
        neither,
        {{"in/", ""}, {"TAA.AAA", original}, {out, partial}, {"in/x.pkt", "-> ../TAA.AAA"}}},
       symlink("../TAA.AAA", "in/x.pkt")},
      {{"a FIFO under the original's name",
        {{out, partial}},
        {},
        both,
        1,
        "",
        "in/x.pkt: its original TAA.AAA is in no directory given: add the directory chaffer ran "
        "in (" +
            out + " is left as it is)\n",
        {{"in/", ""}, {out, partial}, {"TAA.AAA", "<fifo>"}}},
       fifo("TAA.AAA")},
      {{"a FIFO under the new packet's name",
        {{"TAA.AAA", original}},
        {},
        both,
        1,
        "",
        unnamed,
        {{"in/", ""}, {"TAA.AAA", original}, {out, "<fifo>"}}},
       fifo(out)},
      {{"a link to the packet under the new packet's name",
        {{"TAA.AAA", original}, {"in/x.pkt", rewrite}},
        {},
        both,
        1,
        "",
        unnamed,
        {{"in/", ""}, {"TAA.AAA", original}, {"in/x.pkt", rewrite}, {out, "-> x.pkt"}}},
       symlink("x.pkt", out)},
      {{"a FIFO under a quarantine packet's name beside its held one",
        {{"q/a.pkt.held", original}},
        {},
        {"q"},
        1,
        "",
        not_its_rewrite,
        {{"q/", ""}, {"q/a.pkt.held", original}, {"q/a.pkt", "<fifo>"}}},
       fifo("q/a.pkt")},
      {{"a link to the held packet under the quarantine packet's name",
        {{"q/a.pkt.held", original}},
        {},
        {"q"},
        1,
        "",
        not_its_rewrite,
        {{"q/", ""}, {"q/a.pkt.held", original}, {"q/a.pkt", "-> a.pkt.held"}}},
       symlink("a.pkt.held", "q/a.pkt")},
  };
  for (Case c : cases) {
    c.c.before.insert({{"in/", ""}, {"q/", ""}});
    // Each case lists the directories it uses, but the line above makes both, so both are added to
    // the expected state as well. Adding to one side alone would fail those cases that name a
    // single directory.
    c.c.after.insert({{"in/", ""}, {"q/", ""}});
    check_case(c.c, c.setup);
  }
}

// A release ticket stays while a directory given holds its packet byte for
// byte, and goes once none does; given only its own directory, recover
// cannot know the inbound and leaves it.
TEST(Recover, ReleaseTicketsLastAsLongAsTheirPackets) {
  const TestMessage one{"All", "Spammer", "One", "AREA:SPAM\rone\r", 2};
  const std::string released = build_packet({one});
  // Differs from the released packet in a single bit near its end, with the size unchanged. A
  // comparison by name and size, or of the beginning alone, would take the two for the same.
  std::string changed = released;
  changed[changed.size() - 4] ^= 1;
  // The ticket's name is the packet's with .released added, and its content is the packet itself,
  // so both can be checked against a file in the inbound.
  const std::string ticket = "q/6765c3a1.pkt.released", in = "in/6765c3a1.pkt";
  const std::string pruned = ticket + ": deleted the release ticket, its packet is gone\n";
  const std::vector<std::string> dirs = {"in", "q"};
  // None of these is a plain file whose name is something, then .pkt.released in that exact case:
  // a letter differs, an ending is longer, .pkt or the part before it is missing, or it is a
  // directory. All must survive.
  const Files near = {{"q/a.PKT.released", "1"},  {"q/a.pkt.Released", "2"},
                      {"q/a.pkt.releasedx", "3"}, {"q/b.pkt.released/", ""},
                      {"q/a.released", "4"},      {"q/.pkt.released", "5"}};

  struct Case {
    RecoverCase c;
    Prepare setup;
  };
  // A ticket goes when the directories given include one besides its own, can all be read, and
  // none holds the same bytes under the packet's name. "q" and "./q" are one directory and prove
  // nothing about the inbound, and a directory that is not there might have held the packet, so
  // both leave the ticket. A symbolic link in the inbound does not count as the packet: the ticket
  // is deleted and the link stays behind, now leading nowhere.
  const std::vector<Case> cases = {
      {{"its packet in the inbound",
        {{ticket, released}, {in, released}},
        {},
        dirs,
        0,
        "",
        "",
        {{ticket, released}, {in, released}}},
       {}},
      {{"its packet taken", {{ticket, released}}, {}, dirs, 0, pruned, "", {}}, {}},
      {{"another packet of its name",
        {{ticket, released}, {in, changed}},
        {},
        dirs,
        0,
        pruned,
        "",
        {{in, changed}}},
       {}},
      {{"another packet of its name and size in another directory given",
        {{ticket, released}, {"6765c3a1.pkt", released.substr(0, 60) + "x"}},
        {},
        {"in", "q", "."},
        0,
        pruned,
        "",
        {{"6765c3a1.pkt", released.substr(0, 60) + "x"}}},
       {}},
      {{"its packet in the third directory given",
        {{ticket, released}, {"6765c3a1.pkt", released}},
        {},
        {"in", "q", "."},
        0,
        "",
        "",
        {{ticket, released}, {"6765c3a1.pkt", released}}},
       {}},
      {{"only its own directory given",
        {{ticket, released}},
        {},
        {"q"},
        0,
        "",
        "",
        {{ticket, released}}},
       {}},
      {{"one directory given twice",
        {{ticket, released}},
        {},
        {"q", "./q"},
        0,
        "",
        "",
        {{ticket, released}}},
       {}},
      {{"a directory given that is not there",
        {{ticket, released}},
        {},
        {"gone", "q"},
        1,
        "",
        "gone: No such file or directory\n",
        {{ticket, released}}},
       {}},
      {{"a link to it in the inbound",
        {{ticket, released}},
        {},
        dirs,
        0,
        pruned,
        "",
        {{in, "-> ../" + ticket}}},
       [&](const fs::path& dir) { fs::create_symlink("../" + ticket, dir / in); }},
      {{"names near a ticket's", near, {}, dirs, 0, "", "", near}, {}},
  };
  for (Case c : cases) {
    // The setup steps of this table make symbolic links, so on Windows those cases are left out
    // and the rest still run.
    if (is_windows_program(kRecover) && c.setup) continue;
    c.c.before.insert({{"in/", ""}, {"q/", ""}});
    // The tables leave the two directories out, so they are added to both sides. The case whose
    // packet was taken expects no files at all, which becomes just the two empty directories.
    c.c.after.insert({{"in/", ""}, {"q/", ""}});
    check_case(c.c, c.setup);
  }
}

// A second crash while it works must not cost what it is putting right:
// whatever a case deletes goes only after the packet's directory, with the
// packet path as it now stands, is on the disk.
TEST(Recover, PacketPathOnTheDiskBeforeAnyFileGoes) {
  if (is_windows_program(kRecover) || is_emulated_program(kRecover))
    GTEST_SKIP() << "strace cannot see into a program that runs under Wine or an emulator";
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  // Its content plays no part here. The same bytes serve as original and as new packet, because
  // the order of the system calls is what is checked.
  const std::string packet = build_packet({{}});
  // Three ways in which chaffer-recover deletes something: after putting the original back, after
  // a commit, and after an undo. Each must end with in/x.pkt as the one packet left.
  struct Case {
    std::string name;
    Files before;
    std::vector<std::pair<std::string, std::string>> links;
    // A regular expression for the start of the line that strace writes, with the dots escaped.
    // Empty means that the packet path already stands as it should and nothing is moved.
    std::string moved;  ///< the call that puts the original back, if any
  } cases[] = {
      {"put back",
       {{"TAA.AAA", packet}, {"in/x.pkt.TAA.AAA.chaffer", ""}},
       {},
       R"(^renameat2\(AT_FDCWD, "TAA\.AAA", AT_FDCWD, "in/x\.pkt")"},
      {"committed",
       {{"TAA.AAA", packet}, {"in/x.pkt", packet}},
       {{"in/x.pkt", "in/x.pkt.TAA.AAA.chaffer"}},
       ""},
      {"abandoned", {{"in/x.pkt", packet}, {"in/x.pkt.TAA.AAA.chaffer", ""}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path / "in");
    for (const auto& [name, bytes] : c.before) write_file(dir.path / name, bytes);
    for (const auto& [file, second] : c.links)
      fs::create_hard_link(dir.path / file, dir.path / second);
    // The trace lies in the directory that is being recovered. Its name is none of chaffer's, so
    // it is left alone, and it appears in the list of files checked below.
    fs::path trace = dir.path / "trace";
    // -o keeps the trace out of the program's own error output and -qq drops strace's remarks. The
    // filter takes in the different forms of deleting and renaming, so the checks do not depend on
    // which one the library calls. Leak detection is turned off because LeakSanitizer cannot work
    // in a process that is already being traced and would make a sanitizer build fail.
    RunResult r = run_binary(
        kStrace,
        {"-qq", "-o", trace.string(), "-e",
         "trace=openat,fsync,unlink,unlinkat,rename,renameat,renameat2", kRecover, ".", "in"},
        dir.path, {"ASAN_OPTIONS=detect_leaks=0"});
    // Both are ASSERTs: if the recovery failed or left other files, the order of its calls would
    // say nothing.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(list_files(dir.path), (std::set<std::string>{"in/", "in/x.pkt", "trace"}));

    // One line for each traced call, in the order made, so comparing two positions in this vector
    // tells which call came first.
    std::vector<std::string> calls;
    std::ifstream f(trace);
    for (std::string line; std::getline(f, line);) calls.push_back(line);
    // Gives the position of the first line at or after from that matches, or calls.size() if there
    // is none. Callers have to compare with calls.size() before using the result as an index.
    auto find = [&](const std::string& pattern, std::size_t from) {
      std::regex re(pattern);
      for (std::size_t i = from; i < calls.size(); ++i)
        if (std::regex_search(calls[i], re)) return i;
      return calls.size();
    };
    // Stays 0 where nothing is moved, so the search below covers the whole trace.
    std::size_t start = 0;
    if (!c.moved.empty()) {
      // The line has to end in "= 0": a rename that the file system refused also appears in the
      // trace, but with -1 and an error, and did not move anything.
      start = find(c.moved + R"(.*= 0$)", 0);
      ASSERT_LT(start, calls.size()) << "the original goes back under the packet path";
    }
    // Searching from the move on passes over an earlier opening of the same directory, such as the
    // one to list it. A sync through that, made before the rename, would not cover the new name.
    std::size_t open_dir = find(R"(^openat\(AT_FDCWD, "in", .*O_DIRECTORY.*= (\d+)$)", start);
    ASSERT_LT(open_dir, calls.size()) << "then the packet's directory is opened";
    std::smatch fd;
    // find gives just the position, so the line is matched once more to get the descriptor at its
    // end.
    std::regex_search(calls[open_dir], fd, std::regex(R"(= (\d+)$)"));
    // Ties the sync to the directory: if the open ended in "= 4", this looks for fsync(4) with
    // result 0. An fsync of some other descriptor does not count. The " +" is there because strace
    // pads short calls with spaces before the equals sign.
    std::size_t sync_dir = find("^fsync\\(" + fd[1].str() + "\\) += 0$", open_dir);
    ASSERT_LT(sync_dir, calls.size()) << "and synced";
    // Searched from the very start and not from the sync, so that a deletion made too early is the
    // one found. The pattern matches unlink and unlinkat alike.
    std::size_t first_unlink = find("^unlink", 0);
    // Each of the three cases has something to delete. Without this check a trace with no deletion
    // would give calls.size(), which is greater than sync_dir, and the comparison below would pass
    // with nothing proved.
    ASSERT_LT(first_unlink, calls.size());
    EXPECT_GT(first_unlink, sync_dir) << "nothing is deleted before";
  }
}

}  // namespace
