// The rule file, the rule table it fills, and the verdict on one message.
#ifndef CHAFFER_RULES_RULES_H
#define CHAFFER_RULES_RULES_H

#include <cstdint>
#include <string>
#include <vector>

#include "packet/packet.h"

/// The kind of a rule, by its letter in the rule file; the codes are fixed.
enum class RuleKind : uint16_t {
  KillFrom = 0,           ///< f: kill when From equals the pattern
  KillTo = 1,             ///< t
  KillSubject = 2,        ///< s
  KillUnlessFrom = 3,     ///< F: kill when From differs from the pattern
  KillUnlessTo = 4,       ///< T
  KillUnlessSubject = 5,  ///< S
  ProtectTo = 6,          ///< N: To equals the pattern: no later rule applies
  ExemptArea = 7,         ///< A: the whole area escapes every rule
};

struct KillRule {
  std::string area;     ///< upper-cased (a to z only); "*" is every area
  std::string pattern;  ///< upper-cased likewise
  RuleKind kind;
};

constexpr uint16_t kMaxRules = 100;

/// The rules that can apply to the messages of one area, arranged so that a
/// message meets only those that may decide about it: a rule that kills or
/// protects on an equal field can only be met by a field as long as its
/// pattern, while a rule that kills on a different field is met by all.
struct RuleIndex {
  static constexpr std::size_t kLengths = 74;  ///< no field is longer than 73 bytes
  /// Positions in the table of the rules that act on an equal field, grouped
  /// by field (From, To, Subject) and pattern length, each group in table
  /// order: group (f, n) runs from first[f * kLengths + n] to the next one.
  std::vector<uint16_t> on_equal;
  uint16_t first[3 * kLengths + 1] = {};
  /// For each group, a bit for each initial its patterns have (upper-cased,
  /// 64 bits as a sieve): a field whose initial is not there meets none.
  uint64_t initials[3 * kLengths] = {};
  std::vector<uint16_t> on_different;  ///< F, T and S rules, in table order
};

struct AreaRules {
  std::string area;
  RuleIndex rules;  ///< its own rules and the "*" rules
};

struct RuleTable {
  KillRule rules[kMaxRules];
  uint16_t count = 0;
  /// The line number of each rule in the rule file, for reports that quote it.
  unsigned line[kMaxRules] = {};
  /// Each rule's line as the file has it (CRs dropped, without its line feed),
  /// for a sysop who wants to see which line of his file decided.
  std::string text[kMaxRules];
  // Made from the rules once they are read, so that a message meets only the
  // rules that can apply to it.
  std::vector<AreaRules> by_area;      ///< sorted by area
  RuleIndex every_area;                 ///< the "*" rules, for any other area
  std::vector<std::string> exempt;     ///< areas of the ExemptArea rules
};

/// Fills table from the rule file at path, in file order. A file that cannot
/// be opened or read, a bad line, or more than kMaxRules rules ends the run.
void load_rules(const char* path, RuleTable& table);

/// The same from bytes in memory; label stands for the path in the messages.
void parse_rules(const char* data, std::size_t size, const char* label, RuleTable& table);

struct Verdict {
  bool keep;
  uint16_t rule_number;  ///< 1-based position of the killing rule; 0 when kept
};

/// Sets message.area_tag from the first line of the body and judges the
/// message by the table. A message without an area tag is always kept.
Verdict judge_message(MessageFields& message, const RuleTable& table);

/// Upper-cases the letters a to z and nothing else.
char upper(char c);

/// Whole texts equal, the letters a to z taken as A to Z.
bool equal_nocase(const char* a, const char* b);

#endif
