#include "release/release.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fail/fail.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/run_names.h"

namespace {

// What a file is called while a release writes it, before it goes into
// place; no tosser takes a file so named.
constexpr const char* kNewSuffix = ".release";
// The quarantine packet's name while its rewrite takes its place.
constexpr const char* kHeldSuffix = ".held";

// Everything a release makes on disk, for the undo. The ticket goes beside the
// quarantine packet first, so that chaffer passes the released packet from
// the moment the tosser can see it; the released packet goes into the inbound
// next and the quarantine packet changes after, so that a crash between the
// two leaves a released message in both places, never in neither.
struct ReleaseFiles {
  enum Place { nowhere, linked, moved };
  std::string quarantine;  // the quarantine packet
  std::string held;        // its name while the rewrite takes its place
  std::string rest;        // the rewrite, once made (Q.release)
  std::string packet;      // the released packet's name in the inbound
  std::string packet_new;  // the released packet, once made (P.release)
  std::string ticket;      // its copy beside the quarantine packet (P.released)
  std::string ticket_new;  // the copy, once made (P.released.release)
  os::Handle rest_handle = os::kNoHandle;
  os::Handle packet_handle = os::kNoHandle;
  os::Handle ticket_handle = os::kNoHandle;
  Place ticket_place = nowhere;  // the ticket under its name
  Place packet_place = nowhere;  // the released packet under its name
  bool aside = false;            // the quarantine packet under the held name
  Place rest_place = nowhere;    // the rewrite under the quarantine packet's name
};

void put_error(const std::string& text) { os::write_error(text.c_str()); }

void close_handle(os::Handle& h) {
  if (h == os::kNoHandle) return;
  os::close(h);
  h = os::kNoHandle;
}

// The quarantine packet back as it was first, then away with what the
// inbound got. Every message is in the quarantine packet or under its held
// name whatever fails here, so a step that fails is reported and the rest go
// on.
void undo_release(void* context) {
  ReleaseFiles& f = *static_cast<ReleaseFiles*>(context);
  close_handle(f.rest_handle);
  close_handle(f.packet_handle);
  close_handle(f.ticket_handle);
  if (f.aside) {
    if (f.rest_place != ReleaseFiles::nowhere) os::remove(f.quarantine.c_str());
    if (!os::move_noreplace(f.held.c_str(), f.quarantine.c_str())) {
      int err = errno;
      put_error("cannot move " + f.held + " back to " + f.quarantine + ": " + os::error_text(err) +
                "\n");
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
      int err = errno;
      put_error("cannot remove " + f.packet + ": " + os::error_text(err) + "\n");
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

// A message number as chaffer-check shows it: digits only, from 1; 0 for
// anything else, and a number too large for any packet stays too large.
long message_number(const char* text) {
  if (!*text) return 0;
  long n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (n < 1000000000L) n = n * 10 + (*p - '0');
  }
  return n;
}

std::string in_directory(const char* dir, const std::string& name) {
  std::string path = dir;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

// Reads the packet at path as chaffer-check does, all of it, up to its end:
// its size, header and message count. A packet that cannot be read whole ends
// the run with the message chaffer gives.
struct Scan {
  uint64_t size = 0;
  long messages = 0;
};

Scan scan_packet(const char* path, MessageFields& message, unsigned char* buffer) {
  os::Handle input = os::open_read(path);
  if (input == os::kNoHandle) fail_errno(path);
  Scan scan;
  if (!os::file_size(input, scan.size)) fail_errno(path);
  Reader in = make_reader(input, buffer, kStreamBuffer);
  const std::string shown = shown_name(path);
  in.name = shown.c_str();
  std::string header_copy;
  unsigned char header_buffer[sizeof(PacketHeader)];
  Writer discard = memory_writer(header_copy, header_buffer, sizeof header_buffer);
  copy_packet_header(in, discard);
  while (read_message(in, message)) {
    ++scan.messages;
    skip_message(in, message);
  }
  os::close(input);
  return scan;
}

// The directory that holds path, as a name to look at.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || path[slash - 1] == ':') return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// Whether a name is free, ending the run when that cannot be told.
bool name_free(const std::string& name) {
  const os::NameState state = os::name_state(name.c_str());
  if (state == os::NameState::unknown) fail_errno(name);
  return state == os::NameState::free;
}

// Creates the released packet in the inbound under "P.release" for the first
// free "P" of eight hex digits from the clock on, as tossers name packets,
// whose ticket's names beside the quarantine packet (ticket_prefix +
// "P.released", and that with ".release") are free as well: a ticket left by
// an earlier release of that name would pass another packet.
void create_released(ReleaseFiles& f, const char* inbound, const std::string& ticket_prefix,
                     const os::FileInfo& like) {
  uint32_t n = static_cast<uint32_t>(os::clock_seconds());
  for (long tries = 0; tries < 65536; ++tries, ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(n));
    std::string packet = in_directory(inbound, name);
    if (!name_free(packet)) continue;
    std::string ticket = ticket_prefix + name + kReleasedSuffix;
    if (!name_free(ticket) || !name_free(ticket + kNewSuffix)) continue;
    std::string made = packet + kNewSuffix;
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

Writer writer_for(os::Handle h, unsigned char* buffer, const char* label) {
  Writer w = make_writer(h, buffer, kStreamBuffer);
  w.label = label;
  return w;
}

void finish(os::Handle& h, const char* sync_label, const char* close_label) {
  if (!os::sync(h)) fail_errno(sync_label);
  os::Handle closing = h;
  h = os::kNoHandle;  // gone even when the close fails
  if (!os::close(closing)) fail_errno(close_label);
}

// Gives the file made as made the name to as well (or only, where the file
// system has no links), never replacing a file.
ReleaseFiles::Place put_in_place(const std::string& made, const std::string& to,
                                 const char* label) {
  const Named named = name_noreplace(made.c_str(), to.c_str());
  if (named == Named::failed) fail_errno(label);
  return named == Named::second_name ? ReleaseFiles::linked : ReleaseFiles::moved;
}

// The ticket: the released packet read back as the tosser will read it,
// into a file of its own made under the ticket's name with ".release",
// brought to the disk and closed.
void write_ticket(ReleaseFiles& f, const os::FileInfo& like, unsigned char* buffer) {
  const std::string made = f.ticket + kNewSuffix;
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
  finish(f.ticket_handle, "ticket-sync", "ticket-close");
}

std::string count_of(long n, long of) {
  return std::to_string(n) + " of " + std::to_string(of) + (of == 1 ? " message" : " messages");
}

}  // namespace

int run_release(int argc, char** argv) {
  static constexpr Usage kUsage{"chaffer-release", "quarantine-packet inbound [number ...]"};
  if (answered_help(kUsage, argc, argv)) return 0;
  check_arguments(argc, argv, kUsage);
  const char* quarantine = argv[1];
  const char* inbound = argv[2];
  // Each with its text, which an error quotes as the sysop wrote it.
  std::vector<std::pair<long, const char*>> numbers;
  for (int i = 3; i < argc; ++i) {
    long n = message_number(argv[i]);
    if (n == 0) fail_message(std::string(argv[i]) + ": not a message number\n");
    numbers.push_back({n, argv[i]});
  }
  const os::FileInfo info = require_regular_packet(quarantine);
  if (!os::usable_directory(inbound)) fail_errno(inbound);
  // The quarantine packet is moved aside, rewritten or deleted there, and
  // the ticket made there: found out now, before anything is written.
  const std::string quarantine_dir = directory_of(quarantine);
  if (!os::usable_directory(quarantine_dir.c_str())) fail_errno(quarantine_dir);

  static ReleaseFiles files;
  files.quarantine = quarantine;
  files.held = files.quarantine + kHeldSuffix;
  // Left by a release that did not finish: it may hold the only copy of
  // some messages, so it is the sysop's to look at.
  switch (os::name_state(files.held.c_str())) {
    case os::NameState::free:
      break;
    case os::NameState::taken:
      fail_errno(files.held, EEXIST);
    case os::NameState::unknown:
      fail_errno(files.held);
  }

  // Static, as its buffer is: both live until the process ends.
  static MessageFields message{};
  allocate_msgbuffer(message);
  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  const Scan scan = scan_packet(quarantine, message, in_buffer.get());
  if (scan.messages == 0) fail_message(files.quarantine + ": no messages to release\n");

  std::vector<bool> chosen(static_cast<std::size_t>(scan.messages) + 1, numbers.empty());
  chosen[0] = false;
  for (const auto& [n, text] : numbers) {
    if (n > scan.messages)
      fail_message(std::string(text) + ": no such message in " + files.quarantine +
                   ", which holds " + std::to_string(scan.messages) + "\n");
    chosen[static_cast<std::size_t>(n)] = true;
  }
  long released = 0;
  for (bool c : chosen) released += c;
  const long left = scan.messages - released;

  // An interruption waits until the release is complete or undone, and then
  // ends the process by its signal: halfway, it would leave names that the
  // sysop has to sort out by hand.
  os::on_interrupt(interrupted);
  os::hold_interrupts(true);
  set_fail_undo(undo_release, &files);

  os::Handle input = os::open_read(quarantine);
  if (input == os::kNoHandle) fail_errno(quarantine);
  Reader in = make_reader(input, in_buffer.get(), kStreamBuffer);
  const std::string shown = shown_name(quarantine);
  in.name = shown.c_str();
  std::string header_copy;
  unsigned char header_buffer[sizeof(PacketHeader)];
  Writer discard = memory_writer(header_copy, header_buffer, sizeof header_buffer);
  const PacketHeader header = copy_packet_header(in, discard);

  // The ticket is named as the released packet, beside the quarantine
  // packet, whose directory chaffer is given as CHAFFER_QUARANTINE.
  const std::size_t slash = files.quarantine.find_last_of("/\\");
  create_released(files, inbound,
                  slash == std::string::npos ? "" : files.quarantine.substr(0, slash + 1), info);
  std::unique_ptr<unsigned char[]> packet_buffer(new unsigned char[kStreamBuffer]);
  Writer packet_out = writer_for(files.packet_handle, packet_buffer.get(), "release-write");
  in.before_refill = &packet_out;
  put_packet_header(packet_out, header, "release-write");

  std::unique_ptr<unsigned char[]> rest_buffer;
  Writer rest_out = make_writer(os::kNoHandle, nullptr, 0);
  if (left > 0) {
    std::string made = files.quarantine + kNewSuffix;
    files.rest_handle = os::create_new(made.c_str(), info.mode);
    if (files.rest_handle == os::kNoHandle) fail_errno(made);
    files.rest = made;
    if (!os::copy_owner(files.rest_handle, info)) fail_errno(made);
    rest_buffer.reset(new unsigned char[kStreamBuffer]);
    rest_out = writer_for(files.rest_handle, rest_buffer.get(), "quarantine-write");
    in.before_refill_too = &rest_out;
    put_packet_header(rest_out, header, "quarantine-write");
  }

  // Another release on the same packet, or a hand that changed it, would
  // make the numbers mean other messages.
  const std::string changed = files.quarantine + ": changed while it was read\n";
  long number = 0;
  while (read_message(in, message)) {
    if (++number > scan.messages) fail_message(changed);
    write_message(chosen[static_cast<std::size_t>(number)] ? packet_out : rest_out, in, message);
  }
  release_reader(in);
  uint64_t size = 0;
  if (!os::file_size(input, size)) fail_errno(quarantine);
  os::close(input);
  if (number != scan.messages || size != scan.size) fail_message(changed);
  write_packet_end(packet_out);
  flush(packet_out, "release-write");
  finish(files.packet_handle, "release-sync", "release-close");
  if (left > 0) {
    write_packet_end(rest_out);
    flush(rest_out, "quarantine-write");
    finish(files.rest_handle, "quarantine-sync", "quarantine-close");
  }

  // On the disk before the released packet can be seen, so that chaffer,
  // seeing it, finds the ticket that passes it.
  write_ticket(files, info, in_buffer.get());
  files.ticket_place = put_in_place(files.ticket_new, files.ticket, "ticket-move");
  if (!os::sync_parent_dir(files.ticket.c_str())) fail_errno("ticket-dirsync");

  // The tosser may take the released packet from here on, so it must be on
  // the disk before the quarantine packet loses its messages.
  files.packet_place = put_in_place(files.packet_new, files.packet, "release-move");
  if (!os::sync_parent_dir(files.packet.c_str())) fail_errno("release-dirsync");
  if (!os::move_noreplace(quarantine, files.held.c_str())) fail_errno("quarantine-move");
  files.aside = true;
  if (left > 0) files.rest_place = put_in_place(files.rest, files.quarantine, "quarantine-move");
  if (!os::sync_parent_dir(quarantine)) fail_errno("quarantine-dirsync");
  set_fail_undo(nullptr, nullptr);

  // Said only now, when it is true. A report that cannot be written now
  // says that the release is done all the same: nothing can take it back.
  print(files.quarantine + ": " + count_of(released, scan.messages) + " released to " +
        files.packet +
        (left > 0 ? ", " + std::to_string(left) + " left\n" : ", none left: deleted\n"));
  std::string unreported = run_recoverable(stdout_written);

  // What stays of these if a remove fails is a second copy of messages that
  // are in place: the tosser's dupe check catches any that come back twice.
  os::remove(files.held.c_str());
  if (files.rest_place == ReleaseFiles::linked) os::remove(files.rest.c_str());
  if (files.packet_place == ReleaseFiles::linked) os::remove(files.packet_new.c_str());
  if (files.ticket_place == ReleaseFiles::linked) os::remove(files.ticket_new.c_str());
  os::hold_interrupts(false);
  if (!unreported.empty()) {
    unreported.pop_back();
    fail_message(unreported + " (the release itself is done)\n");
  }
  return 0;
}
