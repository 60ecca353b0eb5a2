#include "inbound/inbound.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "filter/report.h"
#include "inbound/bundle.h"
#include "inbound/inbound_internal.h"
#include "inbound/names.h"
#include "match/match.h"
#include "os/os.h"
#include "program/program.h"
#include "program/time_stamp.h"
#include "rules/rules.h"

namespace inbound {

void note(const std::string& text) { warn("chaffer-inbound: " + text); }

void trouble(Inbound& in, const std::string& text) {
  note(text);
  in.needs_sysop = true;
}

void report(Inbound& in, const std::string& bundle, const std::string& text) {
  ++in.bundles;
  // Every line of a bundle that goes to the held directory says so, and
  // only those do.
  if (text.find("held in ") != std::string::npos) ++in.held;
  print("\n" + std::string(make_time_stamp().text) + " CHAFFER Bundle " + shown_name(bundle) +
        ": " + text);
}

std::string packets(int n) { return std::to_string(n) + (n == 1 ? " packet" : " packets"); }

bool list_sorted(Inbound& in, const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (!os::list_dir(dir.c_str(), names)) {
    trouble(in, error_of(dir, errno));
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace inbound

using namespace inbound;

namespace {

constexpr long kDefaultWait = 60;
constexpr const char* kFilterDir = "filter";
constexpr const char* kHeldDir = "held";
constexpr const char* kUnpacking = ".unpacking";
// A copy for a file system without hard links, until it is whole.
constexpr const char* kCopying = ".copying";
// How many names after its first a packet from a bundle tries in the inbound.
constexpr uint32_t kFreshTries = 65536;

// An interruption while a step runs that must reach a state on disk of its
// own waits for the step: chaffer answers the same signal itself when it came
// to the whole process group, and finishes its packet when it did not, and
// its rewrite of a bundle's packet must take the unpacked packet's place
// before the run ends, or the next run would filter the packet again and put
// its kills in the quarantine twice. Anywhere else the run may end at once,
// as every state on disk is one that the next run goes on from.
std::atomic<int> g_busy{0};
std::atomic<int> g_pending{0};

void interrupted(int sig) {
  if (g_busy.load() == 0) os::end_by_signal(sig);
  g_pending.store(sig);
}

struct Uninterrupted {
  Uninterrupted() { ++g_busy; }
  ~Uninterrupted() {
    if (--g_busy > 0) return;
    if (int sig = g_pending.load()) {
      std::fflush(stdout);
      os::end_by_signal(sig);
    }
  }
  Uninterrupted(const Uninterrupted&) = delete;
  Uninterrupted& operator=(const Uninterrupted&) = delete;
};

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

// Runs a program in cwd and waits for it, the report lines so far ahead of
// its own; the caller holds interruptions back.
int run_child(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd) {
  std::fflush(stdout);
  int status = os::run_program(program.c_str(), args, cwd.c_str());
  stdout_line_unknown();
  return status;
}

// The messages of the packet at path, or -1 where it cannot be read or its
// bytes end the reading early (chaffer calls those damaged). Walked by hand,
// never failing: chaffer's own report goes straight to the output, so the
// kills of a run are told by the messages before it and after it.
long count_messages(const std::string& path) {
  os::OwnedHandle file;
  file.h = os::open_read_nofollow(path.c_str());
  if (file.h == os::kNoHandle) return -1;
  // Where the walk stands: in the packet header, in a message header (its
  // type word first), or in a message's four NUL-ended texts.
  enum class At { packet_header, message_header, texts } at = At::packet_header;
  std::size_t left = 58, texts = 0;
  uint16_t type = 0;
  long messages = 0;
  std::unique_ptr<unsigned char[]> block(new unsigned char[64 * 1024]);
  for (;;) {
    const long n = os::read(file.h, block.get(), 64 * 1024);
    if (n < 0) return -1;
    // A packet without its closing zeros ends after a whole message, as
    // chaffer reads it.
    if (n == 0) return at == At::message_header && left == 34 ? messages : -1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
      const unsigned char* p = block.get() + i;
      const std::size_t here = static_cast<std::size_t>(n) - i;
      if (at == At::texts) {
        const void* nul = std::memchr(p, 0, here);
        if (!nul) break;
        i += static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
        if (--texts == 0) {
          ++messages;
          at = At::message_header;
          left = 34;
        }
        continue;
      }
      if (at == At::message_header && left > 32) {
        // The type word, a byte at a time: it may lie across two blocks.
        type = static_cast<uint16_t>(type | (*p << (left == 34 ? 0 : 8)));
        ++i;
        if (--left == 32) {
          if (type == 0) return messages;
          if (type != 2) return -1;
          type = 0;
        }
        continue;
      }
      const std::size_t take = std::min(left, here);
      i += take;
      left -= take;
      if (left > 0) continue;
      if (at == At::packet_header) {
        at = At::message_header;
        left = 34;
      } else {
        at = At::texts;
        texts = 4;
      }
    }
  }
}

int run_chaffer_on(Inbound& in, const std::string& packet, const std::string& cwd) {
  const std::string path = join(cwd, packet);
  const long before = count_messages(path);
  const int status = run_child(in.chaffer, {in.chaffer, packet, in.rules}, cwd);
  // A packet that chaffer could not filter stays for the next round.
  if (status == 0 || status == kStatusDamaged) ++in.packets;
  const long after = status == 0 && before > 0 ? count_messages(path) : -1;
  if (after >= 0 && after <= before) in.killed += before - after;
  return status;
}

// An interruption that came while a child ran ended the child too, or it
// was meant for this process alone: either way no word of the child's
// status is wanted then.
bool interrupted_meanwhile() { return g_pending.load() != 0; }

// Whether a name is a bare program name, to be looked for on the PATH.
bool bare_name(const std::string& name) { return os::last_component(name.c_str()) == name.c_str(); }

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // "chaffer" is chaffer.exe on Windows, where a name given with its suffix
  // is taken as it is too.
  std::vector<std::string> names = {name};
  const std::string suffix = os::program_suffix();
  if (!suffix.empty() && !ends_with(name, suffix)) names.insert(names.begin(), name + suffix);
  for (std::size_t start = 0;;) {
    std::size_t end = dirs.find(os::path_list_separator(), start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    for (const std::string& file : names) {
      // An empty entry is the working directory.
      std::string candidate = dir.empty() ? file : join(dir, file);
      if (os::can_run(candidate.c_str())) return absolute(candidate);
    }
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
    if (bare_name(path)) return on_path(path);
    return os::can_run(path.c_str()) ? absolute(path) : "";
  }
  if (!own_dir.empty()) {
    std::string beside = join(own_dir, name + os::program_suffix());
    if (os::can_run(beside.c_str())) return beside;
  }
  return on_path(name);
}

std::string own_dir(const char* argv0) {
  std::string self;
  if (!os::own_program(self)) {
    if (bare_name(argv0)) return "";
    self = absolute(argv0);
  }
  const std::size_t name =
      static_cast<std::size_t>(os::last_component(self.c_str()) - self.c_str());
  return name == 0 ? "" : self.substr(0, name - 1);
}

// Removes the files in a directory of this program's own (there is nothing
// else in them); one that is not there is as good as empty. False with errno
// set, failed naming the directory that could not be read or the file that
// could not go.
bool empty_dir(const std::string& dir, std::string& failed) {
  std::vector<std::string> names;
  failed = dir;
  if (!os::list_dir(dir.c_str(), names)) return errno == ENOENT;
  for (const std::string& name : names) {
    failed = join(dir, name);
    if (!os::remove(failed.c_str())) return false;
  }
  return true;
}

// The same, and the directory with its files.
bool remove_tree(const std::string& dir) {
  std::string failed;
  if (!empty_dir(dir, failed)) return false;
  return os::remove_dir(dir.c_str()) || errno == ENOENT;
}

bool clear_filter_dir(Inbound& in, const std::string& filter) {
  std::string failed;
  if (empty_dir(filter, failed)) return true;
  trouble(in, error_of(failed == filter ? filter : "cannot remove " + failed, errno));
  return false;
}

[[noreturn]] void refuse_private_dir(const std::string& dir, const std::string& why) {
  fail_message(dir + ": " + why +
               "; chaffer-inbound keeps its files only in a directory of its own that no one "
               "else may enter: move it away (nothing was done)\n");
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Why the private directory, as stat tells of it, is not one to take; "" when
// it is.
std::string not_own(const os::FileInfo& info) {
  if (info.symlink) return "a symbolic link";
  if (!info.directory) return "not a directory";
  if (info.owner != os::user_id() && info.owner != 0)
    return "owned by user " + std::to_string(info.owner) + ", not by this one";
  if (info.mode & 077) return "open to others (mode " + octal(info.mode) + ")";
  return "";
}

// Whoever may write the inbound (the mailer's user, a remote node's files)
// could have made the private directory, or put a link there, so that a run
// as root deletes or moves files that user may not touch. It is taken only
// as a directory of this user's own (or root's) that no one else may enter.
// Looked at once before the lock, so that a refusal leaves no lock behind
// either; ends the run, touching nothing, when it is not so.
void check_private_dir(const Inbound& in) {
  os::FileInfo info;
  if (!os::stat_name(in.private_dir.c_str(), info)) {
    if (errno == ENOENT) return;
    fail_errno(in.private_dir);
  }
  std::string why = not_own(info);
  if (!why.empty()) refuse_private_dir(in.private_dir, why);
}

// The same under the lock, on the directory itself, which is then kept from
// being moved or replaced for the whole run by the filter directory in it:
// only its owner may move a directory, and nobody can remove one that holds
// a name.
void take_private_dir(Inbound& in) {
  const std::string& dir = in.private_dir;
  if (!os::make_dir(dir.c_str()) && errno != EEXIST) fail_errno(dir);
  check_private_dir(in);
  os::Handle h = os::open_dir_nofollow(dir.c_str());
  if (h == os::kNoHandle) fail_errno(dir);
  os::FileInfo held, named, filter;
  if (!os::stat_handle(h, held)) fail_errno(dir);
  std::string why = not_own(held);
  if (!why.empty()) refuse_private_dir(dir, why);
  if (!os::make_dir_in(h, kFilterDir) && errno != EEXIST) fail_errno(in.filter_dir);
  // Until the filter directory was in it, the name could have been given to
  // another directory.
  if (!os::stat_name(dir.c_str(), named)) fail_errno(dir);
  if (named.device != held.device || named.inode != held.inode)
    refuse_private_dir(dir, "replaced while it was looked at");
  if (!os::stat_name(in.filter_dir.c_str(), filter)) fail_errno(in.filter_dir);
  if (!filter.directory) refuse_private_dir(in.filter_dir, "not a directory");
  in.private_handle = h;
}

// A copy for a file system without hard links, under a name of its own until
// it is whole and on the disk: after a crash a copy under the packet's name
// must hold the packet whole, as chaffer's rewrite of it does.
bool copy_file(const std::string& from, const std::string& to) {
  os::FileInfo info;
  if (!os::stat_name(from.c_str(), info)) return false;
  os::Handle in = os::open_read_nofollow(from.c_str());
  if (in == os::kNoHandle) return false;
  const std::string part = to + kCopying;
  os::Handle out = os::create_new(part.c_str(), info.mode);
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
  if (ok) ok = os::sync(out);
  int err = errno;
  os::close(in);
  if (out != os::kNoHandle && !os::close(out) && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !os::move_noreplace(part.c_str(), to.c_str())) {
    ok = false;
    err = errno;
  }
  if (!ok) os::remove(part.c_str());
  errno = err;
  return ok;
}

enum class Delivery { in, in_unsynced, stays };

}  // namespace

bool inbound::move_to_fresh_name(Inbound& in, const std::string& dir, const std::string& packet,
                                 const std::string& name, std::string& target) {
  const long long seconds = os::clock_seconds();
  for (uint32_t tries = 0; tries < kFreshTries; ++tries) {
    uint32_t number = fresh_number(in.fresh, name, tries, seconds);
    target = join(dir, fresh_name(number));
    bool moved = os::move_noreplace(packet.c_str(), target.c_str());
    if (!moved && errno != EEXIST) {
      trouble(in, error_of("cannot move " + packet + " to " + target, errno));
      return false;
    }
    fresh_taken(in.fresh, number);
    if (moved) return true;
  }
  trouble(in, "no free name for " + packet + " in " + dir);
  return false;
}

namespace {

// Filters one packet of a bundle and moves it into the inbound. chaffer works
// on a second name of the packet in the filter directory, so that whatever a
// kill leaves there, the packet's name in the unpacked directory holds it
// whole: as it came, or as chaffer rewrote it (replaced in one step), and
// filtering it again changes nothing. The move into the inbound is the one
// step that delivers it.
Delivery deliver(Inbound& in, const std::string& bundle, const std::string& unpacked,
                 const std::string& name) {
  const std::string packet = join(unpacked, name);
  const std::string filter = join(in.filter_dir, bundle);
  const std::string copy = join(filter, name);
  if (!os::make_dir(filter.c_str()) && errno != EEXIST) {
    trouble(in, error_of(filter, errno));
    return Delivery::stays;
  }
  Uninterrupted hold;
  bool linked = os::link_noreplace(packet.c_str(), copy.c_str());
  if (!linked && (errno != ENOSYS || !copy_file(packet, copy))) {
    trouble(in, error_of("cannot give " + packet + " the name " + copy, errno));
    clear_filter_dir(in, filter);
    return Delivery::stays;
  }
  int status = run_chaffer_on(in, name, filter);
  if (status != 0 && status != kStatusDamaged) {
    int err = errno;
    clear_filter_dir(in, filter);
    if (interrupted_meanwhile()) return Delivery::stays;
    // 1: chaffer could not write (a full disk, a full quarantine, a log it
    // cannot write to): the packet is as it came, and delivering it so would
    // pass its spam to the tosser.
    trouble(in, (status < 0    ? error_of("cannot run " + in.chaffer, err)
                 : status == 1 ? std::string("chaffer could not filter it (see above)")
                               : "chaffer ended with status " + std::to_string(status)) +
                    ": " + name + " from " + shown_name(bundle) + " stays in " +
                    shown_name(unpacked) + " for the next run, and the bundle with it");
    return Delivery::stays;
  }
  if (status == 0 && !os::move_replace(copy.c_str(), packet.c_str())) {
    trouble(in, error_of("cannot move " + copy + " to " + packet, errno));
    clear_filter_dir(in, filter);
    return Delivery::stays;
  }
  // After a refusal the second name is still there.
  if (!clear_filter_dir(in, filter)) return Delivery::stays;

  std::string target;
  if (!move_to_fresh_name(in, in.dir, packet, name, target)) return Delivery::stays;
  Delivery done = Delivery::in;
  // The inbound first: until its entry is on the disk the packet must not
  // be lost from the unpacked directory either.
  if (!os::sync_parent_dir(target.c_str()) || !os::sync_parent_dir(packet.c_str())) {
    trouble(in, error_of("cannot sync the move of " + packet + " to " + target, errno));
    done = Delivery::in_unsynced;
  }
  if (status == kStatusDamaged)
    note(name + " from " + shown_name(bundle) +
         " is damaged (see above) and goes to the tosser as it came, as " + target);
  return done;
}

// Delivers what the unpacked directory of the bundle holds, then deletes the
// bundle and that directory once all of it is in.
void deliver_all(Inbound& in, const std::string& bundle, bool earlier) {
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  std::vector<std::string> names;
  if (!list_sorted(in, unpacked, names)) return;
  int delivered = 0;
  bool all_in = true;
  for (const std::string& name : names) {
    Delivery d = deliver(in, bundle, unpacked, name);
    if (d != Delivery::stays) ++delivered;
    if (d != Delivery::in) all_in = false;
  }
  std::string counted =
      packets(delivered) + (earlier ? " (unpacked by an earlier run)" : "") + in.held_why[bundle];
  // Empty once each packet is out of it: what fails in there, deliver has
  // cleared or left for the sysop.
  const std::string filter = join(in.filter_dir, bundle);
  if (!os::remove_dir(filter.c_str()) && errno != ENOENT && errno != ENOTEMPTY)
    trouble(in, error_of("cannot remove " + filter, errno));
  if (!all_in) {
    report(in, bundle, counted + "; the bundle stays until the rest are in");
    return;
  }
  const std::string path = join(in.dir, bundle);
  switch (os::name_state(path.c_str())) {
    case os::NameState::taken:
      if (!os::remove(path.c_str())) {
        trouble(in, error_of("cannot delete " + path, errno));
        report(in, bundle, counted + "; the bundle is still there");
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
  report(in, bundle, counted);
}

// A name the file system will never take, however often it is tried.
bool refused_name(int err) { return err == ENAMETOOLONG || err == EINVAL || err == EILSEQ; }

// Moves the bundle into the held directory under its own name, or with ".1",
// ".2", ... after it where that is taken, never replacing a file; "" where
// it could not (trouble said why).
std::string hold_bundle(Inbound& in, const std::string& bundle) {
  const std::string path = join(in.dir, bundle);
  for (int n = 0; n < 1000; ++n) {
    const std::string target =
        join(in.held_dir, n == 0 ? bundle : bundle + "." + std::to_string(n));
    if (os::move_noreplace(path.c_str(), target.c_str())) {
      if (!os::sync_parent_dir(target.c_str()) || !os::sync_parent_dir(path.c_str()))
        trouble(in, error_of("cannot sync the move of " + path + " to " + target, errno));
      return target;
    }
    if (errno != EEXIST) {
      trouble(in, shown_name(error_of("cannot move " + path + " to " + target, errno)) +
                      "; it stays in the inbound, and should not be tossed before that is put "
                      "right");
      return "";
    }
  }
  trouble(in, "no free name for " + shown_name(bundle) + " in " + in.held_dir);
  return "";
}

// A bundle that cannot be passed on as it is: what of it the filter could
// not read would reach the tosser unfiltered. So it is held for the sysop,
// unless -u asks for the old way.
void hold_or_leave(Inbound& in, const std::string& bundle, const std::string& why) {
  if (in.pass_unread) {
    report(in, bundle, "left for the tosser (" + why + ")");
    return;
  }
  const std::string held = hold_bundle(in, bundle);
  if (!held.empty()) report(in, bundle, "held in " + in.held_dir + " (" + why + ")");
}

// What became of a bundle that unpack_into_private was given.
enum class Unpacking {
  unpacked,  // its packets are in the private directory's BUNDLE.unpacked/
  left,      // nothing to deliver: left for the tosser, held, or gone (reported)
  stays,     // it stays in the inbound for the next run (trouble said why)
};

// Unpacks the bundle of the inbound into BUNDLE.unpacked/ in the private
// directory, every packet on the disk before the directory has that name.
// A bundle that cannot be read at all is held (left for the tosser with
// -u), with its report line; one with entries that are no packets is held
// too, once its packets are unpacked, and they are then delivered.
Unpacking unpack_into_private(Inbound& in, const std::string& bundle) {
  const std::string path = join(in.dir, bundle);
  os::FileInfo info;
  if (!os::stat_name(path.c_str(), info)) {
    // Windows' limit on a whole path (MAX_PATH) refuses the bundle's own:
    // so it will in every run.
    if (errno == ENAMETOOLONG) {
      report(in, bundle, "left for the tosser (a name too long to unpack it under)");
      note(shown_name(error_of(path, errno)));
      return Unpacking::left;
    }
    if (errno != ENOENT) trouble(in, error_of(path, errno));
    return Unpacking::left;  // taken by another program since the inbound was listed
  }
  if (!info.regular) {
    report(in, bundle, "left for the tosser (not a plain file)");
    return Unpacking::left;
  }
  const std::string unpacking = join(in.private_dir, bundle + kUnpacking);
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  if (!os::make_dir(unpacking.c_str())) {
    // The bundle's own name and the suffix are more than the file system
    // takes: so it will be in every run.
    if (refused_name(errno)) {
      report(in, bundle, "left for the tosser (a name too long to unpack it under)");
      note(shown_name(error_of(unpacking, errno)));
      return Unpacking::left;
    }
    trouble(in, shown_name(error_of(unpacking, errno)));
    return Unpacking::stays;
  }
  Unpacked u = unpack_bundle(path, unpacking, info, in.limits);
  // Entries that are no packets beside packets: the packets go on, the
  // bundle (which holds the rest) is held.
  const bool mixed = u.kind == Unpacked::not_packets && !u.names.empty() && !in.pass_unread;
  if (u.kind != Unpacked::ok && !mixed) {
    // What was unpacked of it goes, whatever it was.
    if (!remove_tree(unpacking))
      trouble(in, shown_name(error_of("cannot remove " + unpacking, errno)));
    if (u.kind == Unpacked::failed) {
      trouble(in, shown_name(u.detail + "; " + bundle + " stays as it was"));
      return Unpacking::stays;
    }
    hold_or_leave(in, bundle, u.reason);
    if (!u.detail.empty()) note(shown_name(bundle + ": " + u.detail));
    return Unpacking::left;
  }
  // Every packet is on the disk; then the directory that names them.
  if (!os::sync_parent_dir(join(unpacking, u.names.front()).c_str())) {
    trouble(in, shown_name(error_of(unpacking, errno) + "; " + bundle + " stays as it was"));
    if (!remove_tree(unpacking)) trouble(in, error_of("cannot remove " + unpacking, errno));
    return Unpacking::stays;
  }
  // Held before its packets are marked as unpacked: a run that resumes the
  // delivery deletes the bundle at its end, and must not delete what is
  // left of it that no one has read.
  if (mixed) {
    const std::string held = hold_bundle(in, bundle);
    if (held.empty()) {
      if (!remove_tree(unpacking)) trouble(in, error_of("cannot remove " + unpacking, errno));
      return Unpacking::stays;
    }
    // Said with the count of its packets once they are delivered.
    in.held_why[bundle] = "; held in " + in.held_dir + " (" + u.reason + ")";
  }
  // Only then the mark that the directory names them all.
  if (!os::move_replace(unpacking.c_str(), unpacked.c_str()) ||
      !os::sync_parent_dir(unpacked.c_str())) {
    trouble(in, shown_name(error_of(unpacking, errno) + "; " + bundle + " stays as it was"));
    if (!remove_tree(unpacking)) trouble(in, error_of("cannot remove " + unpacking, errno));
    return Unpacking::stays;
  }
  return Unpacking::unpacked;
}

void unpack_and_deliver(Inbound& in, const std::string& bundle) {
  if (unpack_into_private(in, bundle) == Unpacking::unpacked) deliver_all(in, bundle, false);
}

// What a run stopped in the middle of a packet of the bundle left in the
// bundle's filter directory, once chaffer-recover has put chaffer's own files
// right: the packet's second name as it came (the same file as in
// B.unpacked/, or a copy of its bytes), which goes; or chaffer's rewrite of
// it, which takes the unpacked packet's place, so that the next delivery
// does not filter it again and put its kills in the quarantine twice. A file
// of chaffer's that chaffer-recover left to the sysop keeps the bundle where
// it is. Returns whether the bundle may be delivered.
bool settle_filter_dir(Inbound& in, const std::string& bundle) {
  const std::string filter = join(in.filter_dir, bundle);
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  std::vector<std::string> names;
  if (!os::list_dir(filter.c_str(), names)) {
    trouble(in, error_of(filter, errno));
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = join(filter, name);
    if (ends_with(name, kCopying)) {
      if (!os::remove(path.c_str())) {
        trouble(in, error_of("cannot remove " + path, errno));
        return false;
      }
    } else if (!is_packet_name(name)) {
      trouble(in, filter + " holds " + shown_name(name) +
                      ", which chaffer-recover left to the sysop (see above); " + bundle +
                      " stays until that is put right");
      return false;
    }
  }
  for (const std::string& name : names) {
    if (!is_packet_name(name)) continue;
    const std::string path = join(filter, name), packet = join(unpacked, name);
    bool same = false;
    if (!os::same_file(path.c_str(), packet.c_str(), same) ||
        (!same && !same_contents(path, packet, same))) {
      trouble(in, error_of(packet, errno) + "; " + path + " stays for the sysop");
      return false;
    }
    if (same) {
      if (!os::remove(path.c_str())) {
        trouble(in, error_of("cannot remove " + path, errno));
        return false;
      }
      continue;
    }
    if (!os::move_replace(path.c_str(), packet.c_str()) || !os::sync_parent_dir(packet.c_str())) {
      trouble(in, error_of("cannot move " + path + " to " + packet, errno));
      return false;
    }
  }
  if (!os::remove_dir(filter.c_str())) {
    trouble(in, error_of("cannot remove " + filter, errno));
    return false;
  }
  return true;
}

// The filter directories of bundles whose delivery an earlier run did not
// finish: chaffer-recover must see them, and the quarantine with them.
std::vector<std::string> filter_dirs(Inbound& in) {
  std::vector<std::string> names;
  if (!os::list_dir(in.filter_dir.c_str(), names)) trouble(in, error_of(in.filter_dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::set<std::string> inbound::earlier_unpacked(Inbound& in,
                                                std::vector<std::string>& deliverable) {
  std::set<std::string> resumed;
  std::vector<std::string> names;
  if (!os::list_dir(in.private_dir.c_str(), names)) {
    trouble(in, error_of(in.private_dir, errno));
    return resumed;
  }
  std::set<std::string> held_back;
  for (const std::string& bundle : filter_dirs(in))
    if (!settle_filter_dir(in, bundle)) held_back.insert(bundle);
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
    if (!held_back.count(bundle)) deliverable.push_back(bundle);
  }
  return resumed;
}

namespace {

// What an earlier run left in the private directory: a bundle being
// unpacked is unpacked anew, one unpacked is delivered. Returns the bundles
// of the second kind.
std::set<std::string> go_on_from_earlier(Inbound& in) {
  std::vector<std::string> deliverable;
  std::set<std::string> resumed = earlier_unpacked(in, deliverable);
  for (const std::string& bundle : deliverable) deliver_all(in, bundle, true);
  return resumed;
}

// Whether path is dir or below it, both as the file system resolves them.
// A root ("/", "C:\\") ends in its separator already; on POSIX a backslash
// is a byte of a sibling's name, not a step below.
bool at_or_below(const std::string& real_path, const std::string& real_dir) {
  if (real_path == real_dir) return true;
  return real_path.size() > real_dir.size() &&
         real_path.compare(0, real_dir.size(), real_dir) == 0 &&
         (os::is_separator(real_dir.back()) || os::is_separator(real_path[real_dir.size()]));
}

// CHAFFER_QUARANTINE as every chaffer run will get it: a quarantine that
// chaffer refuses would leave every packet unfiltered, and one in the inbound
// would hand the killed mail back to the tosser.
void require_quarantine(Inbound& in) {
  const char* dir = std::getenv("CHAFFER_QUARANTINE");
  if (!dir || !*dir) return;
  const std::string named = "CHAFFER_QUARANTINE=" + shown_name(dir);
  if (!is_absolute(dir))
    fail_message(named +
                 ": not an absolute path; chaffer runs in other directories than this one\n");
  if (!os::usable_directory(dir)) fail_errno(named);
  std::string real_dir, real_inbound;
  if (!os::real_path(dir, real_dir)) fail_errno(named);
  if (!os::real_path(in.dir.c_str(), real_inbound)) fail_errno(in.dir);
  if (at_or_below(real_dir, real_inbound))
    fail_message(named + ": inside the inbound " + in.dir +
                 ", where the tosser would take the killed mail back\n");
  in.quarantine = dir;
}

// Without -t every chaffer run reads the rule file and the match file again:
// from a pipe the first run would get the rules and every later one nothing,
// and an empty rule file kills nothing. A name that cannot be opened is left
// to the reading, which says why.
void require_plain_for_chaffer(const Inbound& in, const char* path, const std::string& named) {
  if (!in.toss_dir.empty()) return;
  const os::Handle h = os::open_read(path);
  if (h != os::kNoHandle) {
    os::close(h);
    return;
  }
  if (errno == EINVAL)
    fail_message(named +
                 ": not a plain file; without -t each chaffer run reads it again, which a pipe "
                 "cannot give\n");
}

// CHAFFER_MATCH as every chaffer run will read it: relative, it would name
// another file in the directories where chaffer runs, and a bad one would
// hold back every packet; so both stop the run before anything is touched.
void require_match_file(const Inbound& in, MatchTable& match) {
  const char* path = std::getenv("CHAFFER_MATCH");
  if (!path || !*path) return;
  if (!is_absolute(path))
    fail_message("CHAFFER_MATCH=" + shown_name(path) +
                 ": not an absolute path; chaffer runs in other directories than this one\n");
  require_plain_for_chaffer(in, path, "CHAFFER_MATCH=" + shown_name(path));
  load_match_file(match);
}

// A loose packet after its chaffer run: what the run's status says of it.
void after_chaffer(Inbound& in, const std::string& name, int status) {
  if (status == 0 || interrupted_meanwhile()) return;
  const std::string path = join(in.dir, name);
  if (status == kStatusDamaged) {
    note(shown_name(name) + " is damaged (see above) and goes to the tosser as it came");
  } else if (status == 1) {
    // Gone since the inbound was listed (the mailer or the sysop took it):
    // chaffer has said so, and nothing is left to filter.
    if (os::name_state(path.c_str()) == os::NameState::free) return;
    trouble(in, shown_name(name) +
                    ": chaffer could not filter it (see above); it stays in the inbound as it "
                    "came, and should not be tossed before that is put right");
  } else if (status < 0) {
    trouble(in, error_of("cannot run " + in.chaffer, errno));
  } else {
    trouble(in, "chaffer ended with status " + std::to_string(status) + " on " + shown_name(name) +
                    "; see chaffer-recover(1)");
  }
}

constexpr Usage kUsage{
    "chaffer-inbound",
    "[-w seconds] [-m bytes] [-n entries] [-t tossdir] [-H helddir] [-u] inbound "
    "rules"};

// A number of up to max_digits decimal digits, with one of the suffixes
// K, M, G (1024-based) where suffixes is true.
bool option_number(const char* text, std::size_t max_digits, bool suffixes, uint64_t& n) {
  std::size_t digits = std::strspn(text, "0123456789");
  if (digits == 0 || digits > max_digits) return false;
  n = std::strtoull(text, nullptr, 10);
  int shift = 0;
  const char* rest = text + digits;
  if (*rest) {
    const char* units = "KMG";
    const char* unit = suffixes && !rest[1] ? std::strchr(units, *rest) : nullptr;
    if (!unit || !*unit) return false;
    shift = 10 * static_cast<int>(unit - units + 1);
  }
  if (n > (UINT64_MAX >> shift)) return false;
  n <<= shift;
  return true;
}

// The options before INBOUND RULES, in any order; returns the index of
// INBOUND.
int parse_options(int argc, char** argv, long& wait, Inbound& in) {
  int i = 1;
  while (i + 1 < argc && argv[i][0] == '-') {
    if (std::strcmp(argv[i], "-u") == 0) {
      in.pass_unread = true;
      ++i;
      continue;
    }
    const char* value = argv[i + 1];
    uint64_t n = 0;
    if (std::strcmp(argv[i], "-w") == 0) {
      if (!option_number(value, 6, false, n)) fail_usage(kUsage, argc, argv);
      wait = static_cast<long>(n);
    } else if (std::strcmp(argv[i], "-m") == 0) {
      // Nothing unpacked at all would leave every bundle for the tosser.
      if (!option_number(value, 19, true, n) || n == 0) fail_usage(kUsage, argc, argv);
      in.limits.bytes = n;
    } else if (std::strcmp(argv[i], "-n") == 0) {
      if (!option_number(value, 9, false, n) || n == 0) fail_usage(kUsage, argc, argv);
      in.limits.entries = n;
    } else if (std::strcmp(argv[i], "-t") == 0 && *value) {
      in.toss_dir = value;
    } else if (std::strcmp(argv[i], "-H") == 0 && *value) {
      in.held_dir = value;
      in.held_given = true;
    } else {
      fail_usage(kUsage, argc, argv);
    }
    i += 2;
  }
  return i;
}

// A directory that the round moves the inbound's files into: there, a
// directory the process may write, and on the inbound's file system, since
// a move is the one step that hands a file over whole (a copy across file
// systems could be cut short, or leave the file in both places).
void require_same_file_system(const Inbound& in, const std::string& dir, const std::string& named) {
  if (!os::usable_directory(dir.c_str())) fail_errno(named);
  os::FileInfo there, inbound;
  if (!os::stat_name((dir + "/.").c_str(), there)) fail_errno(named);
  if (!os::stat_name((in.dir + "/.").c_str(), inbound)) fail_errno(in.dir);
  if (there.device != inbound.device)
    fail_message(named + ": not on the file system of the inbound " + in.dir +
                 "; packets are moved there, never copied\n");
}

// The toss directory, before anything is touched: the tosser takes every
// file in it, so it must be none of the directories whose files are not yet
// filtered, nor the quarantine.
void require_toss_dir(Inbound& in) {
  if (in.toss_dir.empty()) return;
  in.toss_dir = absolute(in.toss_dir);
  const std::string named = "-t " + shown_name(in.toss_dir);
  require_same_file_system(in, in.toss_dir, named);
  std::string real_toss, real_inbound;
  if (!os::real_path(in.toss_dir.c_str(), real_toss)) fail_errno(named);
  if (!os::real_path(in.dir.c_str(), real_inbound)) fail_errno(in.dir);
  if (at_or_below(real_toss, real_inbound))
    fail_message(named + ": the inbound " + in.dir +
                 " or inside it; the toss directory must hold filtered packets alone\n");
  if (!in.quarantine.empty()) {
    std::string real_quarantine;
    if (os::real_path(in.quarantine.c_str(), real_quarantine) && real_quarantine == real_toss)
      fail_message(named +
                   ": the quarantine directory; the tosser would take the killed mail "
                   "from it\n");
  }
}

// The held directory given by -H: where the tosser does not look, and on the
// inbound's file system. The default one is made in the private directory.
void require_held_dir(Inbound& in) {
  if (!in.held_given) {
    in.held_dir = join(in.private_dir, kHeldDir);
    return;
  }
  in.held_dir = absolute(in.held_dir);
  const std::string named = "-H " + shown_name(in.held_dir);
  require_same_file_system(in, in.held_dir, named);
  if (!in.toss_dir.empty()) {
    std::string real_held, real_toss;
    if (os::real_path(in.held_dir.c_str(), real_held) &&
        os::real_path(in.toss_dir.c_str(), real_toss) && real_held == real_toss)
      fail_message(named + ": the toss directory; the tosser would take what is held from it\n");
  }
}

// The end of every round: the private directories go when empty (what
// stays is left for the next run), the report is pushed out, the lock given
// up. The run's exit status.
// "Round: 3 packets, 1 bundle, 2 killed, 0 held in 0s": what the round did,
// in the shape of chaffer's summary, also where it found nothing to do.
std::string round_line(const Inbound& in) {
  auto counted = [](long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "\n" + std::string(make_time_stamp().text) +
         " CHAFFER Round: " + counted(in.packets, "packet", "packets") + ", " +
         counted(in.bundles, "bundle", "bundles") + ", " + std::to_string(in.killed) + " killed, " +
         std::to_string(in.held) + " held in " +
         std::to_string(elapsed_seconds(in.start_tick, tick_now())) + "s";
}

int finish_round(Inbound& in, os::Handle lock) {
  print(round_line(in));
  os::remove_dir(in.filter_dir.c_str());
  if (!in.held_given) os::remove_dir(in.held_dir.c_str());
  os::close(in.private_handle);
  os::remove_dir(in.private_dir.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) trouble(in, error_of("stdout", errno));
  os::close(lock);
  return in.needs_sysop ? 1 : 0;
}

}  // namespace

int run_inbound(int argc, char** argv) {
  if (answered_help(kUsage, argc, argv)) return 0;
  const char* program = argc > 0 ? argv[0] : "chaffer-inbound";
  long wait = kDefaultWait;
  Inbound in;
  int first = parse_options(argc, argv, wait, in);
  if (argc - first != 2) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  os::on_interrupt(interrupted);

  in.dir = absolute(argv[first]);
  in.rules = absolute(argv[first + 1]);
  in.private_dir = join(in.dir, kPrivateDir);
  in.filter_dir = join(in.private_dir, kFilterDir);
  // Before anything is touched: with a rule file that chaffer refuses, every
  // packet of every bundle would reach the tosser unfiltered.
  // A round through the toss directory goes on with them.
  auto rules = std::make_unique<RuleTable>();
  require_plain_for_chaffer(in, argv[first + 1], shown_name(argv[first + 1]));
  load_rules(argv[first + 1], *rules);
  auto match = std::make_unique<MatchTable>();
  require_match_file(in, *match);
  std::vector<std::string> names;
  if (!os::list_dir(in.dir.c_str(), names)) fail_errno(argv[first]);
  require_quarantine(in);
  require_toss_dir(in);
  require_held_dir(in);
  const std::string beside = own_dir(program);
  // A round through the toss directory filters in this process.
  if (in.toss_dir.empty()) in.chaffer = find_program("CHAFFER", "chaffer", beside);
  if (in.toss_dir.empty() && in.chaffer.empty())
    fail_message(
        "chaffer-inbound: no chaffer to run: none beside this program, none on the "
        "PATH, or none where CHAFFER says\n");

  check_private_dir(in);
  const std::string lock_path = join(in.dir, kLockFile);
  os::Handle lock = os::lock_file(lock_path.c_str(), wait);
  if (lock == os::kNoHandle) {
    if (errno == ELOOP || errno == EINVAL)
      fail_message(lock_path + ": " + (errno == ELOOP ? "a symbolic link" : "no plain file") +
                   ", not the lock that chaffer-inbound makes: move it away (nothing was done)\n");
    if (errno != ETIMEDOUT) fail_errno(lock_path);
    note("another chaffer-inbound has " + in.dir + " (waited " + std::to_string(wait) +
         " s); nothing done");
    return kStatusLocked;
  }
  take_private_dir(in);
  in.start_tick = tick_now();

  std::string recover = find_program("CHAFFER_RECOVER", "chaffer-recover", beside);
  if (recover.empty()) {
    note("no chaffer-recover found; what a killed chaffer may have left in " + in.dir +
         " is not looked for");
  } else {
    // The inbound, where loose packets are filtered; the filter directories,
    // where a bundle's packet was; the quarantine, where the killed mail of
    // both went.
    std::vector<std::string> args = {recover, in.dir};
    for (const std::string& bundle : filter_dirs(in)) args.push_back(join(in.filter_dir, bundle));
    if (!in.quarantine.empty()) args.push_back(in.quarantine);
    Uninterrupted hold;
    int status = run_child(recover, args, in.dir);
    // 1: files that only the sysop can put right, none of which is a packet
    // that the tosser takes: the rest of the inbound goes on.
    if (status < 0)
      trouble(in, error_of("cannot run " + recover, errno));
    else if (status == 1)
      note("chaffer-recover left files to the sysop (see above); the rest of " + in.dir +
           " goes on");
    else if (status != 0 && !interrupted_meanwhile())
      trouble(in, "chaffer-recover ended with status " + std::to_string(status));
  }

  if (!in.held_given && !os::make_dir_in(in.private_handle, kHeldDir) && errno != EEXIST)
    fail_errno(in.held_dir);
  if (!in.toss_dir.empty()) {
    run_gate_round(in, *rules, *match);
    return finish_round(in, lock);
  }

  // The inbound as it is now: what goes into it from here on is filtered
  // already.
  if (!os::list_dir(in.dir.c_str(), names)) fail_errno(argv[first]);
  std::sort(names.begin(), names.end());
  std::set<std::string> resumed = go_on_from_earlier(in);
  for (const std::string& name : names) {
    if (!is_packet_name(name)) continue;
    os::FileInfo info;
    const std::string path = join(in.dir, name);
    if (!os::stat_name(path.c_str(), info)) {
      if (errno != ENOENT) trouble(in, error_of(shown_name(path), errno));
      continue;
    }
    // A link would have the tosser read a file elsewhere, a FIFO hang it.
    if (!info.regular) {
      trouble(in, shown_name(name) +
                      ": no plain file; left alone, and nothing should be tossed until it is put "
                      "right");
      continue;
    }
    Uninterrupted hold;
    after_chaffer(in, name, run_chaffer_on(in, name, in.dir));
  }
  for (const std::string& name : names)
    if (is_bundle_name(name) && !resumed.count(name)) unpack_and_deliver(in, name);

  return finish_round(in, lock);
}
