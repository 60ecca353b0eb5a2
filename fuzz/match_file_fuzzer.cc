// The match file reader over arbitrary bytes. It either fills the table with
// rules that keep the file's limits, or ends the run with one message of the
// line form. A rule's kept line is all there is of it: read again on its
// own, the kept lines make the same rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "match/match.h"
#include "support/failure.h"
#include "support/match_text.h"

namespace {

// A fixed day instead of the clock, so that an input gives the same result whenever it is run
// again. It is written as year, month and day digits, so comparing two such numbers compares the
// days.
constexpr uint32_t kToday = 20260115;

// Aborting is what makes the fuzzer record the input as a crash. Unlike assert, this check stays
// in builds that define NDEBUG.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Lines and columns count from 1, so a leading zero is refused, and with it "0" itself, as is an
// empty text.
bool is_number(const std::string& s) {
  return !s.empty() && s[0] != '0' && s.find_first_not_of("0123456789") == std::string::npos;
}

// "\nWHAT in line N of fuzz.mat\n", or with ", column C" after N.
bool has_line_form(const std::string& message) {
  const std::string end = " of fuzz.mat\n";
  // The last " in line " is taken, as WHAT may contain the same words. A position below 2 would
  // leave WHAT empty after the leading newline.
  std::size_t at = message.rfind(" in line ");
  if (message.size() < 2 || message[0] != '\n' || at == std::string::npos || at < 2 ||
      !message.ends_with(end) || message.find('\n', 1) != message.size() - 1)
    return false;
  std::string where = message.substr(at + 9, message.size() - at - 9 - end.size());
  std::size_t comma = where.find(", column ");
  if (comma == std::string::npos) return is_number(where);
  return is_number(where.substr(0, comma)) && is_number(where.substr(comma + 9));
}

bool has_pattern(const MatchCondition& c) {
  return c.test == MatchTest::wildcard || c.test == MatchTest::regex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Both tables outlive the call, so parse_match_rules must leave nothing of the previous input in
  // them, or the checks below would fail on stale rules.
  static MatchTable table;
  static MatchTable again;
  const char* text = reinterpret_cast<const char*>(data);
  std::string failure =
      failure_of([&] { parse_match_rules(text, size, "fuzz.mat", table, kToday); });
  if (!failure.empty()) {
    require(has_line_form(failure), "a failure names the line");
    return 0;
  }
  require(table.rules.size() <= kMaxMatchRules, "no more rules than the limit");
  unsigned expired = 0;
  std::string kept;
  for (std::size_t i = 0; i < table.rules.size(); ++i) {
    const MatchRule& rule = table.rules[i];
    require(!rule.conditions.empty(), "every rule has a condition");
    // Strictly rising, so no two rules share a line; gaps are allowed.
    require(rule.line >= 1 && (i == 0 || rule.line > table.rules[i - 1].line),
            "line numbers go up");
    require(rule.text.size() <= kMaxMatchLine && rule.text.find('\n') == std::string::npos,
            "a rule's text is one line of the limit");
    // An until of 0 means no end day. A rule still applies on its last day: until equal to kToday
    // is not expired.
    require(rule.expired == (rule.until != 0 && rule.until < kToday), "expired when past its day");
    if (rule.expired) ++expired;
    for (const MatchCondition& c : rule.conditions) {
      require(!has_pattern(c) ||
                  (c.pattern < table.patterns.size() && table.patterns[c.pattern].code != nullptr),
              "a wildcard or regular expression has its compiled pattern");
      // Comparing the two truth values checks both directions: a kludge condition must have a
      // name, and any other must not.
      require((c.field == MatchField::kludge) == !c.name.empty(), "a name for kludge alone");
      bool bounded = c.field == MatchField::size || c.field == MatchField::lines;
      bool addressed = c.field == MatchField::origin || c.field == MatchField::msgid ||
                       c.field == MatchField::path || c.field == MatchField::seenby;
      require(bounded == (c.test == MatchTest::more || c.test == MatchTest::less),
              "size and lines are bounded, nothing else");
      require(addressed == (c.test == MatchTest::address), "masks for the address fields alone");
      bool counted = c.field == MatchField::copies || c.field == MatchField::posts;
      require(counted == (c.test == MatchTest::count), "counts for copies and posts alone");
      // A state_line of 0 means that the file has none, so a counted condition needs one, on an
      // earlier line than its rule.
      require(!counted || (table.state_line != 0 && table.state_line < rule.line && !c.negated &&
                           c.window > 0 && c.window <= table.longest_window),
              "a count after the state line, never negated, within the longest window");
    }
    require(rule.hold == 0 || (table.state_line != 0 && table.state_line < rule.line &&
                               rule.action == MatchAction::kill),
            "a hold after the state line, on a kill");
    // The text was checked to hold no newline, so each rule takes exactly one line of kept.
    kept += rule.text + "\n";
  }
  // The state line, as a string that gives back its path, goes first.
  unsigned first = 1;
  if (table.state_line) {
    std::string state = "state \"";
    for (char c : table.state) {
      // Quotes and backslashes would end or alter the quoted path, so each gets a backslash: a"b
      // is written as "a\"b".
      if (c == '"' || c == '\\') state += '\\';
      state += c;
    }
    kept = state + "\"\n" + kept;
    first = 2;
  }
  require(table.expired == expired, "the expired count is that of the expired rules");

  // The same file name and day are passed as before, so a rule's expiry cannot differ between the
  // two readings.
  std::string again_failure =
      failure_of([&] { parse_match_rules(kept.data(), kept.size(), "fuzz.mat", again, kToday); });
  require(again_failure.empty(), "the kept lines read again");
  require(again.rules.size() == table.rules.size(), "the kept lines make as many rules");
  require(again.state == table.state, "the state line names the same file");
  for (std::size_t i = 0; i < table.rules.size(); ++i) {
    require(again.rules[i].line == i + first, "read again, rule i is in line i");
    require(describe(again.rules[i]) == describe(table.rules[i]),
            "the kept line makes the same rule");
  }
  return 0;
}
