#include "release/release.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fail/fail.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "release/release_files.h"

namespace {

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
  skip_packet_header(in);
  while (read_message(in, message)) {
    ++scan.messages;
    skip_message(in, message);
  }
  os::close(input);
  return scan;
}

Writer writer_for(os::Handle h, unsigned char* buffer, const char* label) {
  Writer w = make_writer(h, buffer, kStreamBuffer);
  w.label = label;
  return w;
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
  // Found out now, before anything is written.
  require_release_dirs(inbound, quarantine);

  static ReleaseFiles files;
  hold_quarantine_name(files, quarantine);

  MessageFields& message = message_record();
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
  // ends the process by its signal.
  watch_release(files);

  os::Handle input = os::open_read(quarantine);
  if (input == os::kNoHandle) fail_errno(quarantine);
  Reader in = make_reader(input, in_buffer.get(), kStreamBuffer);
  const std::string shown = shown_name(quarantine);
  in.name = shown.c_str();
  const PacketHeader header = skip_packet_header(in);

  create_released(files, inbound, info);
  std::unique_ptr<unsigned char[]> packet_buffer(new unsigned char[kStreamBuffer]);
  Writer packet_out = writer_for(files.packet_handle, packet_buffer.get(), "release-write");
  in.before_refill = &packet_out;
  put_packet_header(packet_out, header, "release-write");

  std::unique_ptr<unsigned char[]> rest_buffer;
  Writer rest_out = make_writer(os::kNoHandle, nullptr, 0);
  if (left > 0) {
    create_rest(files, info);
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
  finish_file(files.packet_handle, "release-sync", "release-close");
  if (left > 0) {
    write_packet_end(rest_out);
    flush(rest_out, "quarantine-write");
    finish_file(files.rest_handle, "quarantine-sync", "quarantine-close");
  }

  write_ticket(files, info, in_buffer.get());
  commit_release(files);

  // Said only now, when it is true. A report that cannot be written now
  // says that the release is done all the same: nothing can take it back.
  print(files.quarantine + ": " + count_of(released, scan.messages) + " released to " +
        files.packet +
        (left > 0 ? ", " + std::to_string(left) + " left\n" : ", none left: deleted\n"));
  std::string unreported = run_recoverable(stdout_written);

  remove_spare_names(files);
  if (!unreported.empty()) {
    unreported.pop_back();
    fail_message(unreported + " (the release itself is done)\n");
  }
  return 0;
}
