#include "recover/recover.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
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
  /// Every name of a new packet's shape (anything but a directory) by the
  /// temporary name in it: one original claimed twice is acted on for none.
  std::map<std::string, std::vector<std::string>> claims;
  std::set<std::string> told;  ///< the temporary names whose claims the sysop has been told of
  std::vector<Quarantined> quarantined;
  std::set<std::string> claimed;  ///< the quarantine packets that some new packet's run made
  bool all_listed = true;         ///< every directory given could be read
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
  error_line(text + "\n");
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
  os::Handle h = os::open_read_nofollow(path.c_str());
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
  for (const auto& [path, buffer, got] : {std::tuple{&original, a, &got_a}, {&output, b, &got_b}})
    if (!read_start(*path, buffer, sizeof a, *got)) {
      // A FIFO, device, directory or symbolic link is no file of chaffer's.
      if (errno == EINVAL || errno == EISDIR || errno == ELOOP) {
        same = false;
        return true;
      }
      tell_error(r, *path, errno);
      return false;
    }
  same = got_a == sizeof a && got_b == sizeof b && std::memcmp(a, b, sizeof a) == 0;
  return true;
}

// A file that claims to be of a run over another user's packet, made by a
// user who is neither that one nor root, may be anyone's ploy.
bool owned_alike(Recovery& r, const std::string& packet, const std::string& path,
                 const os::FileInfo& info, const std::string& whose, const os::FileInfo& like) {
  if (info.owner == like.owner || info.owner == 0) return true;
  tell_sysop(r, packet + ": " + path + " belongs to user " + std::to_string(info.owner) + " and " +
                    whose + " to user " + std::to_string(like.owner) +
                    ": another user may have made it, so the sysop must settle them (see "
                    "chaffer's log for this packet's run)");
  return false;
}

// Whether the files that claim original as their run's are what that run
// left of it: a new packet and a quarantine packet of their own (chaffer
// makes each anew), owned by the original's owner (chaffer gives them that
// where it may) or by root, each beginning with the original's header, and
// together no larger than a rewrite of it into the two can be. The names
// alone prove nothing where others may write the directory; false, with the
// one line that says why, where the files do not bear the names out.
bool bears_out(Recovery& r, const std::string& packet, const std::string& original,
               const std::string& output, const Quarantined* q) {
  os::FileInfo at_original;
  if (!os::stat_name(original.c_str(), at_original)) {
    tell_error(r, original, errno);
    return false;
  }
  struct Claimer {
    std::string path, what;
    bool quarantine;
    os::FileInfo info;
  };
  std::vector<Claimer> claimers = {{output, "its new packet", false, {}}};
  if (q) {
    const std::string partial = join(q->dir, q->name);
    claimers.push_back({partial, "its quarantine packet " + partial, true, {}});
  }
  for (Claimer& c : claimers) {
    if (!os::stat_name(c.path.c_str(), c.info)) {
      tell_error(r, c.path, errno);
      return false;
    }
    if (c.info.device == at_original.device && c.info.inode == at_original.inode &&
        at_original.inode != 0) {
      tell_sysop(r, packet + ": " + c.path + " is a second name of its original " + original +
                        ", which no run of chaffer makes: settle the two by hand (chaffer-check "
                        "shows their messages)");
      return false;
    }
    if (!owned_alike(r, packet, c.path, c.info, "its original " + original, at_original))
      return false;
  }
  unsigned char head[sizeof(PacketHeader::bytes)], theirs[sizeof head];
  std::size_t got = 0;
  if (!read_start(original, head, sizeof head, got)) {
    tell_error(r, original, errno);
    return false;
  }
  uint64_t written = 0;
  for (const Claimer& c : claimers) {
    // A quarantine packet's header is the original's once more.
    written += !c.quarantine               ? c.info.size
               : c.info.size > sizeof head ? c.info.size - sizeof head
                                           : 0;
    if (c.info.size < sizeof head) continue;  // made, not yet written to
    std::size_t got_theirs = 0;
    if (!read_start(c.path, theirs, sizeof theirs, got_theirs)) {
      tell_error(r, c.path, errno);
      return false;
    }
    if (got < sizeof head || got_theirs < sizeof theirs || std::memcmp(head, theirs, sizeof head)) {
      tell_sysop(r, packet + ": " + original + " does not begin as " + c.what +
                        " does and may be another packet's original: give only the directory "
                        "chaffer ran in and the packet's own");
      return false;
    }
  }
  // A rewrite only leaves messages out; but each file ends in closing zeros
  // that an original may lack, so that the two bytes an original always has
  // past its messages, or may not have at all, are all that is uncertain.
  if (written > at_original.size + 2 * claimers.size()) {
    tell_sysop(r, packet + ": " + original + " has " + std::to_string(at_original.size) +
                      " bytes, too few for what its run wrote (" + output +
                      (q ? " and " + join(q->dir, q->name) : std::string()) +
                      "), and may be another packet's original: give only the directory "
                      "chaffer ran in and the packet's own");
    return false;
  }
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
  if (!bears_out(r, packet, original, output, q) || !drop_quarantine(r, packet, q)) return;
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
  if (!bears_out(r, packet, original, output, q) || !keep_quarantine(r, packet, q)) return;
  delete_original(r, packet, output, original,
                  packet + ": kept the new packet, deleted the original " + original);
}

// The packet path, taken for the original put back, is what the run's files
// are deleted on the word of: a plain file, and of the same owner as they
// are (or they are root's).
bool back_in_place(Recovery& r, const std::string& packet, const std::string& output,
                   const Quarantined* q) {
  os::FileInfo at_packet, info;
  if (!os::stat_name(packet.c_str(), at_packet)) {
    tell_error(r, packet, errno);
    return false;
  }
  if (!at_packet.regular) {
    tell_sysop(r, packet + ": is no plain file, so not the packet of its new packet " + output +
                      ": settle the two by hand (" + output + " is left as it is)");
    return false;
  }
  std::vector<std::string> claimers = {output};
  if (q) claimers.push_back(join(q->dir, q->name));
  for (const std::string& path : claimers) {
    if (!os::stat_name(path.c_str(), info)) {
      tell_error(r, path, errno);
      return false;
    }
    if (!owned_alike(r, packet, path, info, packet, at_packet)) return false;
  }
  return true;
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
  if (!same && !back_in_place(r, packet, output, q)) return;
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
    if (!bears_out(r, packet, original, output, q) || !drop_quarantine(r, packet, q)) return;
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
  const std::vector<std::string>& claims = r.claims[temp];
  if (claims.size() > 1) {
    // Which of them its run made, the names cannot tell, and what a wrong
    // choice does to the original cannot be undone.
    r.named.insert(temp);
    for (const Quarantined& candidate : r.quarantined)
      if (candidate.temp == temp) r.claimed.insert(join(candidate.dir, candidate.name));
    if (!r.told.insert(temp).second) return;
    std::string list;
    for (const std::string& path : claims) list += (list.empty() ? "" : ", ") + path;
    tell_sysop(r, list + ": more than one new packet names the original " + temp +
                      ", so none is acted on: move aside those not of its run (see chaffer's log) "
                      "and run chaffer-recover again");
    return;
  }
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

// Whether the plain files under a and b hold the same bytes; false, with
// errno set and failed naming the one, when either cannot be read.
bool same_bytes(const std::string& a, const std::string& b, bool& same, std::string& failed) {
  os::Handle h[2] = {os::open_read_nofollow(a.c_str()), os::kNoHandle};
  uint64_t size[2] = {0, 0};
  bool ok = h[0] != os::kNoHandle && os::file_size(h[0], size[0]);
  failed = a;
  if (ok) {
    h[1] = os::open_read_nofollow(b.c_str());
    ok = h[1] != os::kNoHandle && os::file_size(h[1], size[1]);
    failed = b;
  }
  same = ok && size[0] == size[1];
  static unsigned char buffer[2][1 << 16];
  while (ok && same) {
    std::size_t got[2] = {0, 0};
    for (int i = 0; i < 2 && ok; ++i) {
      long n = 1;
      while (got[i] < sizeof buffer[i] &&
             (n = os::read(h[i], buffer[i] + got[i], sizeof buffer[i] - got[i])) > 0)
        got[i] += static_cast<std::size_t>(n);
      if (n < 0) {
        ok = false;
        failed = i == 0 ? a : b;
      }
    }
    if (!ok || got[0] == 0) break;
    same = got[0] == got[1] && std::memcmp(buffer[0], buffer[1], got[0]) == 0;
  }
  int err = errno;
  for (os::Handle one : h)
    if (one != os::kNoHandle) os::close(one);
  errno = err;
  return ok;
}

// A release ticket "X.pkt.released" lets chaffer pass X.pkt unfiltered, so
// it lasts while the packet it copies waits in a directory given; once the
// tosser has taken that, the ticket goes, and a packet that comes later
// under the same name is filtered.
void prune_tickets(Recovery& r, const Dir& dir) {
  const std::string end = std::string(".pkt") + kReleasedSuffix;
  for (const std::string& name : dir.names) {
    if (!ends_with(name, end.c_str())) continue;
    const std::string ticket = join(dir.path, name);
    const Found at_ticket = look(ticket, true);
    if (at_ticket == Found::unknown) tell_error(r, ticket, errno);
    if (at_ticket != Found::yes) continue;  // no file of chaffer-release's
    const std::string packet_name = name.substr(0, name.size() - std::strlen(kReleasedSuffix));
    bool in_place = false, failed = false;
    for (const Dir& d : r.dirs) {
      const std::string packet = join(d.path, packet_name);
      const Found found = look(packet, true);  // a FIFO or link there is no copy of it
      if (found == Found::unknown) tell_error(r, packet, errno);
      if (found != Found::yes) {
        failed = failed || found == Found::unknown;
        continue;
      }
      bool same = false;
      std::string which;
      if (!same_bytes(ticket, packet, same, which)) {
        tell_error(r, which, errno);
        failed = true;
      }
      in_place = in_place || same;
    }
    if (in_place || failed) continue;
    if (!os::remove(ticket.c_str())) {
      tell_error(r, ticket + ": cannot delete", errno);
      continue;
    }
    say(ticket + ": deleted the release ticket, its packet is gone");
  }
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
      r.all_listed = false;
      continue;
    }
    Dir dir{argv[i], {}};
    if (!os::list_dir(argv[i], dir.names)) {
      // Still searched for originals: a directory may be searchable and not
      // readable.
      tell_error(r, argv[i], errno);
      dir.names.clear();
      r.all_listed = false;
    }
    std::sort(dir.names.begin(), dir.names.end());
    for (const std::string& name : dir.names) {
      Quarantined q{dir.path, name, "", ""};
      if (split_quarantine_name(name, q.final_name, q.temp)) r.quarantined.push_back(q);
    }
    r.dirs.push_back(dir);
  }
  for (const Dir& dir : r.dirs)
    for (const std::string& name : dir.names) {
      std::string packet_name, temp;
      if (!split_output_name(name, packet_name, temp)) continue;
      const std::string path = join(dir.path, name);
      os::FileInfo info;
      if (os::stat_name(path.c_str(), info) && info.directory) continue;
      r.claims[temp].push_back(path);
    }
  for (const Dir& dir : r.dirs)
    for (const std::string& name : dir.names) recover_packet(r, dir, name);
  for (const Dir& dir : r.dirs) recover_releases(r, dir);
  // Given one directory, recover cannot know which is the inbound; and one
  // it could not read may be the one that holds the packet.
  if (r.dirs.size() > 1 && r.all_listed)
    for (const Dir& dir : r.dirs) prune_tickets(r, dir);
  for (const Dir& dir : r.dirs) report_unnamed(r, dir);
  report_unclaimed(r);
  stdout_written();
  return r.status;
}
