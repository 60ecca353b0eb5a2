// chaffer-recover over what runs of chaffer left: new packets, their
// originals and their quarantine packets, tied together by the names that
// run_names.h builds and parses.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/run_names.h"
#include "recover/recover_internal.h"

namespace recover {
namespace {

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
// together no larger than a rewrite of it into the two can be, the records
// of the kills in the quarantine packet left out. The names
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
    // A quarantine packet's header is the original's once more, and the
    // records of the kills are its own.
    uint64_t records = 0;
    if (c.quarantine && !kill_record_bytes(c.path, records)) {
      tell_error(r, c.path, errno);
      return false;
    }
    const uint64_t own = sizeof head + records;
    written += !c.quarantine ? c.info.size : c.info.size > own ? c.info.size - own : 0;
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

}  // namespace

void recover_runs(Recovery& r) {
  for (const Dir& dir : r.dirs)
    for (const std::string& name : dir.names) {
      Quarantined q{dir.path, name, "", ""};
      if (split_quarantine_name(name, q.final_name, q.temp)) r.quarantined.push_back(q);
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
}

void report_run_leftovers(Recovery& r) {
  for (const Dir& dir : r.dirs) report_unnamed(r, dir);
  report_unclaimed(r);
}

}  // namespace recover
