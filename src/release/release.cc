#include "release/release.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fail/fail.h"
#include "filter/filter.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "release/release_files.h"
#include "rules/rules.h"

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

// What the sysop chose: numbers, and texts for the fields of the options.
// Each kind given must hold of a message, any one of a kind will do; with
// nothing given, every message is chosen.
enum class Field { area, from, subject, msgid };

struct Choice {
  std::vector<std::pair<long, const char*>> numbers;  // each with its text, for the errors
  std::vector<std::pair<Field, std::string>> texts;
};

constexpr std::pair<const char*, Field> kOptions[] = {
    {"--area", Field::area},
    {"--from", Field::from},
    {"--subject", Field::subject},
    {"--msgid", Field::msgid},
};

// The value of the message's MSGID kludge in its first chunk, blanks at
// either end left out; empty where it has none.
std::string_view msgid_of(const MessageFields& m) {
  const std::string_view body(m.chunk, m.chunk_size);
  constexpr std::string_view kTag = "\x01MSGID:";
  for (std::size_t at = body.find(kTag); at != std::string_view::npos;
       at = body.find(kTag, at + 1)) {
    if (at != 0 && body[at - 1] != '\r') continue;
    std::size_t begin = at + kTag.size();
    std::size_t end = body.find_first_of("\r\x01", begin);
    if (end == std::string_view::npos) end = body.size();
    while (begin < end && (body[begin] == ' ' || body[begin] == '\t')) ++begin;
    while (end > begin && (body[end - 1] == ' ' || body[end - 1] == '\t')) --end;
    return body.substr(begin, end - begin);
  }
  return {};
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Area tags, names and subjects as the rule file compares them, letters a
// to z in either case; a MSGID exactly.
bool holds(Field field, const std::string& text, const MessageFields& m) {
  switch (field) {
    case Field::area:
      return m.area_tag[0] && same_nocase(m.area_tag, text);
    case Field::from:
      return same_nocase(m.from_name, text);
    case Field::subject:
      return same_nocase(m.subject, text);
    case Field::msgid:
      return msgid_of(m) == text;
  }
  return false;
}

bool chosen_by(const Choice& choice, long number, MessageFields& m) {
  if (!choice.numbers.empty()) {
    bool any = false;
    for (const auto& n : choice.numbers) any = any || n.first == number;
    if (!any) return false;
  }
  if (choice.texts.empty()) return true;
  take_area_tag(m);
  for (const auto& option : kOptions) {
    const Field field = option.second;
    bool given = false, any = false;
    for (const auto& [f, text] : choice.texts) {
      if (f != field) continue;
      given = true;
      any = any || holds(field, text, m);
    }
    if (given && !any) return false;
  }
  return true;
}

// Which message went, as chaffer-check names it: "2 area LOCAL.ANN from
// "Jim" subj "Question"" ("netmail" where it has no area).
std::string described(long number, MessageFields& m) {
  take_area_tag(m);
  std::string text = std::to_string(number);
  if (m.area_tag[0]) {
    text += " area ";
    text += m.area_tag;
  } else {
    text += " netmail";
  }
  text += " from ";
  append_record_text(text, m.from_name);
  text += " subj ";
  append_record_text(text, m.subject);
  return text;
}

// A line stays a line: past this many, the rest are only counted.
constexpr long kDescribed = 10;

// Reads the packet at path as chaffer-check does, all of it, up to its end:
// its size, header and message count, which messages the choice takes and
// how the report names them. A packet that cannot be read whole ends the run
// with the message chaffer gives.
struct Scan {
  uint64_t size = 0;
  long messages = 0;
  std::vector<bool> chosen{false};  // by number, from 1
  long released = 0;
  std::string which;
};

Scan scan_packet(const char* path, const Choice& choice, MessageFields& message,
                 unsigned char* buffer) {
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
    const bool chosen = chosen_by(choice, scan.messages, message);
    scan.chosen.push_back(chosen);
    if (chosen && ++scan.released <= kDescribed) {
      if (!scan.which.empty()) scan.which += "; ";
      scan.which += described(scan.messages, message);
    }
    skip_message(in, message);
  }
  os::close(input);
  if (scan.released > kDescribed)
    scan.which += "; and " + std::to_string(scan.released - kDescribed) + " more";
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
  static constexpr Usage kUsage{"chaffer-release",
                                "quarantine-packet inbound [number ...] [--area tag] [--from name] "
                                "[--subject text] [--msgid id]"};
  if (answered_help(kUsage, argc, argv)) return 0;
  check_arguments(argc, argv, kUsage);
  const char* quarantine = argv[1];
  const char* inbound = argv[2];
  Choice choice;
  for (int i = 3; i < argc; ++i) {
    bool option = false;
    for (const auto& [name, field] : kOptions) {
      if (std::strcmp(argv[i], name) != 0) continue;
      if (i + 1 == argc) fail_message(std::string(name) + ": needs a text to look for\n");
      choice.texts.push_back({field, argv[++i]});
      option = true;
    }
    if (option) continue;
    long n = message_number(argv[i]);
    if (n == 0) fail_message(shown_name(argv[i]) + ": not a message number\n");
    choice.numbers.push_back({n, argv[i]});
  }
  const os::FileInfo info = require_regular_packet(quarantine);
  // Found out now, before anything is written.
  require_release_dirs(inbound, quarantine);

  static ReleaseFiles files;
  hold_quarantine_name(files, quarantine);

  MessageFields& message = message_record();
  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  const Scan scan = scan_packet(quarantine, choice, message, in_buffer.get());
  if (scan.messages == 0) fail_message(files.quarantine + ": no messages to release\n");
  for (const auto& [n, text] : choice.numbers) {
    if (n > scan.messages)
      fail_message(std::string(text) + ": no such message in " + files.quarantine +
                   ", which holds " + std::to_string(scan.messages) + "\n");
  }
  // Nothing to release is no release: the sysop's texts name no message.
  if (scan.released == 0)
    fail_message(files.quarantine + ": no message is in every one of the choices given\n");
  const std::vector<bool>& chosen = scan.chosen;
  const long released = scan.released;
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
    if (!chosen[static_cast<std::size_t>(number)]) {
      write_message(rest_out, in, message);
      continue;
    }
    // Released mail goes as it came: the record of its kill stays behind.
    std::size_t at = 0, length = 0;
    if (find_kill_record(message.chunk, message.chunk_size, at, length))
      write_message_changed(packet_out, in, message, at, {}, length);
    else
      write_message(packet_out, in, message);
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
  print(files.quarantine + ": " + count_of(released, scan.messages) + " (" + scan.which +
        ") released to " + files.packet +
        (left > 0 ? ", " + std::to_string(left) + " left\n" : ", none left: deleted\n"));
  std::string unreported = run_recoverable(stdout_written);

  remove_spare_names(files);
  if (!unreported.empty()) {
    unreported.pop_back();
    fail_message(unreported + " (the release itself is done)\n");
  }
  return 0;
}
