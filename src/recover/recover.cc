#include "recover/recover.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/run_names.h"

namespace {

struct Dir {
  std::string path;
  std::vector<std::string> names;  ///< sorted, so that the lines come in one order
};

// A quarantine packet that its run has not given its final name: "FINAL.T.quarantine".
struct Quarantined {
  std::string dir, name, final_name, temp;
};

struct Recovery {
  std::vector<Dir> dirs;
  std::set<std::string> named;  ///< the temporary names that some new packet names
  std::vector<Quarantined> quarantined;
  std::set<std::string> claimed;  ///< the quarantine packets that some new packet's run made
  int status = 0;
};

// Paths as chaffer prints them: a name in the current directory stands alone.
std::string join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (*os::last_component(dir.c_str()) == '\0') return dir + name;
  return dir + "/" + name;
}

void say(const std::string& line) { print(line + "\n"); }

// After the lines on standard output, so that a shared log reads in order.
void tell_sysop(Recovery& r, const std::string& text) {
  std::fflush(stdout);
  std::fputs((text + "\n").c_str(), stderr);
  r.status = 1;
}

void tell_error(Recovery& r, const std::string& label, int err) {
  tell_sysop(r, label + ": " + os::error_text(err));
}

enum class Found { no, yes, unknown };

// Whether something is there under path; only a plain file when plain is set,
// as chaffer makes nothing else. Unknown, with errno set, when the test itself
// failed.
Found look(const std::string& path, bool plain) {
  os::FileInfo info;
  if (os::stat_name(path.c_str(), info)) return !plain || info.regular ? Found::yes : Found::no;
  return errno == ENOENT || errno == ENOTDIR ? Found::no : Found::unknown;
}

// Splits a new packet's name "NAME.TAA.AAA.chaffer" into NAME and TAA.AAA;
// false for any other name.
bool split_output_name(const std::string& name, std::string& packet_name, std::string& temp) {
  const std::size_t suffix = std::strlen(kOutputSuffix);
  const std::size_t temp_size = std::strlen("TAA.AAA");
  if (name.size() < 1 + 1 + temp_size + suffix) return false;
  std::size_t at = name.size() - suffix - temp_size;
  if (name.compare(at + temp_size, suffix, kOutputSuffix) != 0 || name[at - 1] != '.') return false;
  temp = name.substr(at, temp_size);
  packet_name = name.substr(0, at - 1);
  return is_temp_name(temp);
}

// Splits a quarantine packet's name of its run "FINAL.TAA.AAA.quarantine"
// into FINAL and TAA.AAA; false for any other name.
bool split_quarantine_name(const std::string& name, std::string& final_name, std::string& temp) {
  const std::size_t suffix = std::strlen(kQuarantineSuffix);
  const std::size_t temp_size = std::strlen("TAA.AAA");
  if (name.size() < 1 + 1 + temp_size + suffix) return false;
  std::size_t at = name.size() - suffix - temp_size;
  if (name.compare(at + temp_size, suffix, kQuarantineSuffix) != 0 || name[at - 1] != '.')
    return false;
  temp = name.substr(at, temp_size);
  final_name = name.substr(0, at - 1);
  return is_temp_name(temp);
}

// The first size bytes of a file, or fewer where it is shorter.
bool read_start(const std::string& path, unsigned char* buffer, std::size_t size,
                std::size_t& got) {
  os::Handle h = os::open_read(path.c_str());
  if (h == os::kNoHandle) return false;
  got = 0;
  long n = 1;
  while (got < size && (n = os::read(h, buffer + got, size - got)) > 0)
    got += static_cast<std::size_t>(n);
  int err = errno;
  os::close(h);
  errno = err;
  return n >= 0;
}

// A run copies the packet header as it is, so a committed new packet begins
// with its original's. The names alone would pair a new packet with any
// original of its temporary name, and a wrong pair here costs that original.
bool same_start(Recovery& r, const std::string& original, const std::string& output, bool& same) {
  // (Also a quarantine packet and its rewrite, which a release begins with the same header.)
  unsigned char a[sizeof(PacketHeader::bytes)], b[sizeof a];
  std::size_t got_a = 0, got_b = 0;
  if (!read_start(original, a, sizeof a, got_a)) {
    tell_error(r, original, errno);
    return false;
  }
  if (!read_start(output, b, sizeof b, got_b)) {
    tell_error(r, output, errno);
    return false;
  }
  same = got_a == sizeof a && got_b == sizeof b && std::memcmp(a, b, sizeof a) == 0;
  return true;
}

// The packet path must be on the disk before the name that would undo it goes.
bool synced(Recovery& r, const std::string& packet) {
  if (os::sync_parent_dir(packet.c_str())) return true;
  tell_error(r, packet + ": cannot sync its directory", errno);
  return false;
}

void delete_file(Recovery& r, const std::string& path) {
  if (!os::remove(path.c_str())) tell_error(r, path + ": cannot delete", errno);
}

// The quarantine packet of a run that committed gets its final name, never
// replacing a file, on the disk before the name that says whose it is goes,
// and before the run's original does.
bool keep_quarantine(Recovery& r, const std::string& packet, const Quarantined* q) {
  if (!q) return true;
  const std::string partial = join(q->dir, q->name), final_path = join(q->dir, q->final_name);
  bool linked = true;
  switch (look(final_path, false)) {
    case Found::unknown:
      tell_error(r, final_path, errno);
      return false;
    case Found::yes: {
      bool same = false;
      if (!os::same_file(final_path.c_str(), partial.c_str(), same)) {
        tell_error(r, final_path, errno);
        return false;
      }
      if (!same) {
        tell_sysop(r, packet + ": " + final_path + " is another file, and " + partial +
                          " holds the messages that its run killed: move it to a free name "
                          "ending in .pkt (mv -n) and run chaffer-recover again");
        return false;
      }
      break;
    }
    case Found::no: {
      const Named named = name_noreplace(partial.c_str(), final_path.c_str());
      if (named == Named::failed) {
        tell_error(r, packet + ": cannot name the quarantine packet " + final_path, errno);
        return false;
      }
      linked = named == Named::second_name;
      break;
    }
  }
  if (!synced(r, final_path)) return false;
  if (linked && !os::remove(partial.c_str())) {
    tell_error(r, partial + ": cannot delete", errno);
    return false;
  }
  say(packet + ": kept the quarantine packet " + partial + " as " + final_path);
  return true;
}

// The quarantine packet of a run that did not commit goes before anything
// else of the run, as in chaffer's undo: its messages are all in the
// original. Its final name goes too where it is the same file (an undo
// stopped halfway); another file of that name is not the run's.
bool drop_quarantine(Recovery& r, const std::string& packet, const Quarantined* q) {
  if (!q) return true;
  const std::string partial = join(q->dir, q->name), final_path = join(q->dir, q->final_name);
  bool second = false;
  switch (look(final_path, false)) {
    case Found::unknown:
      tell_error(r, final_path, errno);
      return false;
    case Found::yes:
      if (!os::same_file(final_path.c_str(), partial.c_str(), second)) {
        tell_error(r, final_path, errno);
        return false;
      }
      break;
    case Found::no:
      break;
  }
  if (second && !os::remove(final_path.c_str())) {
    tell_error(r, final_path + ": cannot delete", errno);
    return false;
  }
  if (!os::remove(partial.c_str())) {
    tell_error(r, partial + ": cannot delete", errno);
    return false;
  }
  say(packet + ": deleted the unfinished quarantine packet " + partial);
  return true;
}

// Killed before the commit: the packet path is empty and the new packet
// never went in.
void put_back(Recovery& r, const std::string& packet, const std::string& output,
              const std::string& original, const Quarantined* q) {
  if (!drop_quarantine(r, packet, q)) return;
  if (!os::move_noreplace(original.c_str(), packet.c_str())) {
    tell_error(r, packet + ": cannot put back the original from " + original, errno);
    return;
  }
  say(packet + ": put back the original from " + original);
  if (synced(r, packet)) delete_file(r, output);
}

// The original goes only once what stands under the packet path is on the
// disk, and the new packet's own name last: until then the names still say
// what the files are.
void delete_original(Recovery& r, const std::string& packet, const std::string& output,
                     const std::string& original, const std::string& line) {
  if (!synced(r, packet)) return;
  if (!os::remove(original.c_str())) {
    tell_error(r, original + ": cannot delete", errno);
    return;
  }
  say(line);
  delete_file(r, output);
}

// Killed in the commit, after the new packet took the packet path.
void finish_commit(Recovery& r, const std::string& packet, const std::string& output,
                   const std::string& original, const Quarantined* q) {
  bool same = false;
  if (!same_start(r, original, output, same)) return;
  if (!same) {
    tell_sysop(r, packet + ": " + original +
                      " does not begin as its new packet does and may be another packet's "
                      "original: give only the directory chaffer ran in and the packet's own");
    return;
  }
  if (!keep_quarantine(r, packet, q)) return;
  delete_original(r, packet, output, original,
                  packet + ": kept the new packet, deleted the original " + original);
}

// The original is back or gone, and the packet path holds the mail: the new
// packet's own name is all that is left of the run.
void delete_output(Recovery& r, const std::string& packet, const std::string& output,
                   const Quarantined* q) {
  bool same = false;
  if (!os::same_file(packet.c_str(), output.c_str(), same)) {
    tell_error(r, packet, errno);
    return;
  }
  if (!(same ? keep_quarantine(r, packet, q) : drop_quarantine(r, packet, q))) return;
  if (!synced(r, packet)) return;
  if (!os::remove(output.c_str())) {
    tell_error(r, output + ": cannot delete", errno);
    return;
  }
  say(same ? packet + ": kept the new packet, deleted its second name " + output
           : packet + ": kept as it is, deleted the abandoned new packet " + output);
}

// The packet path, the new packet and the original are all there: which of
// the two the packet path holds tells how far the run got.
void settle_all_three(Recovery& r, const std::string& packet, const std::string& output,
                      const std::string& original, const Quarantined* q) {
  bool is_output = false, is_original = false;
  if (!os::same_file(packet.c_str(), output.c_str(), is_output) ||
      !os::same_file(packet.c_str(), original.c_str(), is_original)) {
    tell_error(r, packet, errno);
  } else if (is_output) {
    finish_commit(r, packet, output, original, q);
  } else if (is_original) {
    // Killed in a move made of a link and an unlink, where the system has no
    // rename that refuses to replace: the original has both names.
    if (!drop_quarantine(r, packet, q)) return;
    delete_original(r, packet, output, original,
                    packet + ": kept the original, deleted its second name " + original);
  } else {
    tell_sysop(r, packet + ": holds neither its original " + original + " nor its new packet " +
                      output + ": keep under " + packet +
                      " the one of the three that belongs there (chaffer-check shows their "
                      "messages), and delete the other two");
  }
}

void recover_packet(Recovery& r, const Dir& dir, const std::string& name) {
  std::string packet_name, temp;
  if (!split_output_name(name, packet_name, temp)) return;
  const std::string output = join(dir.path, name);
  switch (look(output, true)) {
    case Found::no:
      return;  // not chaffer's, or gone with an earlier packet's
    case Found::unknown:
      tell_error(r, output, errno);
      return;
    case Found::yes:
      break;
  }
  r.named.insert(temp);
  const std::string packet = join(dir.path, packet_name);

  // Its run's quarantine packet, if it made one: of its temporary name, and
  // named after its packet.
  std::vector<std::string> mine;
  const Quarantined* q = nullptr;
  for (const Quarantined& candidate : r.quarantined) {
    if (candidate.temp != temp || !is_quarantine_name_of(candidate.final_name, packet_name.c_str()))
      continue;
    std::string path = join(candidate.dir, candidate.name);
    if (look(path, true) != Found::yes) continue;  // gone with an earlier packet's, or no file
    r.claimed.insert(path);
    mine.push_back(path);
    q = &candidate;
  }
  if (mine.size() > 1) {
    std::string list;
    for (const std::string& path : mine) list += (list.empty() ? "" : ", ") + path;
    tell_sysop(r, packet + ": more than one quarantine packet may be its run's (" + list +
                      "): move aside those of other runs (see chaffer's log for the time of this "
                      "one) and run chaffer-recover again");
    return;
  }

  std::vector<std::string> originals;
  for (const Dir& d : r.dirs) {
    std::string path = join(d.path, temp);
    Found found = look(path, true);
    if (found == Found::unknown) {
      tell_error(r, path, errno);
      return;
    }
    if (found == Found::yes) originals.push_back(path);
  }
  Found at_packet = look(packet, false);
  if (at_packet == Found::unknown) {
    tell_error(r, packet, errno);
    return;
  }

  if (originals.size() > 1) {
    std::string list;
    for (const std::string& path : originals) list += (list.empty() ? "" : ", ") + path;
    tell_sysop(r, packet + ": its original " + temp + " is in more than one directory given (" +
                      list + "): give only the directory chaffer ran in and the packet's own");
  } else if (originals.empty()) {
    if (at_packet == Found::yes) {
      delete_output(r, packet, output, q);
    } else {
      tell_sysop(r, packet + ": its original " + temp +
                        " is in no directory given: add the directory chaffer ran in (" + output +
                        " is left as it is)");
    }
  } else if (at_packet == Found::no) {
    put_back(r, packet, output, originals[0], q);
  } else {
    settle_all_three(r, packet, output, originals[0], q);
  }
}

// What no new packet names may be the only copy of its mail: it stays.
void report_unnamed(Recovery& r, const Dir& dir) {
  for (const std::string& name : dir.names) {
    if (!is_temp_name(name) || r.named.count(name)) continue;
    std::string path = join(dir.path, name);
    Found found = look(path, true);
    if (found == Found::unknown) {
      tell_error(r, path, errno);
    } else if (found == Found::yes) {
      tell_sysop(r, path +
                        ": an original that no new packet names: if its packet (see chaffer's log) "
                        "is missing, move it back there; if the packet there is its rewrite, "
                        "delete it");
    }
  }
}

// A quarantine packet under its run's name that no new packet in the
// directories given names: a second name of one in place goes; any other
// may be the only copy of the messages its run killed.
void report_unclaimed(Recovery& r) {
  for (const Quarantined& q : r.quarantined) {
    const std::string partial = join(q.dir, q.name), final_path = join(q.dir, q.final_name);
    if (r.claimed.count(partial)) continue;
    Found found = look(partial, true);
    if (found == Found::unknown) tell_error(r, partial, errno);
    if (found != Found::yes) continue;
    bool same = false;
    if (look(final_path, false) == Found::yes &&
        !os::same_file(final_path.c_str(), partial.c_str(), same)) {
      tell_error(r, final_path, errno);
      continue;
    }
    if (!same) {
      tell_sysop(r, partial +
                        ": a quarantine packet that no new packet names: if the rewrite of "
                        "its packet is in place (see chaffer's log), move it to " +
                        final_path + " (mv -n); if its original is back, delete it");
    } else if (!os::remove(partial.c_str())) {
      tell_error(r, partial + ": cannot delete", errno);
    } else {
      say(final_path + ": kept the quarantine packet, deleted its second name " + partial);
    }
  }
}

// What a killed chaffer-release left of the packet X in one directory:
// X.held, the quarantine packet as it was, moved aside only once the
// released packet was on the disk in the inbound; and X.release, a file
// written whole before anything went into place (the released packet in
// the inbound, the rest beside the quarantine packet), or a second name of
// one in place. Each directory is put right on its own: where a step cannot
// be told, the quarantine packet keeps its messages, and a released packet
// in place stays, so a message may be in both, never in neither.
void settle_release(Recovery& r, const std::string& packet) {
  const std::string held = packet + ".held", made = packet + ".release";
  Found at_packet = look(packet, false), at_held = look(held, true), at_made = look(made, true);
  for (const auto& [path, found] :
       {std::pair{&packet, at_packet}, {&held, at_held}, {&made, at_made}})
    if (found == Found::unknown) {
      tell_error(r, *path, errno);
      return;
    }
  auto same = [&](const std::string& a, const std::string& b, bool& is) {
    if (os::same_file(a.c_str(), b.c_str(), is)) return true;
    tell_error(r, a, errno);
    return false;
  };
  auto remove = [&](const std::string& path) {
    if (os::remove(path.c_str())) return true;
    tell_error(r, path + ": cannot delete", errno);
    return false;
  };

  if (at_held == Found::yes && at_packet == Found::yes) {
    bool halfway = false, rewrite = false;
    if (!same(packet, held, halfway)) return;
    if (halfway) {
      // A move made of a link and an unlink, to the held name or back: the
      // quarantine packet as it was has both names, and keeps its own.
      if (!synced(r, packet) || !remove(held)) return;
      say(packet + ": kept as it was, deleted its second name " + held);
      at_held = Found::no;
    } else {
      if (at_made == Found::yes ? !same(packet, made, rewrite)
                                : !same_start(r, held, packet, rewrite))
        return;
      if (!rewrite) {
        tell_sysop(r, held + ": the quarantine packet as it was before a release, beside " +
                          packet + ", which is not its rewrite: keep under " + packet +
                          " the one that belongs there (chaffer-check shows their messages) and "
                          "delete the other");
        return;
      }
      // Stopped after its rewrite went into place.
      if (!synced(r, packet) || !remove(held)) return;
      if (at_made == Found::yes && !remove(made)) return;
      say(packet + ": finished the release, deleted " + held);
      return;
    }
  }
  if (at_held == Found::yes) {
    // Stopped between the two moves: the released messages are in the
    // inbound on the disk. Its rewrite, made whole before, goes in place;
    // with none (all released, or an undo that got as far as removing it)
    // the quarantine packet goes back as it was.
    if (at_made == Found::no) {
      if (!os::move_noreplace(held.c_str(), packet.c_str())) {
        tell_error(r, packet + ": cannot put back the quarantine packet from " + held, errno);
        return;
      }
      if (!synced(r, packet)) return;
      say(packet + ": put back the quarantine packet as it was from " + held);
      return;
    }
    const Named named = name_noreplace(made.c_str(), packet.c_str());
    if (named == Named::failed) {
      tell_error(r, packet + ": cannot put its rewrite in place from " + made, errno);
      return;
    }
    const bool linked = named == Named::second_name;
    if (!synced(r, packet) || !remove(held)) return;
    if (linked && !remove(made)) return;
    say(packet + ": finished the release from " + made + ", deleted " + held);
    return;
  }
  if (at_made == Found::no) return;
  // No held name: either nothing had gone into place, or what did still
  // stands and this is its second name.
  bool in_place = false;
  if (at_packet == Found::yes && !same(packet, made, in_place)) return;
  if (in_place && !synced(r, packet)) return;
  if (!remove(made)) return;
  say(in_place                  ? packet + ": kept it, deleted its second name " + made
      : at_packet == Found::yes ? packet + ": kept as it is, deleted the unfinished " + made
                                : packet + ": deleted the unfinished " + made);
}

bool ends_with(const std::string& name, const char* end) {
  std::size_t n = std::strlen(end);
  return name.size() > n && name.compare(name.size() - n, n, end) == 0;
}

// The packets in dir that a release left files of: "X.pkt.held" and
// "X.pkt.release", as quarantine packets and tossers' packets are named.
void recover_releases(Recovery& r, const Dir& dir) {
  std::set<std::string> packets;
  for (const std::string& name : dir.names) {
    for (const char* end : {".pkt.held", ".pkt.release"})
      if (ends_with(name, end))
        packets.insert(name.substr(0, name.size() - std::strlen(end)) + ".pkt");
  }
  for (const std::string& name : packets) settle_release(r, join(dir.path, name));
}

}  // namespace

int run_recover(int argc, char** argv) {
  static constexpr Usage kUsage{"chaffer-recover", "dir ..."};
  if (answered_help(kUsage, argc, argv)) return 0;
  if (argc < 2) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();

  Recovery r;
  for (int i = 1; i < argc; ++i) {
    // A directory given twice under two names would hold each original twice.
    bool again = false;
    for (const Dir& d : r.dirs) {
      bool same = false;
      if (os::same_file(argv[i], d.path.c_str(), same) && same) again = true;
    }
    if (again) continue;
    if (!*argv[i]) {
      tell_error(r, argv[i], ENOENT);  // as opendir says, and no name to join paths to
      continue;
    }
    Dir dir{argv[i], {}};
    if (!os::list_dir(argv[i], dir.names)) {
      // Still searched for originals: a directory may be searchable and not
      // readable.
      tell_error(r, argv[i], errno);
      dir.names.clear();
    }
    std::sort(dir.names.begin(), dir.names.end());
    for (const std::string& name : dir.names) {
      Quarantined q{dir.path, name, "", ""};
      if (split_quarantine_name(name, q.final_name, q.temp)) r.quarantined.push_back(q);
    }
    r.dirs.push_back(dir);
  }
  for (const Dir& dir : r.dirs)
    for (const std::string& name : dir.names) recover_packet(r, dir, name);
  for (const Dir& dir : r.dirs) recover_releases(r, dir);
  for (const Dir& dir : r.dirs) report_unnamed(r, dir);
  report_unclaimed(r);
  stdout_written();
  return r.status;
}
