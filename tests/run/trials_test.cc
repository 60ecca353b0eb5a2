// The real binary under what a node's inbound puts it through: runs that
// overlap on one packet or crowd one working directory, a mailer still
// writing, a file size limit, a working directory it cannot search, root
// running over a user's packet, and an interruption while the report cannot
// get out. Whatever happens, the packet path ends with the original or its
// complete rewrite, and nothing else is left.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "support/big_file.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// Native only: the children here get limits, ids and pipes that Wine would
// not pass on.
const std::string kBinary = CHAFFER_BINARY;
const std::string kRules = "f */Spammer\n";
constexpr unsigned kNobody = 65534;

// A packet and what a run over it must print and leave. Pieces in order: 'k'
// a small message the rules kill, 'p' a kept message of part bytes.
struct Packet {
  std::string original, rewrite;
  std::vector<std::string> killed_subjects;
  int messages = 0;

  // The report of a run over the original: the first shown kill lines (all
  // when negative), and the summary when the run got that far.
  std::string report(const std::string& path, int shown = -1, bool with_summary = true) const {
    std::string out = processing("03.04.1996 09:05:00", path);
    const int kills = static_cast<int>(killed_subjects.size());
    for (int i = 0; i < (shown < 0 ? kills : shown); ++i)
      out += killed("SPAM", "Spammer", "All", killed_subjects[static_cast<std::size_t>(i)], 1);
    return with_summary ? out + summary(kills, messages) : out;
  }
  // The same over the rewrite, where nothing is left to kill.
  std::string report_of_rewrite(const std::string& path) const {
    return processing("03.04.1996 09:05:00", path) +
           summary(0, messages - static_cast<int>(killed_subjects.size()));
  }
};

Packet make_packet(const std::string& pieces, std::size_t part, const std::string& tag = "") {
  Packet p;
  std::vector<TestMessage> all, kept;
  for (char piece : pieces) {
    std::string subject = tag + std::to_string(p.messages++);
    if (piece == 'k') {
      all.push_back({"All", "Spammer", subject, "AREA:SPAM\rBuy now.\r", 2});
      p.killed_subjects.push_back(subject);
    } else {
      all.push_back({"All", "John Doe", subject, echo_body("BIG" + tag, part), 2});
      kept.push_back(all.back());
    }
  }
  p.original = build_packet(all);
  p.rewrite = build_packet(kept);
  return p;
}

// The report with its time stamps and its count of seconds masked: a run
// among many may take a second.
std::string masked(const std::string& out) {
  static const std::regex seconds(" in [0-9]+s$");
  return std::regex_replace(mask_time_stamps(out), seconds, " in 0s");
}

std::optional<std::string> try_read(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Children wait at it until it opens, so that runs start together.
struct Gate {
  int fds[2];
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  Gate() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Gate() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void open() {
    close(fds[1]);
    fds[1] = -1;
  }
};

// A pipe already full when the child gets its write end, and that the test
// reads only when it says so: the child's first write to it blocks.
struct FullPipe {
  int fds[2];
  std::size_t filled = 0;
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  FullPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    for (ssize_t n; (n = write(fds[1], block, sizeof block)) > 0;)
      filled += static_cast<std::size_t>(n);
    // The flag is the open file's, which the child shares.
    fcntl(fds[1], F_SETFL, flags);
  }
  ~FullPipe() {
    close(fds[0]);
    close_write_end();
  }
  void close_write_end() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // Everything written after the filling, up to the end of the pipe.
  std::string drain() {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all.substr(std::min(filled, all.size()));
  }
};

// A run that the test starts itself: in cwd, standard output to stdout_fd or
// to a file, behind a gate, with in_child run in the child just before the
// program (limits, ids); the program is chaffer unless binary names a copy.
struct Launch {
  std::vector<std::string> args;
  fs::path cwd;
  int stdout_fd = -1;
  Gate* gate = nullptr;
  std::function<bool()> in_child;
  std::string binary = kBinary;
};

class Runs {
 public:
  Runs() = default;
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;
  // A test that stopped early leaves no run of its own behind.
  ~Runs() {
    for (Child& c : children_) {
      if (c.finished) continue;
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, 0);
    }
  }

  std::size_t start(const Launch& l) {
    fs::path out = streams_.path / ("out" + std::to_string(count_));
    fs::path err = streams_.path / ("err" + std::to_string(count_));
    ++count_;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      int out_fd =
          l.stdout_fd >= 0 ? l.stdout_fd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      if (out_fd < 0 || err_fd < 0 || null < 0 || chdir(l.cwd.c_str()) != 0) _exit(126);
      dup2(null, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      if (l.in_child && !l.in_child()) _exit(126);
      if (l.gate) {
        // Its own copy of the held end would keep the gate shut for good.
        close(l.gate->fds[1]);
        char c;
        while (read(l.gate->fds[0], &c, 1) != 0 && errno == EINTR) {
        }
      }
      std::vector<char*> argv{const_cast<char*>(l.binary.c_str())};
      for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(l.binary.c_str(), argv.data());
      _exit(127);
    }
    children_.push_back({pid, out, err, false});
    return children_.size() - 1;
  }

  pid_t pid(std::size_t run) const { return children_[run].pid; }

  // The run's exit status (or 128 + signal) and both streams.
  RunResult finish(std::size_t run) {
    Child& c = children_[run];
    RunResult r{wait_binary(c.pid), "", ""};
    c.finished = true;
    r.out = try_read(c.out).value_or("");
    r.err = try_read(c.err).value_or("");
    return r;
  }

  // Waits until the run sits in a write to its standard output; on the way
  // looks at the disk with each_look. False when the run ended first.
  bool wait_until_blocked_on_stdout(std::size_t run, const std::function<void()>& each_look = {}) {
    const std::string writing = std::to_string(SYS_write) + " 0x1 ";
    const std::string proc = "/proc/" + std::to_string(pid(run)) + "/syscall";
    for (;;) {
      if (each_look) each_look();
      std::string line = try_read(proc).value_or("");
      if (line.rfind(writing, 0) == 0) return true;
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid(run)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct Child {
    int pid;
    fs::path out, err;
    bool finished;
  };
  TempDir streams_;
  std::vector<Child> children_;
  int count_ = 0;
};

bool can_see_syscalls() { return fs::exists("/proc/self/syscall"); }

TEST(Trials, OverlappingRunsOnOnePacket) {
  const Packet packet = make_packet("kpkpkpkpkpkk", 500000);
  struct Run {
    std::string cwd, path;  // cwd relative to the top, path as the run is given it
  };
  struct Case {
    std::string name;
    std::vector<Run> runs;
  } cases[] = {
      {"two runs from the inbound", {{"in", "x.pkt"}, {"in", "x.pkt"}}},
      // One new packet's name from two paths, and temporary files in two
      // directories.
      {"three runs by three paths from two directories",
       {{"in", "x.pkt"}, {".", "in/x.pkt"}, {"in", "./x.pkt"}}},
  };
  constexpr int kTrials = 18;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int overlaps = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      TempDir dir;
      fs::create_directory(dir.path / "in");
      write_file(dir.path / "in/x.pkt", packet.original);
      write_file(dir.path / "r.cfg", kRules);
      Runs runs;
      Gate gate;
      for (const Run& run : c.runs)
        runs.start({{run.path, (dir.path / "r.cfg").string()}, dir.path / run.cwd, -1, &gate, {}});
      gate.open();
      int succeeded = 0;
      for (std::size_t i = 0; i < c.runs.size(); ++i) {
        RunResult r = runs.finish(i);
        const std::string& path = c.runs[i].path;
        if (r.status == 0) {
          ++succeeded;
          // A run that came after another's commit finds the rewrite.
          std::string out = masked(r.out);
          EXPECT_TRUE(out == packet.report(path) || out == packet.report_of_rewrite(path)) << out;
          EXPECT_EQ(r.err, "");
        } else {
          ++overlaps;
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, path + ": No such file or directory\n");
        }
      }
      EXPECT_GE(succeeded, 1);
      EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in/", "in/x.pkt", "r.cfg"}));
      EXPECT_TRUE(try_read(dir.path / "in/x.pkt") == packet.rewrite);
    }
    // How often the runs met is up to the scheduler; it is told, not tested.
    std::cout << c.name << ": " << overlaps << " runs of " << kTrials * c.runs.size()
              << " found the packet taken\n";
  }
}

TEST(Trials, SixteenRunsInOneWorkingDirectory) {
  constexpr std::size_t kRuns = 16;
  constexpr int kRounds = 5;
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < kRuns; ++i)
    packets.push_back(
        make_packet(i % 2 ? "kppk" : "pkpkp", 100000 + 1000 * i, "P" + std::to_string(i) + "-"));
  auto name = [](std::size_t i) { return "p" + std::to_string(100 + i).substr(1) + ".pkt"; };
  struct Case {
    std::string name, subdir;  // where the packets are, below the working directory
  } cases[] = {
      {"packets in the working directory", ""},
      {"packets in a directory below it", "in/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      TempDir dir;
      std::set<std::string> files = {"r.cfg"};
      if (!c.subdir.empty()) {
        fs::create_directory(dir.path / c.subdir);
        files.insert(c.subdir);
      }
      for (std::size_t i = 0; i < kRuns; ++i) {
        write_file(dir.path / (c.subdir + name(i)), packets[i].original);
        files.insert(c.subdir + name(i));
      }
      write_file(dir.path / "r.cfg", kRules);
      Runs runs;
      Gate gate;
      for (std::size_t i = 0; i < kRuns; ++i)
        runs.start({{c.subdir + name(i), "r.cfg"}, dir.path, -1, &gate, {}});
      gate.open();
      for (std::size_t i = 0; i < kRuns; ++i) {
        RunResult r = runs.finish(i);
        EXPECT_EQ(r.status, 0) << name(i) << ": " << r.err;
        EXPECT_EQ(masked(r.out), packets[i].report(c.subdir + name(i)));
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(list_files(dir.path), files);
      for (std::size_t i = 0; i < kRuns; ++i)
        EXPECT_TRUE(try_read(dir.path / (c.subdir + name(i))) == packets[i].rewrite) << name(i);
    }
  }
}

// A mailer still writing the packet, or cutting it short, while the run is
// held on its report among the first messages of 50 MB: the run fails, the
// original goes back, and what the mailer did to it stands.
TEST(Trials, PacketThatChangesWhileItIsRead) {
  if (!can_see_syscalls()) GTEST_SKIP() << "no /proc/PID/syscall to see a run wait on its output";
  // Enough kill lines first to fill the report's buffer.
  const Packet packet = make_packet(std::string(80, 'k') + std::string(25, 'p'), 2000000);
  const fs::path base = big_file_base(3 * packet.original.size());
  if (base.empty()) GTEST_SKIP() << "no room for the packet";
  const std::string piece(4096, 'm');
  const uint64_t size = packet.original.size();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t inside_a_page = size / 2 / page * page + page / 3;
  const uint64_t at_a_page = size / 2 / page * page;
  struct Case {
    std::string name;
    std::size_t held, reading;  // pieces appended while the run is held, then while it reads on
    uint64_t cut_to;            // the packet's size after a cut; 0: none
    std::string err;            // "" for the growth message
  } cases[] = {
      {"appended while the run is held", 16, 0, 0, ""},
      {"appended while the run is held and while it reads on", 1, 15, 0, ""},
      // The rest of the last page reads as zeros, which end a body and then
      // the packet: only the size tells.
      {"cut inside a page", 0, 0, inside_a_page,
       "in.pkt: shrank from " + std::to_string(size) + " to " + std::to_string(inside_a_page) +
           " bytes while it was read\n"},
      {"cut where a page begins", 0, 0, at_a_page, "in.pkt: unexpected eof: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(base);
    write_file(dir.path / "in.pkt", packet.original);
    write_file(dir.path / "r.cfg", kRules);
    // The mailer's handle follows the file wherever the run moves it.
    int mailer = ::open((dir.path / "in.pkt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(mailer, 0);
    auto append = [&] {
      ASSERT_EQ(write(mailer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    };
    FullPipe pipe;
    Runs runs;
    const std::size_t run = runs.start({{"in.pkt", "r.cfg"}, dir.path, pipe.fds[1], nullptr, {}});
    pipe.close_write_end();
    ASSERT_TRUE(runs.wait_until_blocked_on_stdout(run));
    for (std::size_t i = 0; i < c.held; ++i) append();
    if (c.cut_to) {
      ASSERT_EQ(ftruncate(mailer, static_cast<off_t>(c.cut_to)), 0);
    }
    std::string out;
    std::thread reader([&] { out = pipe.drain(); });
    for (std::size_t i = 0; i < c.reading; ++i) {
      append();
      std::this_thread::yield();
    }
    reader.join();
    RunResult r = runs.finish(run);
    close(mailer);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked(out), packet.report("in.pkt", -1, false));
    if (c.err.empty()) {
      // What the run saw last depends on the mailer's pace, but not less
      // than what came while it was held.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(
          r.err, m,
          std::regex("in\\.pkt: grew from ([0-9]+) to ([0-9]+) bytes while it was read\n")))
          << r.err;
      EXPECT_EQ(std::stoull(m[1]), size);
      EXPECT_GE(std::stoull(m[2]), size + c.held * piece.size());
      EXPECT_LE(std::stoull(m[2]), size + (c.held + c.reading) * piece.size());
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    std::string after = c.cut_to ? packet.original.substr(0, c.cut_to) : packet.original;
    for (std::size_t i = 0; i < c.held + c.reading; ++i) after += piece;
    EXPECT_TRUE(try_read(dir.path / "in.pkt") == after);
  }
}

// Writes over `ulimit -f` fail as writes, with the label of the write, and
// the original goes back whole.
TEST(Trials, FileSizeLimit) {
  const Packet packet = make_packet("kkpppkk", 1000000);
  const rlim_t whole = packet.rewrite.size();
  struct Case {
    std::string name;
    rlim_t limit;
    int status;
    std::string out, err;
  } cases[] = {
      {"below the packet header", 40, 1, "", "pkt-header-write: File too large\n"},
      {"a megabyte", 1 << 20, 1, packet.report("in.pkt", 2, false), "msgwrite: File too large\n"},
      {"one byte short of the rewrite", whole - 1, 1, packet.report("in.pkt", 4, false),
       "pkt-end-write: File too large\n"},
      {"the rewrite's size", whole, 0, packet.report("in.pkt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet.original);
    write_file(dir.path / "r.cfg", kRules);
    Runs runs;
    // Both streams are files too and under the limit: the largest message
    // must fit below the smallest one.
    auto limit = [&] {
      struct rlimit rl = {c.limit, c.limit};
      return setrlimit(RLIMIT_FSIZE, &rl) == 0;
    };
    RunResult r = runs.finish(runs.start({{"in.pkt", "r.cfg"}, dir.path, -1, nullptr, limit}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(masked(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    EXPECT_TRUE(try_read(dir.path / "in.pkt") ==
                (c.status == 0 ? packet.rewrite : packet.original));
  }
}

// A name in a working directory that cannot be searched is neither free nor
// taken: the run stops at the first one instead of trying them all. Root
// searches anything, so root runs it as nobody, a copy of chaffer that nobody
// can reach wherever the build lies.
TEST(Trials, WorkingDirectoryThatCannotBeSearched) {
  const bool root = geteuid() == 0;
  std::optional<ReachableCopy> copy;
  if (root) {
    copy.emplace(kBinary);
    if (!copy->unreachable.empty())
      GTEST_SKIP() << "nobody could not run chaffer: " << copy->unreachable;
  }
  const Packet packet = make_packet("kp", 1000);
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  fs::create_directory(dir.path / "in");
  fs::create_directory(dir.path / "work");
  write_file(dir.path / "in/x.pkt", packet.original);
  write_file(dir.path / "r.cfg", kRules);
  if (root) {
    for (const char* name : {"in", "in/x.pkt", "work"})
      ASSERT_EQ(chown((dir.path / name).c_str(), kNobody, kNobody), 0);
  }
  auto unsearchable = [root] {
    if (chmod(".", 0600) != 0) return false;
    return !root || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
  };
  Runs runs;
  RunResult r =
      runs.finish(runs.start({{(dir.path / "in/x.pkt").string(), (dir.path / "r.cfg").string()},
                              dir.path / "work",
                              -1,
                              nullptr,
                              unsearchable,
                              copy ? copy->path : kBinary}));
  fs::permissions(dir.path / "work", fs::perms(0700));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "TAA.AAA: Permission denied\n");
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in/", "in/x.pkt", "r.cfg", "work/"}));
  EXPECT_TRUE(try_read(dir.path / "in/x.pkt") == packet.original);
}

// Root runs from cron over packets that the mailer's user owns: the rewrite
// stays that user's, with the original's permission bits.
TEST(Trials, RootKeepsTheOwnerOfAnotherUsersPacket) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const Packet packet = make_packet("kpk", 10000);
  struct Case {
    std::string name;
    unsigned owner, group, mode;
  } cases[] = {
      {"another user's, for that user alone", kNobody, kNobody, 0600},
      {"root's, for the tosser's group", 0, kNobody, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet.original);
    write_file(dir.path / "r.cfg", kRules);
    ASSERT_EQ(chown((dir.path / "in.pkt").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod((dir.path / "in.pkt").c_str(), c.mode), 0);
    Runs runs;
    RunResult r = runs.finish(runs.start({{"in.pkt", "r.cfg"}, dir.path, -1, nullptr, [] {
                                            umask(022);
                                            return true;
                                          }}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(masked(r.out), packet.report("in.pkt"));
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    EXPECT_TRUE(try_read(dir.path / "in.pkt") == packet.rewrite);
    struct stat st {};
    ASSERT_EQ(lstat((dir.path / "in.pkt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// Standard output into a pipe that nobody reads: the run waits on its report
// with the original aside and the new packet beside the packet path, never
// under it, and an interruption then puts the original back.
TEST(Trials, InterruptedWhileTheReportCannotGetOut) {
  if (!can_see_syscalls()) GTEST_SKIP() << "no /proc/PID/syscall to see a run wait on its output";
  // A short report waits in its buffer until the new packet is whole; a long
  // one is written among the first messages.
  const Packet short_report = make_packet("kpppk", 1000000);
  const Packet long_report = make_packet(std::string(80, 'k') + "ppp", 1000000);
  struct Case {
    std::string name;
    const Packet& packet;
    int sig;
    std::string sig_name;
  } cases[] = {
      {"at the end, SIGTERM", short_report, SIGTERM, "SIGTERM"},
      {"among the kill lines, SIGTERM", long_report, SIGTERM, "SIGTERM"},
      {"among the kill lines, SIGINT", long_report, SIGINT, "SIGINT"},
      {"at the end, SIGHUP", short_report, SIGHUP, "SIGHUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", c.packet.original);
    write_file(dir.path / "r.cfg", kRules);
    FullPipe pipe;
    Runs runs;
    const std::size_t run = runs.start({{"in.pkt", "r.cfg"}, dir.path, pipe.fds[1], nullptr, {}});
    pipe.close_write_end();
    int looks = 0, partial = 0;
    ASSERT_TRUE(runs.wait_until_blocked_on_stdout(run, [&] {
      ++looks;
      std::optional<std::string> now = try_read(dir.path / "in.pkt");
      if (now && *now != c.packet.original) ++partial;
    }));
    EXPECT_EQ(partial, 0) << "of " << looks << " looks at the packet path";
    EXPECT_EQ(list_files(dir.path),
              (std::set<std::string>{"TAA.AAA", "in.pkt.TAA.AAA.chaffer", "r.cfg"}));
    EXPECT_TRUE(try_read(dir.path / "TAA.AAA") == c.packet.original);
    if (&c.packet == &short_report) {
      EXPECT_TRUE(try_read(dir.path / "in.pkt.TAA.AAA.chaffer") == c.packet.rewrite);
    }

    ASSERT_EQ(kill(runs.pid(run), c.sig), 0);
    RunResult r = runs.finish(run);
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.err, "interrupted by " + c.sig_name + ": putting in.pkt back as it was\n");
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg"}));
    EXPECT_TRUE(try_read(dir.path / "in.pkt") == c.packet.original);
  }
}

}  // namespace
