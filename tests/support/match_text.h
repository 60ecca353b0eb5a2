// A match rule as one line of text, every field the reader fills in it, so
// that tables of expected rules read like the rules and two readings of one
// rule can be compared whole.
#ifndef CHAFFER_TESTS_MATCH_TEXT_H
#define CHAFFER_TESTS_MATCH_TEXT_H

#include <string>

#include "match/match.h"

inline std::string mask_part_text(uint32_t part) {
  return part == AddressMask::kAny ? "*" : std::to_string(part);
}

/// "kill: not from = \"x\" and origin @ 2:5020/*.*@fido | reason \"r\" | until 20260101 expired"
inline std::string describe(const MatchRule& rule) {
  static const char* const actions[] = {"kill", "keep", "audit"};
  static const char* const fields[] = {"area",   "from",  "to",     "subject", "body",
                                       "origin", "msgid", "path",   "seenby",  "kludge",
                                       "size",   "lines", "copies", "posts"};
  std::string s = actions[static_cast<int>(rule.action)];
  s += ":";
  const char* join = " ";
  for (const MatchCondition& c : rule.conditions) {
    s += join;
    join = " and ";
    if (c.negated) s += "not ";
    s += fields[static_cast<int>(c.field)];
    if (c.field == MatchField::kludge) s += " " + c.name;
    switch (c.test) {
      case MatchTest::equal:
        s += " = \"" + c.text + "\"";
        break;
      case MatchTest::wildcard:
        s += " ~ \"" + c.text + "\"";
        break;
      case MatchTest::regex:
        s += " / \"" + c.text + "\"" + (c.caseless ? " i" : "");
        break;
      case MatchTest::address:
        s += " @ " + mask_part_text(c.mask.zone) + ":" + mask_part_text(c.mask.net) + "/" +
             mask_part_text(c.mask.node) + "." + mask_part_text(c.mask.point);
        if (!c.mask.domain.empty()) s += "@" + c.mask.domain;
        break;
      case MatchTest::more:
        s += " > " + std::to_string(c.number);
        break;
      case MatchTest::less:
        s += " < " + std::to_string(c.number);
        break;
      case MatchTest::count:
        s += " > " + std::to_string(c.number) + " within " + std::to_string(c.window) + "s";
        if (c.per_area) s += " area";
        break;
    }
  }
  if (!rule.reason.empty()) s += " | reason \"" + rule.reason + "\"";
  if (rule.until) s += " | until " + std::to_string(rule.until);
  if (rule.expired) s += " expired";
  if (rule.hold) s += " | hold " + std::to_string(rule.hold) + "s";
  return s;
}

#endif
