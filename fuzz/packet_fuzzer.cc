// The packet stream over arbitrary bytes, with a fixed rule table: the run
// either ends with the message that a separate, plain reading of the bytes
// predicts, or its output is the input's packet header, the messages that
// were not killed, byte for byte, and two zero bytes. With no message killed
// that is the input up to its end as packets define it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "packet/packet.h"
#include "rules/rules.h"
#include "support/failure.h"
#include "support/message_record.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// The packet as FTS-0001 lays it out, read with no buffers and no chunks.
struct Expected {
  std::string failure;
  std::vector<std::pair<std::size_t, std::size_t>> messages;  // [begin, end) of each
};

Expected read_plainly(const uint8_t* data, std::size_t size) {
  Expected e;
  if (size < 58) {
    e.failure = "header-read: No data available\n";
    return e;
  }
  const std::string eof = "unexpected eof: No data available\n";
  std::size_t pos = 58;
  while (size - pos >= 34) {
    unsigned type = data[pos] | unsigned{data[pos + 1]} << 8;
    if (type == 0) break;
    if (type != 2) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "damaged message header at offset %zu (type 0x%04x): Bad message\n", pos, type);
      e.failure = text;
      return e;
    }
    std::size_t p = pos + 34;
    const struct {
      std::size_t limit;
      const char* label;
    } fields[] = {{37, "read-to"}, {37, "read-from"}, {73, "read-subj"}, {SIZE_MAX - 1, nullptr}};
    for (const auto& field : fields) {
      std::size_t window = std::min(size - p, field.limit + 1);
      const void* nul = std::memchr(data + p, 0, window);
      if (!nul) {
        e.failure =
            window == field.limit + 1 ? std::string(field.label) + ": Message too long\n" : eof;
        return e;
      }
      p = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data) + 1;
    }
    e.messages.push_back({pos, p});
    pos = p;
  }
  // Fewer than 34 bytes left: padding ends the packet, a message begun does not.
  std::size_t left = size - pos;
  if (left > 0 && left < 34 && data[pos] == 2 && (left == 1 || data[pos + 1] == 0)) {
    e.failure =
        "message header cut short at offset " + std::to_string(pos) + ": No data available\n";
  }
  return e;
}

RuleTable& fixed_rules() {
  static RuleTable table;
  static bool loaded = [] {
    const std::string text = "f */Spammer\nA SAFE/\nN */Sysop\nS QUIET/Hush\nt */Nobody\n";
    parse_rules(text.data(), text.size(), "fixed.cfg", table);
    return true;
  }();
  (void)loaded;
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const RuleTable& rules = fixed_rules();
  // Output buffers from tiny to larger than a body chunk, so that every way
  // of putting bytes (copy, flush and copy, write straight through) is met.
  std::vector<unsigned char> out_buffer(1 + (size * 7919) % 40000);
  std::string output;
  std::vector<bool> kept;

  std::string failure = failure_of([&] {
    Reader in = memory_reader(data, size);
    Writer out = memory_writer(output, out_buffer.data(), out_buffer.size());
    MessageRecord message;
    copy_packet_header(in, out);
    while (read_message(in, message)) {
      Verdict verdict = judge_message(message, rules);
      require(std::strlen(message.area_tag) < sizeof message.area_tag, "the tag fits");
      kept.push_back(verdict.keep);
      if (verdict.keep)
        write_message(out, in, message);
      else
        skip_message(in, message);
    }
    write_packet_end(out);
    flush(out, "end");
  });

  Expected e = read_plainly(data, size);
  require(failure == e.failure, "the run ends as the plain reading says");
  if (!failure.empty()) return 0;
  require(kept.size() == e.messages.size(), "every message is judged once");
  std::string want(reinterpret_cast<const char*>(data), 58);
  bool all_kept = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    all_kept = all_kept && kept[i];
    if (kept[i])
      want.append(reinterpret_cast<const char*>(data) + e.messages[i].first,
                  e.messages[i].second - e.messages[i].first);
  }
  want += std::string(2, '\0');
  require(output == want, "the output is the input less the killed messages");
  if (all_kept) {
    std::size_t end = e.messages.empty() ? 58 : e.messages.back().second;
    require(output.size() == end + 2 && std::memcmp(output.data(), data, end) == 0 &&
                output.compare(end, 2, std::string(2, '\0')) == 0,
            "with nothing killed, the output is the input up to its end");
  }
  return 0;
}
