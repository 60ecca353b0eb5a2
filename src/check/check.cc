#include "check/check.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "fail/fail.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "rules/rules.h"

namespace {

// Names, subjects and rule lines are raw bytes, and a pattern matches only
// the whole field: quotes show the blanks at either end, and the escapes keep
// a control byte from vanishing on the terminal. Bytes from 0x80 on are left
// alone, so that a name in the sysop's code page reads as in his rule file.
void append_escaped(std::string& out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
}

void append_quoted(std::string& out, const char* text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

std::string message_line(long number, const MessageFields& m, const Verdict& verdict,
                         const RuleTable& rules) {
  std::string line = std::to_string(number);
  if (m.area_tag[0]) {
    line += " area ";
    append_escaped(line, m.area_tag);
  } else {
    line += " netmail";
  }
  line += " from ";
  append_quoted(line, m.from_name);
  line += " to ";
  append_quoted(line, m.to_name);
  line += " subj ";
  append_quoted(line, m.subject);
  if (verdict.keep) {
    line += ": keep\n";
    return line;
  }
  unsigned index = verdict.rule_number - 1u;
  line += ": kill by rule " + std::to_string(verdict.rule_number) + " (line " +
          std::to_string(rules.line[index]) + ") ";
  append_quoted(line, std::string(rules.text[index]).c_str());
  line += '\n';
  return line;
}

std::string summary_line(long messages, long killed) {
  return std::to_string(messages) + (messages == 1 ? " message: " : " messages: ") +
         std::to_string(messages - killed) + " kept, " + std::to_string(killed) + " killed\n";
}

}  // namespace

int run_check(int argc, char** argv) {
  check_arguments(argc, argv, "chaffer-check", " pktfile cfgfile\n");
  RuleTable rules;
  load_rules(argv[2], rules);

  const char* packet_path = argv[1];
  require_regular_packet(packet_path);

  os::Handle input = os::open_read(packet_path);
  if (input == os::kNoHandle) fail_errno(packet_path);
  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  Reader in = make_reader(input, in_buffer.get(), kStreamBuffer);

  // The header is read the one way the library has, into memory that goes
  // nowhere; a short one fails with chaffer's "header-read".
  std::string header_copy;
  unsigned char header_buffer[sizeof(PacketHeader)];
  Writer discard = memory_writer(header_copy, header_buffer, sizeof header_buffer);
  copy_packet_header(in, discard);

  // Static, as its buffer is: both live until the process ends, and a leak
  // checker sees the buffer held.
  static MessageFields message{};
  allocate_msgbuffer(message);

  long messages = 0;
  long killed = 0;
  while (read_message(in, message)) {
    ++messages;
    Verdict verdict = judge_message(message, rules);
    if (!verdict.keep) ++killed;
    print(message_line(messages, message, verdict, rules));
    skip_message(in, message);
  }
  os::close(input);

  print(summary_line(messages, killed));
  stdout_written();
  return 0;
}
