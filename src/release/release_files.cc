#include "release/release_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "program/program.h"
#include "program/run_names.h"
#include "stream/stream.h"

namespace {

// The quarantine packet back as it was first, then away with what the
// inbound got. Every message is in the quarantine packet or under its held
// name whatever fails here, so a step that fails is reported and the rest go
// on.
void undo_release(void* context) {
  ReleaseFiles& f = *static_cast<ReleaseFiles*>(context);
  os::close_taken(f.rest_handle);
  os::close_taken(f.packet_handle);
  os::close_taken(f.ticket_handle);
  if (f.aside) {
    if (f.rest_place != ReleaseFiles::nowhere) os::remove(f.quarantine.c_str());
    if (!os::move_noreplace(f.held.c_str(), f.quarantine.c_str())) {
      warn_errno("cannot move " + f.held + " back to " + f.quarantine, errno);
    }
  }
  if (!f.rest.empty() && f.rest_place != ReleaseFiles::moved) os::remove(f.rest.c_str());
  bool keep_ticket = false;
  if (f.packet_place != ReleaseFiles::nowhere) {
    // A packet under that name that is not ours any more (the tosser took
    // ours, and another came) stays.
    bool ours = f.packet_place == ReleaseFiles::moved;
    if (!ours) {
      bool same = false;
      ours = os::same_file(f.packet.c_str(), f.packet_new.c_str(), same) && same;
    }
    if (ours && !os::remove(f.packet.c_str())) {
      warn_errno("cannot remove " + f.packet, errno);
      // Then the ticket stays too, so that chaffer passes the packet that
      // stays rather than killing its messages into a second quarantine
      // packet.
      keep_ticket = true;
    }
  }
  if (!f.packet_new.empty() && f.packet_place != ReleaseFiles::moved)
    os::remove(f.packet_new.c_str());
  if (f.ticket_place != ReleaseFiles::nowhere && !keep_ticket) os::remove(f.ticket.c_str());
  if (!f.ticket_new.empty() && f.ticket_place != ReleaseFiles::moved)
    os::remove(f.ticket_new.c_str());
}

void interrupted(int sig) { os::end_by_signal(sig); }

std::string in_directory(const char* dir, const std::string& name) {
  std::string path = dir;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

// Whether a name is free, ending the run when that cannot be told.
bool name_free(const std::string& name) {
  const os::NameState state = os::name_state(name.c_str());
  if (state == os::NameState::unknown) fail_errno(name);
  return state == os::NameState::free;
}

// Gives the file made as made the name to as well (or only, where the file
// system has no links), never replacing a file.
ReleaseFiles::Place put_in_place(const std::string& made, const std::string& to,
                                 const char* label) {
  const Named named = name_noreplace(made.c_str(), to.c_str());
  if (named == Named::failed) fail_errno(label);
  return named == Named::second_name ? ReleaseFiles::linked : ReleaseFiles::moved;
}

}  // namespace

namespace {

// Whether the directory inner is outer or lies below it, both as the system
// resolves them (links, "." and ".." taken out).
bool within(const std::string& inner, const std::string& outer) {
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  if (inner.size() == outer.size()) return true;
  const char next = inner[outer.size()];
  const char last = outer.back();
  return next == '/' || next == '\\' || last == '/' || last == '\\';
}

// A release into the quarantine would only move messages from one of its
// packets into another, and chaffer, passing the packet by its ticket,
// would never see it: the tosser reads another directory. The quarantine is
// CHAFFER_QUARANTINE and the quarantine packet's own directory: where the
// packet has a quarantine packet's name, that and what lies below it, else
// that directory alone (a packet copied elsewhere, beside the inbound).
void refuse_quarantine_as_inbound(const char* inbound, const std::string& quarantine_dir,
                                  bool quarantine_named) {
  std::string at;
  if (!os::real_path(inbound, at)) fail_errno(inbound);
  std::vector<std::pair<std::string, bool>> quarantines = {{quarantine_dir, quarantine_named}};
  const char* named = std::getenv("CHAFFER_QUARANTINE");
  if (named && *named) quarantines.push_back({named, true});
  for (const auto& [q, below_too] : quarantines) {
    std::string resolved;
    if (!os::real_path(q.c_str(), resolved)) continue;
    if (at == resolved)
      fail_message(shown_name(inbound) + ": is the quarantine directory " + shown_name(q) +
                   ", where no tosser reads: give the inbound that the tosser takes packets "
                   "from\n");
    if (below_too && within(at, resolved))
      fail_message(shown_name(inbound) + ": lies inside the quarantine directory " + shown_name(q) +
                   ", where no tosser reads: give the inbound that the tosser takes packets "
                   "from\n");
  }
}

}  // namespace

void require_release_dirs(const char* inbound, const char* quarantine) {
  if (!os::usable_directory(inbound)) fail_errno(inbound);
  const std::string quarantine_dir = os::directory_of(quarantine);
  if (!os::usable_directory(quarantine_dir.c_str())) fail_errno(quarantine_dir);
  refuse_quarantine_as_inbound(inbound, quarantine_dir,
                               is_quarantine_file_name(os::last_component(quarantine)));
}

void hold_quarantine_name(ReleaseFiles& files, const char* quarantine) {
  files.quarantine = quarantine;
  files.held = held_name(files.quarantine);
  switch (os::name_state(files.held.c_str())) {
    case os::NameState::free:
      break;
    case os::NameState::taken:
      fail_errno(files.held, EEXIST);
    case os::NameState::unknown:
      fail_errno(files.held);
  }
}

void watch_release(ReleaseFiles& files) {
  // Halfway, a release would leave names that the sysop has to sort out by
  // hand.
  os::on_interrupt(interrupted);
  os::hold_interrupts(true);
  set_fail_undo(undo_release, &files);
}

void create_released(ReleaseFiles& f, const char* inbound, const os::FileInfo& like) {
  // The ticket is named as the released packet, beside the quarantine
  // packet, whose directory chaffer is given as CHAFFER_QUARANTINE. A ticket
  // left by an earlier release of that name would pass another packet, so
  // its names must be free too.
  const std::size_t slash = f.quarantine.find_last_of("/\\");
  const std::string ticket_prefix =
      slash == std::string::npos ? "" : f.quarantine.substr(0, slash + 1);
  uint32_t n = static_cast<uint32_t>(os::clock_seconds());
  for (long tries = 0; tries < 65536; ++tries, ++n) {
    const std::string name = fresh_name(n);
    std::string packet = in_directory(inbound, name);
    if (!name_free(packet)) continue;
    std::string ticket = ticket_name(ticket_prefix + name);
    if (!name_free(ticket) || !name_free(release_new_name(ticket))) continue;
    std::string made = release_new_name(packet);
    os::Handle h = os::create_new(made.c_str(), like.mode);
    if (h == os::kNoHandle) {
      if (errno == EEXIST) continue;
      fail_errno(made);
    }
    f.packet = packet;
    f.packet_new = made;
    f.ticket = ticket;
    f.packet_handle = h;
    if (!os::copy_owner(h, like)) fail_errno(made);
    return;
  }
  fail_message(std::string(inbound) + ": no free packet name\n");
}

void create_rest(ReleaseFiles& files, const os::FileInfo& like) {
  std::string made = release_new_name(files.quarantine);
  files.rest_handle = os::create_new(made.c_str(), like.mode);
  if (files.rest_handle == os::kNoHandle) fail_errno(made);
  files.rest = made;
  if (!os::copy_owner(files.rest_handle, like)) fail_errno(made);
}

void finish_file(os::Handle& h, const char* sync_label, const char* close_label) {
  if (!os::sync(h)) fail_errno(sync_label);
  if (!os::close_taken(h)) fail_errno(close_label);
}

void write_ticket(ReleaseFiles& f, const os::FileInfo& like, unsigned char* buffer) {
  const std::string made = release_new_name(f.ticket);
  f.ticket_handle = os::create_new(made.c_str(), like.mode);
  if (f.ticket_handle == os::kNoHandle) fail_errno(made);
  f.ticket_new = made;
  if (!os::copy_owner(f.ticket_handle, like)) fail_errno(made);
  const os::Handle input = os::open_read(f.packet_new.c_str());
  if (input == os::kNoHandle) fail_errno(f.packet_new);
  for (;;) {
    const long n = os::read(input, buffer, kStreamBuffer);
    if (n < 0) fail_errno("ticket-read");
    if (n == 0) break;
    if (!os::write_all(f.ticket_handle, buffer, static_cast<std::size_t>(n)))
      fail_errno("ticket-write");
  }
  os::close(input);  // read to its end: nothing hangs on its close
  finish_file(f.ticket_handle, "ticket-sync", "ticket-close");
}

void commit_release(ReleaseFiles& files) {
  // On the disk before the released packet can be seen, so that chaffer,
  // seeing it, finds the ticket that passes it.
  files.ticket_place = put_in_place(files.ticket_new, files.ticket, "ticket-move");
  if (!os::sync_parent_dir(files.ticket.c_str())) fail_errno("ticket-dirsync");

  // The tosser may take the released packet from here on, so it must be on
  // the disk before the quarantine packet loses its messages.
  files.packet_place = put_in_place(files.packet_new, files.packet, "release-move");
  if (!os::sync_parent_dir(files.packet.c_str())) fail_errno("release-dirsync");
  if (!os::move_noreplace(files.quarantine.c_str(), files.held.c_str()))
    fail_errno("quarantine-move");
  files.aside = true;
  if (!files.rest.empty())
    files.rest_place = put_in_place(files.rest, files.quarantine, "quarantine-move");
  if (!os::sync_parent_dir(files.quarantine.c_str())) fail_errno("quarantine-dirsync");
  set_fail_undo(nullptr, nullptr);
}

void remove_spare_names(ReleaseFiles& files) {
  // The tosser's dupe check catches any message that comes back twice.
  os::remove(files.held.c_str());
  if (files.rest_place == ReleaseFiles::linked) os::remove(files.rest.c_str());
  if (files.packet_place == ReleaseFiles::linked) os::remove(files.packet_new.c_str());
  if (files.ticket_place == ReleaseFiles::linked) os::remove(files.ticket_new.c_str());
  os::hold_interrupts(false);
}
