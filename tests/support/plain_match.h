// The match rules read one after another over a body held whole in a
// string: slow, and sharing nothing with the index and the piecewise
// reading of judge_match but the table's records, the address parser and
// the compiled patterns, so that the tests and the match fuzzer can hold
// judge_match against it.
#ifndef CHAFFER_TESTS_PLAIN_MATCH_H
#define CHAFFER_TESTS_PLAIN_MATCH_H

#include <string>
#include <vector>

#include "match/match.h"

struct PlainMatch {
  bool kill = false;
  uint32_t rule = 0;             ///< the deciding kill or keep rule, 0 for none
  std::vector<uint32_t> audits;  ///< the audit rules that held before it
};

PlainMatch plain_match(const MatchTable& table, const std::string& area, const std::string& from,
                       const std::string& to, const std::string& subject, const std::string& body);

#endif
