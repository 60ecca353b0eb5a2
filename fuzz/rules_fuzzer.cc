// The rule file reader over arbitrary bytes, then the verdict over the table
// it built. The reader either fills the table with rules that keep its limits
// or ends the run with one of its four messages. The verdict, which meets
// each message only with the rules that an index says can apply, must agree
// with a plain walk of the table in file order.
//
// Input: a rule file, then optionally the line "#MSG" and bytes from which
// the messages to judge are made: their fields are mostly the table's own
// patterns and areas in altered case, so that equal fields occur often.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "packet/packet.h"
#include "rules/rules.h"
#include "support/failure.h"
#include "support/message_record.h"
#include "support/plain_verdict.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool has_line_form(const std::string& message, const std::string& start,
                   const std::string& end = " of fuzz.cfg\n") {
  if (!message.starts_with(start) || !message.ends_with(end)) return false;
  std::string number = message.substr(start.size(), message.size() - start.size() - end.size());
  return !number.empty() && number[0] != '0' &&
         number.find_first_not_of("0123456789") == std::string::npos;
}

bool plain_text(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || c == '\0' || c == '\n' || c == '\r' || c == '\x1a') return false;
  return true;
}

// Bytes handed out one by one; zeros once they run out.
struct Bytes {
  const uint8_t* data;
  std::size_t size;
  uint8_t next() { return size ? (--size, *data++) : 0; }
};

// One of the table's texts (a pattern or an area), with some letters in the
// other case, or a few bytes of the input.
std::string pick_text(Bytes& in, const RuleTable& table, bool area, std::size_t limit) {
  unsigned choice = in.next();
  std::string text;
  if (table.count && choice % 4 != 3) {
    const KillRule& rule = table.rules[in.next() % table.count];
    text = area ? rule.area : rule.pattern;
    uint8_t flips = in.next();
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] >= 'A' && text[i] <= 'Z' && (flips >> (i % 8) & 1)) text[i] += 32;
  } else {
    for (unsigned n = in.next() % 12; n > 0; --n) text += static_cast<char>(in.next() | 1);
  }
  std::size_t nul = text.find('\0');
  return text.substr(0, std::min(limit, nul));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static RuleTable table;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t mark = all.find("\n#MSG\n");
  std::size_t rules_size = mark == std::string_view::npos ? size : mark + 1;
  Bytes tail{data + rules_size, size - rules_size};
  if (mark != std::string_view::npos) tail = Bytes{data + mark + 6, size - mark - 6};

  std::string failure = failure_of(
      [&] { parse_rules(reinterpret_cast<const char*>(data), rules_size, "fuzz.cfg", table); });
  if (!failure.empty()) {
    const std::string too_many = "\nMore than " + std::to_string(kMaxRules) + " rules in line ";
    require(has_line_form(failure, "\nFirst letter must be in [ftsFTSNA] in line ") ||
                has_line_form(failure, "\nNo '/' in line ") || has_line_form(failure, too_many) ||
                has_line_form(failure, "\nLine ",
                              " of fuzz.cfg is empty: a blank line needs its ';'\n"),
            "a failure is one of the rule file's messages");
    return 0;
  }
  require(table.rules.size() == table.count && table.line.size() == table.count &&
              table.text.size() == table.count,
          "a kind, area, pattern, line number and text for each rule");
  for (std::size_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    require(static_cast<uint16_t>(rule.kind) <= 7, "a known kind");
    require(rule.area.find('/') == std::string_view::npos, "the area ends at the first slash");
    require(rule.area.size() + 1 + rule.pattern.size() <= 76, "a rule fits its 78-byte piece");
    require(plain_text(rule.area) && plain_text(rule.pattern), "upper-cased texts of one line");
    const std::string_view text = table.text[i];
    const std::string area_and_pattern = std::string(rule.area) + "/" + std::string(rule.pattern);
    require(text.size() == 2 + area_and_pattern.size() &&
                text[0] == "ftsFTSNA"[static_cast<int>(rule.kind)] &&
                same_nocase(text.substr(2), area_and_pattern),
            "kind, area and pattern are those of the rule's line as kept");
    require(table.line[i] >= 1 && (i == 0 || table.line[i] > table.line[i - 1]),
            "line numbers go up");
  }

  MessageRecord m;
  for (int k = 0; k < 8; ++k) {
    std::string to = pick_text(tail, table, false, kNameLimit);
    std::string from = pick_text(tail, table, false, kNameLimit);
    std::string subject = pick_text(tail, table, false, kSubjectLimit);
    std::string tag = tail.next() % 8 == 0 ? "*" : pick_text(tail, table, true, 100);
    static const char* const shapes[] = {"AREA:%s\r",         "AREA:  %s more\r", "AREA:%s",
                                         "AREA:%s\x01kludge", "area:%s\r",        "Hi %s\r"};
    char body[160];
    std::snprintf(body, sizeof body, shapes[tail.next() % 6], tag.c_str());

    m.set({.to = to, .from = from, .subject = subject, .body = body});
    Verdict v = judge_message(m, table);
    const std::string want_tag = plain_area_tag(body);
    PlainVerdict want = plain_verdict(table, want_tag, from, to, subject);
    require(m.area_tag == want_tag, "the area tag as the first line gives it");
    require(v.keep == want.keep, "keep or kill as a walk of the table in order says");
    require(v.keep || v.rule_number == want.rule, "the first rule that kills is named");
    require(v.is_protected == want.is_protected, "protected when an N or A rule kept it");
  }
  return 0;
}
