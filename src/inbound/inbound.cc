#include "inbound/inbound.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "inbound/bundle.h"
#include "inbound/names.h"
#include "os/os.h"
#include "program/program.h"
#include "program/time_stamp.h"
#include "rules/rules.h"

namespace {

constexpr long kDefaultWait = 60;
constexpr const char* kFilterDir = "filter";
constexpr const char* kUnpacking = ".unpacking";
constexpr const char* kUnpacked = ".unpacked";
// How many names after its first a packet from a bundle tries in the inbound.
constexpr uint32_t kFreshTries = 65536;

struct Inbound {
  std::string dir;          ///< INBOUND, absolute
  std::string rules;        ///< the rule file, absolute: chaffer runs elsewhere
  std::string chaffer;      ///< the program that filters each packet
  std::string private_dir;  ///< INBOUND/.chaffer-inbound
  std::string filter_dir;   ///< where chaffer filters a packet from a bundle
  bool private_ready = false;
  bool needs_sysop = false;
};

// An interruption while chaffer runs waits for it: chaffer answers the same
// signal itself when it came to the whole process group, and finishes its
// packet when it did not. Anywhere else the run may end at once, as every
// state on disk is one that the next run goes on from.
std::atomic<bool> g_child{false};
std::atomic<int> g_pending{0};

void interrupted(int sig) {
  if (!g_child.load()) os::end_by_signal(sig);
  g_pending.store(sig);
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_absolute(const std::string& path) {
  return !path.empty() &&
         (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

std::string absolute(const std::string& path) {
  if (is_absolute(path)) return path;
  std::string cwd;
  if (!os::current_dir(cwd)) fail_errno("getcwd");
  return path == "." ? cwd : join(cwd, path);
}

std::string error_of(const std::string& label, int err) {
  return label + ": " + os::error_text(err);
}

// A note for the sysop on the error stream, behind the report lines so far.
void note(const std::string& text) {
  std::fflush(stdout);
  std::fputs(("chaffer-inbound: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void trouble(Inbound& in, const std::string& text) {
  note(text);
  in.needs_sysop = true;
}

// The report line of a bundle, in the shape of chaffer's own.
void report(const std::string& bundle, const std::string& text) {
  print("\n" + std::string(make_time_stamp().text) + " CHAFFER Bundle " + bundle + ": " + text);
}

std::string packets(int n) { return std::to_string(n) + (n == 1 ? " packet" : " packets"); }

// Runs a program in cwd and waits for it, the report lines so far ahead of
// its own.
int run_child(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd) {
  std::fflush(stdout);
  g_child.store(true);
  int status = os::run_program(program.c_str(), args, cwd.c_str());
  int err = errno;
  g_child.store(false);
  if (int sig = g_pending.load()) {
    std::fflush(stdout);
    os::end_by_signal(sig);
  }
  errno = err;
  return status;
}

int run_chaffer_on(const Inbound& in, const std::string& packet, const std::string& cwd) {
  return run_child(in.chaffer, {in.chaffer, packet, in.rules}, cwd);
}

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry is the working directory.
    std::string candidate = dir.empty() ? name : join(dir, name);
    if (os::can_run(candidate.c_str())) return absolute(candidate);
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The program that the environment variable names (a path, or a name to look
// for on the PATH), else the one called name beside this program, else the
// one on the PATH; "" when there is none that can be run.
std::string find_program(const char* variable, const std::string& name,
                         const std::string& own_dir) {
  const char* chosen = std::getenv(variable);
  if (chosen && *chosen) {
    std::string path = chosen;
    if (path.find('/') == std::string::npos) return on_path(path);
    return os::can_run(path.c_str()) ? absolute(path) : "";
  }
  if (!own_dir.empty()) {
    std::string beside = join(own_dir, name);
    if (os::can_run(beside.c_str())) return beside;
  }
  return on_path(name);
}

std::string own_dir(const char* argv0) {
  std::string self;
  if (!os::own_program(self)) {
    if (!std::strchr(argv0, '/')) return "";
    self = absolute(argv0);
  }
  std::size_t slash = self.find_last_of('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

// Removes a directory of this program's own and the files in it (there is
// nothing else in them); a directory that is not there is no failure.
bool remove_tree(const std::string& dir) {
  std::vector<std::string> names;
  if (!os::list_dir(dir.c_str(), names)) return errno == ENOENT;
  for (const std::string& name : names)
    if (!os::remove(join(dir, name).c_str())) return false;
  return os::remove_dir(dir.c_str());
}

bool clear_filter_dir(Inbound& in) {
  std::vector<std::string> names;
  if (!os::list_dir(in.filter_dir.c_str(), names)) {
    if (errno == ENOENT) return true;
    trouble(in, error_of(in.filter_dir, errno));
    return false;
  }
  for (const std::string& name : names) {
    std::string path = join(in.filter_dir, name);
    if (!os::remove(path.c_str())) {
      trouble(in, error_of("cannot remove " + path, errno));
      return false;
    }
  }
  return true;
}

bool make_private_dir(Inbound& in) {
  if (in.private_ready) return true;
  if (!os::make_dir(in.private_dir.c_str()) && errno != EEXIST) {
    trouble(in, error_of(in.private_dir, errno));
    return false;
  }
  // A link would put the unpacked packets on another file system, or
  // somewhere that is not this program's own.
  os::FileInfo info;
  if (!os::stat_name(in.private_dir.c_str(), info) || !info.directory) {
    trouble(in, in.private_dir + ": not a directory of chaffer-inbound's own; move it away");
    return false;
  }
  in.private_ready = true;
  return true;
}

// A copy for a file system without hard links: the copy is only filtered,
// never delivered, so it needs no sync.
bool copy_file(const std::string& from, const std::string& to) {
  os::FileInfo info;
  if (!os::stat_name(from.c_str(), info)) return false;
  os::Handle in = os::open_read(from.c_str());
  if (in == os::kNoHandle) return false;
  os::Handle out = os::create_new(to.c_str(), info.mode);
  bool ok = out != os::kNoHandle && os::copy_owner(out, info);
  std::unique_ptr<char[]> buffer(new char[65536]);
  while (ok) {
    long n = os::read(in, buffer.get(), 65536);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = os::write_all(out, buffer.get(), static_cast<std::size_t>(n));
  }
  int err = errno;
  os::close(in);
  if (out != os::kNoHandle && !os::close(out) && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

enum class Delivery { in, in_unsynced, stays };

// Filters one packet of a bundle and moves it into the inbound. chaffer works
// on a second name of the packet in the filter directory, so that whatever a
// kill leaves there, the packet's name in the unpacked directory holds it
// whole: as it came, or as chaffer rewrote it (replaced in one step), and
// filtering it again changes nothing. The move into the inbound is the one
// step that delivers it.
Delivery deliver(Inbound& in, const std::string& bundle, const std::string& unpacked,
                 const std::string& name) {
  const std::string packet = join(unpacked, name);
  const std::string copy = join(in.filter_dir, name);
  if (!os::make_dir(in.filter_dir.c_str()) && errno != EEXIST) {
    trouble(in, error_of(in.filter_dir, errno));
    return Delivery::stays;
  }
  bool linked = os::link_noreplace(packet.c_str(), copy.c_str());
  if (!linked && (errno != ENOSYS || !copy_file(packet, copy))) {
    trouble(in, error_of("cannot give " + packet + " the name " + copy, errno));
    clear_filter_dir(in);
    return Delivery::stays;
  }
  int status = run_chaffer_on(in, name, in.filter_dir);
  if (status != 0 && status != 1) {
    int err = errno;
    clear_filter_dir(in);
    trouble(in, (status < 0 ? error_of("cannot run " + in.chaffer, err)
                            : "chaffer ended with status " + std::to_string(status)) +
                    " on " + name + " from " + bundle + "; it stays in " + unpacked +
                    " for the next run");
    return Delivery::stays;
  }
  if (status == 0 && !os::move_replace(copy.c_str(), packet.c_str())) {
    trouble(in, error_of("cannot move " + copy + " to " + packet, errno));
    clear_filter_dir(in);
    return Delivery::stays;
  }
  // After a refusal the second name is still there.
  if (!clear_filter_dir(in)) return Delivery::stays;

  uint32_t number = first_fresh_number(name, os::clock_seconds());
  std::string target;
  for (uint32_t tries = 0;; ++tries, ++number) {
    if (tries == kFreshTries) {
      trouble(in, "no free name for " + packet + " in " + in.dir);
      return Delivery::stays;
    }
    target = join(in.dir, fresh_name(number));
    if (os::move_noreplace(packet.c_str(), target.c_str())) break;
    if (errno != EEXIST) {
      trouble(in, error_of("cannot move " + packet + " to " + target, errno));
      return Delivery::stays;
    }
  }
  Delivery done = Delivery::in;
  // The inbound first: until its entry is on the disk the packet must not
  // be lost from the unpacked directory either.
  if (!os::sync_parent_dir(target.c_str()) || !os::sync_parent_dir(packet.c_str())) {
    trouble(in, error_of("cannot sync the move of " + packet + " to " + target, errno));
    done = Delivery::in_unsynced;
  }
  if (status == 1) note(name + " from " + bundle + " goes to the tosser as it came, as " + target);
  return done;
}

// Delivers what the unpacked directory of the bundle holds, then deletes the
// bundle and that directory once all of it is in.
void deliver_all(Inbound& in, const std::string& bundle, bool earlier) {
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  std::vector<std::string> names;
  if (!os::list_dir(unpacked.c_str(), names)) {
    trouble(in, error_of(unpacked, errno));
    return;
  }
  std::sort(names.begin(), names.end());
  int delivered = 0;
  bool all_in = true;
  for (const std::string& name : names) {
    Delivery d = deliver(in, bundle, unpacked, name);
    if (d != Delivery::stays) ++delivered;
    if (d != Delivery::in) all_in = false;
  }
  std::string counted = packets(delivered) + (earlier ? " (unpacked by an earlier run)" : "");
  if (!all_in) {
    report(bundle, counted + "; the bundle stays until the rest are in");
    return;
  }
  const std::string path = join(in.dir, bundle);
  switch (os::name_state(path.c_str())) {
    case os::NameState::taken:
      if (!os::remove(path.c_str())) {
        trouble(in, error_of("cannot delete " + path, errno));
        report(bundle, counted + "; the bundle is still there");
        return;
      }
      if (!os::sync_parent_dir(path.c_str())) trouble(in, error_of(in.dir, errno));
      break;
    case os::NameState::free:
      break;  // deleted by the run that unpacked it
    case os::NameState::unknown:
      trouble(in, error_of(path, errno));
      return;
  }
  if (!os::remove_dir(unpacked.c_str())) trouble(in, error_of("cannot remove " + unpacked, errno));
  report(bundle, counted);
}

void unpack_and_deliver(Inbound& in, const std::string& bundle) {
  const std::string path = join(in.dir, bundle);
  os::FileInfo info;
  if (!os::stat_name(path.c_str(), info)) {
    if (errno != ENOENT) trouble(in, error_of(path, errno));
    return;  // taken by another program since the inbound was listed
  }
  if (!info.regular) {
    report(bundle, "left for the tosser (not a plain file)");
    return;
  }
  if (!make_private_dir(in)) return;
  const std::string unpacking = join(in.private_dir, bundle + kUnpacking);
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  if (!os::make_dir(unpacking.c_str())) {
    trouble(in, error_of(unpacking, errno));
    return;
  }
  Unpacked u = unpack_bundle(path, unpacking, info);
  if (u.kind != Unpacked::ok) {
    if (!remove_tree(unpacking)) trouble(in, error_of("cannot remove " + unpacking, errno));
    if (u.kind == Unpacked::failed) {
      trouble(in, u.detail + "; " + bundle + " stays as it was");
      return;
    }
    report(bundle, "left for the tosser (" + u.reason + ")");
    if (!u.detail.empty()) note(bundle + ": " + u.detail);
    return;
  }
  // Every packet is on the disk; then the directory that names them, and
  // only then the mark that it names them all.
  if (!os::sync_parent_dir(join(unpacking, u.names.front()).c_str()) ||
      !os::move_replace(unpacking.c_str(), unpacked.c_str()) ||
      !os::sync_parent_dir(unpacked.c_str())) {
    trouble(in, error_of(unpacking, errno) + "; " + bundle + " stays as it was");
    if (!remove_tree(unpacking)) trouble(in, error_of("cannot remove " + unpacking, errno));
    return;
  }
  deliver_all(in, bundle, false);
}

// What an earlier run left in the private directory: a bundle being
// unpacked is unpacked anew, one unpacked is delivered. Returns the bundles
// of the second kind.
std::set<std::string> go_on_from_earlier(Inbound& in) {
  std::set<std::string> resumed;
  std::vector<std::string> names;
  if (!os::list_dir(in.private_dir.c_str(), names)) {
    if (errno != ENOENT) trouble(in, error_of(in.private_dir, errno));
    return resumed;
  }
  if (!make_private_dir(in)) return resumed;
  if (!remove_tree(in.filter_dir)) trouble(in, error_of("cannot remove " + in.filter_dir, errno));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!ends_with(name, kUnpacking)) continue;
    std::string path = join(in.private_dir, name);
    if (!remove_tree(path)) trouble(in, error_of("cannot remove " + path, errno));
  }
  for (const std::string& name : names) {
    if (!ends_with(name, kUnpacked)) continue;
    std::string bundle = name.substr(0, name.size() - std::strlen(kUnpacked));
    resumed.insert(bundle);
    deliver_all(in, bundle, true);
  }
  return resumed;
}

constexpr Usage kUsage{"chaffer-inbound", "[-w seconds] inbound rules"};

}  // namespace

int run_inbound(int argc, char** argv) {
  if (answered_help(kUsage, argc, argv)) return 0;
  const char* program = argc > 0 ? argv[0] : "chaffer-inbound";
  long wait = kDefaultWait;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-w") == 0) {
    const char* digits = argv[2];
    if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits) ||
        std::strlen(digits) > 6)
      fail_usage(kUsage, argc, argv);
    wait = std::strtol(digits, nullptr, 10);
    first = 3;
  }
  if (argc - first != 2) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  os::on_interrupt(interrupted);

  Inbound in;
  in.dir = absolute(argv[first]);
  in.rules = absolute(argv[first + 1]);
  in.private_dir = join(in.dir, kPrivateDir);
  in.filter_dir = join(in.private_dir, kFilterDir);
  // Before anything is touched: with a rule file that chaffer refuses, every
  // packet of every bundle would reach the tosser unfiltered.
  {
    auto rules = std::make_unique<RuleTable>();
    load_rules(argv[first + 1], *rules);
  }
  const char* quarantine = std::getenv("CHAFFER_QUARANTINE");
  if (quarantine && *quarantine && !is_absolute(quarantine))
    fail_message(std::string("CHAFFER_QUARANTINE=") + quarantine +
                 ": not an absolute path; chaffer runs in other directories than this one\n");
  std::vector<std::string> names;
  if (!os::list_dir(in.dir.c_str(), names)) fail_errno(argv[first]);
  const std::string beside = own_dir(program);
  in.chaffer = find_program("CHAFFER", "chaffer", beside);
  if (in.chaffer.empty())
    fail_message(
        "chaffer-inbound: no chaffer to run: none beside this program, none on the "
        "PATH, or none where CHAFFER says\n");

  const std::string lock_path = join(in.dir, kLockFile);
  os::Handle lock = os::lock_file(lock_path.c_str(), wait);
  if (lock == os::kNoHandle) {
    if (errno != ETIMEDOUT) fail_errno(lock_path);
    note("another chaffer-inbound has " + in.dir + " (waited " + std::to_string(wait) +
         " s); nothing done");
    return 0;
  }

  std::string recover = find_program("CHAFFER_RECOVER", "chaffer-recover", beside);
  if (recover.empty()) {
    note("no chaffer-recover found; what a killed chaffer may have left in " + in.dir +
         " is not looked for");
  } else {
    int status = run_child(recover, {recover, in.dir}, in.dir);
    if (status < 0)
      trouble(in, error_of("cannot run " + recover, errno));
    else if (status != 0)
      trouble(in, "chaffer-recover ended with status " + std::to_string(status));
  }

  // The inbound as it is now: what goes into it from here on is filtered
  // already.
  if (!os::list_dir(in.dir.c_str(), names)) fail_errno(argv[first]);
  std::sort(names.begin(), names.end());
  std::set<std::string> resumed = go_on_from_earlier(in);
  for (const std::string& name : names)
    if (is_packet_name(name)) {
      int status = run_chaffer_on(in, name, in.dir);
      // 1: chaffer has said why, and the packet is as it was.
      if (status < 0)
        trouble(in, error_of("cannot run " + in.chaffer, errno));
      else if (status > 1)
        trouble(in, "chaffer ended with status " + std::to_string(status) + " on " + name +
                        "; see chaffer-recover(1)");
    }
  for (const std::string& name : names)
    if (is_bundle_name(name) && !resumed.count(name)) unpack_and_deliver(in, name);

  // Gone when empty; what stays is left for the next run.
  if (in.private_ready) {
    os::remove_dir(in.filter_dir.c_str());
    os::remove_dir(in.private_dir.c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) trouble(in, error_of("stdout", errno));
  os::close(lock);
  return in.needs_sysop ? 1 : 0;
}
