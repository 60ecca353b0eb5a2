// The verdict as the rules read: the area tag from the first line, the
// exempt areas, then every rule in table order. Slow, and shares nothing
// with the index but the table's rules, so that the tests and the rules
// fuzzer can hold judge_message against it.
#ifndef CHAFFER_TESTS_PLAIN_VERDICT_H
#define CHAFFER_TESTS_PLAIN_VERDICT_H

#include <string>
#include <string_view>

#include "rules/rules.h"

struct PlainVerdict {
  bool keep;
  unsigned rule;      ///< the number of the rule that kills; 0 when kept
  bool is_protected;  ///< an N rule or an A rule kept it
};

/// Whether a and b are the same, a to z taken as A to Z and nothing else.
bool same_nocase(std::string_view a, std::string_view b);

/// The tag that the first line of a body gives, or "" for none.
std::string plain_area_tag(std::string_view body);

/// The verdict on a message with this tag and these fields.
PlainVerdict plain_verdict(const RuleTable& table, std::string_view tag, std::string_view from,
                           std::string_view to, std::string_view subject);

#endif
