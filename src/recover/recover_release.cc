// chaffer-recover over what chaffer-release left: a quarantine packet held
// aside, a rewrite or a released packet not yet in place, release tickets.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/run_names.h"
#include "recover/recover_internal.h"

namespace recover {
namespace {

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

// What a killed chaffer-release left of the packet X in one directory:
// X.held, the quarantine packet as it was, moved aside only once the
// released packet was on the disk in the inbound; and X.release, a file
// written whole before anything went into place (the released packet in
// the inbound, the rest beside the quarantine packet), or a second name of
// one in place. Each directory is put right on its own: where a step cannot
// be told, the quarantine packet keeps its messages, and a released packet
// in place stays, so a message may be in both, never in neither.
void settle_release(Recovery& r, const std::string& packet) {
  const std::string held = held_name(packet), made = release_new_name(packet);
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

// The packets in dir that a release left files of: "X.pkt.held" and
// "X.pkt.release", as quarantine packets and tossers' packets are named.
void recover_releases_in(Recovery& r, const Dir& dir) {
  std::set<std::string> packets;
  for (const std::string& name : dir.names) {
    std::string packet;
    if (split_release_name(name, packet)) packets.insert(packet);
  }
  for (const std::string& name : packets) settle_release(r, join(dir.path, name));
}

// A release ticket "X.pkt.released" lets chaffer pass X.pkt unfiltered, so
// it lasts while the packet it copies waits in a directory given; once the
// tosser has taken that, the ticket goes, and a packet that comes later
// under the same name is filtered.
void prune_tickets(Recovery& r, const Dir& dir) {
  for (const std::string& name : dir.names) {
    std::string packet_name;
    if (!split_ticket_name(name, packet_name)) continue;
    const std::string ticket = join(dir.path, name);
    const Found at_ticket = look(ticket, true);
    if (at_ticket == Found::unknown) tell_error(r, ticket, errno);
    if (at_ticket != Found::yes) continue;  // no file of chaffer-release's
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
      if (!same_contents(ticket, packet, same, &which)) {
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

void recover_releases(Recovery& r) {
  for (const Dir& dir : r.dirs) recover_releases_in(r, dir);
  // Given one directory, recover cannot know which is the inbound; and one
  // it could not read may be the one that holds the packet.
  if (r.dirs.size() > 1 && r.all_listed)
    for (const Dir& dir : r.dirs) prune_tickets(r, dir);
}

}  // namespace recover
