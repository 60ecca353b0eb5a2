/*
 * Finds the verdict on a message by walking the rule table, once for the exempt areas and once
 * more for the rest. plain_area_tag takes the tag from a body, and plain_verdict expects that tag
 * from its caller; field_read picks the text that a rule compares.
 */
#include "support/plain_verdict.h"

#include <cstdlib>

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string_view field_read(RuleKind kind, std::string_view from, std::string_view to,
                            std::string_view subject) {
  switch (kind) {
    case RuleKind::KillFrom:
    case RuleKind::KillUnlessFrom:
      return from;
    case RuleKind::KillTo:
    case RuleKind::KillUnlessTo:
    case RuleKind::ProtectTo:
      return to;
    case RuleKind::KillSubject:
    case RuleKind::KillUnlessSubject:
      return subject;
    case RuleKind::ExemptArea:
      break;
  }
  std::abort();  // an A rule is taken aside before
}

}  // namespace

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string plain_area_tag(std::string_view body) {
  std::string_view line = body.substr(0, 255);
  // Only the first 255 bytes count, and a 0x01 ends the line as a CR does. The length 2 states
  // both characters of the set.
  line = line.substr(0, line.find_first_of(std::string_view("\x01\r", 2)));
  if (!line.starts_with("AREA:")) return "";
  std::size_t begin = 5;
  while (begin < line.size() && space(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !space(line[end])) ++end;
  if (end - begin > 79) return "";
  return std::string(line.substr(begin, end - begin));
}

PlainVerdict plain_verdict(const RuleTable& table, std::string_view tag, std::string_view from,
                           std::string_view to, std::string_view subject) {
  if (tag.empty()) return {true, 0, false};
  // Exempt areas go first, so an A rule in the last row still beats a kill rule in the first.
  for (std::size_t i = 0; i < table.count; ++i)
    if (table.rules[i].kind == RuleKind::ExemptArea && same_nocase(table.rules[i].area, tag))
      return {true, 0, true};
  for (std::size_t i = 0; i < table.count; ++i) {
    const KillRule rule = table.rules[i];
    if (rule.kind == RuleKind::ExemptArea || (rule.area != "*" && !same_nocase(rule.area, tag)))
      continue;
    const bool equal = same_nocase(field_read(rule.kind, from, to, subject), rule.pattern);
    const unsigned number = static_cast<unsigned>(i + 1);
    switch (rule.kind) {
      case RuleKind::KillFrom:
      case RuleKind::KillTo:
      case RuleKind::KillSubject:
        if (equal) return {false, number, false};
        break;
      case RuleKind::KillUnlessFrom:
      case RuleKind::KillUnlessTo:
      case RuleKind::KillUnlessSubject:
        // These kill on a mismatch: two such rules for one area that name different senders let no
        // message past both, since each sender fails one of them.
        if (!equal) return {false, number, false};
        break;
      case RuleKind::ProtectTo:
        // A match ends the walk, so it shields from the rules below it but not from a kill rule
        // above.
        if (equal) return {true, 0, true};
        break;
      case RuleKind::ExemptArea:
        break;
    }
  }
  return {true, 0, false};
}
