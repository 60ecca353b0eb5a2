// The match rules' verdict over arbitrary match files and messages: what
// judge_match decides, through its index and its reading of the body in
// pieces, must be what a plain walk of the rules over the whole body
// decides, message by message, audits included.
//
// Input: a match file, then the line "#MSG" and bytes from which messages
// are made: bodies of kludge, Origin, PATH and SEEN-BY lines, words that
// the rules name and bytes of the input, now and then past the first chunk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "match/match.h"
#include "os/os.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "support/failure.h"
#include "support/message_record.h"
#include "support/packet_builder.h"
#include "support/plain_match.h"
#include "support/plain_verdict.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

struct Bytes {
  const uint8_t* data;
  std::size_t size;
  uint8_t next() { return size ? (--size, *data++) : 0; }
};

std::string word(Bytes& in, const MatchTable& table) {
  static const char* const words[] = {"casino",      "http://x.example",
                                      "2:5020/1234", "5020/1 2 3",
                                      "SpamBot",     "(1:2/3.4@fidonet)",
                                      "MONEY",       "\r\n",
                                      "\r",          " ",
                                      "\t",          "(2:5030/*)"};
  unsigned choice = in.next() % 16;
  if (choice < 12) return words[choice];
  if (choice < 15 && !table.rules.empty()) {
    const MatchRule& rule = table.rules[in.next() % table.rules.size()];
    const MatchCondition& c = rule.conditions[in.next() % rule.conditions.size()];
    return c.text.substr(0, 20);
  }
  std::string bytes;
  for (unsigned n = in.next() % 6; n > 0; --n) bytes += static_cast<char>(in.next() | 1);
  return bytes;
}

std::string body(Bytes& in, const MatchTable& table) {
  static const char* const starts[] = {
      "\x01MSGID: ", "\x01TID: ", "\x01PATH: ", "SEEN-BY: ", " * Origin: x (", "\x01PID:", "", ""};
  std::string b = "AREA:" + word(in, table) + "\r";
  for (unsigned n = in.next() % 8; n > 0; --n) {
    b += starts[in.next() % 8];
    for (unsigned w = in.next() % 4; w > 0; --w) b += word(in, table);
    b += in.next() % 8 ? "\r" : "";
    if (in.next() % 32 == 0) b += std::string(kChunkLimit + in.next() * 7, 'z');
  }
  std::size_t nul = b.find('\0');
  return b.substr(0, nul);
}

std::string field(Bytes& in, const MatchTable& table, std::size_t limit) {
  std::string w = word(in, table);
  return w.substr(0, std::min(limit, w.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t mark = all.find("\n#MSG\n");
  if (mark == std::string_view::npos) return 0;
  MatchTable table;
  std::string failure = failure_of([&] {
    parse_match_rules(reinterpret_cast<const char*>(data), mark + 1, "fuzz.match", table, 20261224);
  });
  if (!failure.empty()) return 0;
  Bytes tail{data + mark + 6, size - mark - 6};

  std::vector<TestMessage> messages;
  for (unsigned k = 1 + tail.next() % 6; k > 0; --k) {
    TestMessage m;
    m.from = field(tail, table, kNameLimit);
    m.to = field(tail, table, kNameLimit);
    m.subject = field(tail, table, kSubjectLimit);
    m.body = body(tail, table);
    messages.push_back(std::move(m));
  }
  const std::string packet = build_packet(messages);

  // Through a reader of a few bytes and a small window: bodies in pieces.
  static FILE* file = std::tmpfile();
  require(file != nullptr, "a temporary file");
  const int fd = fileno(file);
  require(ftruncate(fd, 0) == 0 &&
              pwrite(fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size()),
          "the packet written");
  require(lseek(fd, 0, SEEK_SET) == 0, "the packet rewound");
  unsigned char buffer[61];
  Reader in = make_reader(fd, buffer, sizeof buffer);
  MatchScratch scratch;
  scratch.window = 128;
  RuleTable no_rules;
  MessageRecord record;
  skip_packet_header(in);
  for (const TestMessage& m : messages) {
    require(read_message(in, record), "every message read");
    judge_message(record, no_rules);
    MatchVerdict v = judge_match(record, in, table, scratch);
    PlainMatch p = plain_match(table, plain_area_tag(m.body), m.from, m.to, m.subject, m.body);
    require(v.kill == p.kill && v.rule_number == p.rule, "the same kill or keep by the same rule");
    require(scratch.audits == p.audits, "the same audits");
    skip_message(in, record);
  }
  return 0;
}
