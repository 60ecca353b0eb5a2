// The rule file reader over arbitrary bytes: it either fills the table with
// rules that keep its limits or ends the run with one of its three messages,
// and never reads or writes out of bounds. The verdict is then tried with the
// table it built.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packet/packet.h"
#include "rules/rules.h"
#include "support/failure.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool has_line_form(const std::string& message, const std::string& start) {
  const std::string end = " of fuzz.cfg\n";
  if (!message.starts_with(start) || !message.ends_with(end)) return false;
  std::string number = message.substr(start.size(), message.size() - start.size() - end.size());
  return !number.empty() && number[0] != '0' &&
         number.find_first_not_of("0123456789") == std::string::npos;
}

bool plain_text(const std::string& s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || c == '\0' || c == '\n' || c == '\r' || c == '\x1a') return false;
  return true;
}

MessageFields message_with(const char* to, const char* from, const char* subject, const char* body) {
  static char* buffer = static_cast<char*>(std::malloc(kMsgBufferSize));
  MessageFields m{};
  std::snprintf(m.to_name, sizeof m.to_name, "%s", to);
  std::snprintf(m.from_name, sizeof m.from_name, "%s", from);
  std::snprintf(m.subject, sizeof m.subject, "%s", subject);
  std::snprintf(buffer, kMsgBufferSize, "%s", body);
  m.msgbuffer = buffer;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static RuleTable table;
  std::string failure = failure_of([&] {
    parse_rules(reinterpret_cast<const char*>(data), size, "fuzz.cfg", table);
  });
  if (!failure.empty()) {
    require(has_line_form(failure, "\nFirst letter must be in [ftsFTSNA] in line ") ||
                has_line_form(failure, "\nNo '/' in line ") ||
                has_line_form(failure, "\nMore than 100 rules in line "),
            "a failure is one of the rule file's messages");
    return 0;
  }
  require(table.count <= kMaxRules, "at most 100 rules");
  for (uint16_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    require(static_cast<uint16_t>(rule.kind) <= 7, "a known kind");
    require(rule.area.find('/') == std::string::npos, "the area ends at the first slash");
    require(rule.area.size() + 1 + rule.pattern.size() <= 76, "a rule fits its 78-byte piece");
    require(plain_text(rule.area) && plain_text(rule.pattern), "upper-cased texts of one line");
    require(table.line[i] >= 1 && (i == 0 || table.line[i] > table.line[i - 1]),
            "line numbers go up");
  }

  // The verdict over the table just built, on messages some of whose fields
  // are its own patterns, so that equal fields occur.
  const char* pattern = table.count ? table.rules[0].pattern.c_str() : "";
  std::string area = table.count ? table.rules[table.count - 1].area : "";
  std::string body = "AREA:" + area + "\rtext";
  MessageFields messages[] = {
      message_with("All", "John Doe", "Hello", "AREA:TEST.ECHO\rHello world.\r"),
      message_with(pattern, pattern, pattern, body.c_str()),
      message_with("Sysop", "", pattern, "AREA:*\r"),
  };
  for (MessageFields& m : messages) {
    Verdict v = judge_message(m, table);
    require(std::strlen(m.area_tag) < sizeof m.area_tag, "the tag fits");
    if (v.keep) continue;
    require(v.rule_number >= 1 && v.rule_number <= table.count, "a kill names a rule");
    RuleKind kind = table.rules[v.rule_number - 1].kind;
    require(kind != RuleKind::ProtectTo && kind != RuleKind::ExemptArea, "a killing rule kills");
  }
  return 0;
}
