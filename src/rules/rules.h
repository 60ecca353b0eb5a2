// The rule file, the rule table it fills, and the verdict on one message.
#ifndef CHAFFER_RULES_RULES_H
#define CHAFFER_RULES_RULES_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

/// The letters of the kinds, in the order of their codes.
constexpr char kRuleLetters[] = "ftsFTSNA";

struct KillRule {
  std::string area;     ///< upper-cased (a to z only); "*" is every area
  std::string pattern;  ///< upper-cased likewise
  RuleKind kind;
};

/// Rule numbers are 16-bit counts: the killed line and the verdict carry one.
constexpr uint16_t kMaxRules = 65535;

/// Short texts, at most 255 bytes each, packed one after another into blocks
/// that never move: a text costs its bytes and five more, where a std::string
/// would cost 32 and a heap block, and the views handed out stay good while
/// the list grows.
class PackedTexts {
 public:
  void clear();
  void push_back(std::string_view text);
  std::size_t size() const { return at_.size(); }
  std::string_view operator[](std::size_t i) const {
    const char* p = blocks_[at_[i] >> kBlockBits].get() + (at_[i] & (kBlockSize - 1));
    return std::string_view(p + 1, static_cast<unsigned char>(*p));
  }

 private:
  static constexpr unsigned kBlockBits = 16;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<uint32_t> at_;       ///< block number and offset of each text's length byte
  std::size_t used_ = kBlockSize;  ///< bytes taken in the last block
};

/// What the table keeps of each rule: its line as the file has it, and
/// where the '/' that ends its area stands. The kind, area and pattern are
/// read from the line when they are wanted, folded where they are compared,
/// so that 65,535 lines of 78 bytes take some 6 MB and no more.
struct RuleStore {
  PackedTexts text;
  std::vector<uint8_t> slash;
};

/// rules[i] is rule number i + 1, made on the spot from its line.
class RuleList {
 public:
  explicit RuleList(const RuleStore& store) : store_(&store) {}
  std::size_t size() const { return store_->text.size(); }
  KillRule operator[](std::size_t i) const;

 private:
  const RuleStore* store_;
};

/// text[i] is the line of rule number i + 1 as the file has it (CRs dropped,
/// without its line feed).
class RuleTexts {
 public:
  explicit RuleTexts(const RuleStore& store) : store_(&store) {}
  std::size_t size() const { return store_->text.size(); }
  std::string_view operator[](std::size_t i) const { return store_->text[i]; }

 private:
  const RuleStore* store_;
};

/// What the index knows about one area that rules name.
struct AreaRules {
  bool exempt = false;  ///< an A rule names it
  /// A bit for each field (From 1, To 2, Subject 4) that its f, t, s and N
  /// rules look at: the others need no look in the slots.
  uint8_t equal_fields = 0;
  uint32_t different_begin = 0;  ///< its F, T and S rules: RuleIndex::on_different from here
  uint32_t different_end = 0;    ///< to here
};

/// The rules arranged so that judging a message costs about the same for
/// ten thousand rules as for ten, and making it costs a step or two a rule.
/// Of the rules that kill or protect on an equal field, only the first for
/// each area, field and pattern can ever decide, and a hash finds it from
/// the field's value. A rule that kills on a different field is met in table
/// order, but a repeat of an earlier one of its area, field and pattern
/// never decides and is left out: a message passes at most one for each
/// field in its area's rules and one in the "*" rules before one kills it.
struct RuleIndex {
  /// Area 0 is "*"; the areas that rules name are 1 on, in order of first
  /// appearance (an A rule for "*" names an area of its own, the tag "*").
  std::vector<AreaRules> areas;
  /// Open addressing, a power of two long. A slot holds the first f, t, s
  /// or N rule (key 0 to 2, From, To, Subject) or F, T or S rule (key 4 to 6)
  /// for an area, field and pattern, or the name of an area (key 3, keyed by
  /// the name alone; area is then the area's number).
  struct Slot {
    uint32_t hash;
    uint32_t area;
    uint16_t rule;  ///< position in the table: the rule, or the first that names the area
    uint8_t key;
    bool used;
  };
  std::vector<Slot> slots;
  std::size_t used = 0;
  /// Table positions of the F, T and S rules, area by area, each area's in
  /// table order.
  std::vector<uint16_t> on_different;
  /// Two bits for each field and pattern of an f, t, s or N rule, whatever
  /// its area: small enough to stay in the cache while the packet streams
  /// through it, it answers for most fields that no rule has their value,
  /// where the slots, read at random, would cost a trip to memory each.
  std::vector<uint64_t> equal_filter;
};

/// rules[i], line[i] and text[i] are those of rule number i + 1. Moving a
/// table keeps them good; it cannot be copied.
struct RuleTable {
  std::unique_ptr<RuleStore> store = std::make_unique<RuleStore>();
  RuleList rules{*store};
  uint16_t count = 0;  ///< at most kMaxRules
  /// The line number of each rule in the rule file, for reports that quote it.
  std::vector<unsigned> line;
  /// Each rule's line as the file has it, for a sysop who wants to see which
  /// line of his file decided.
  RuleTexts text{*store};
  /// Made from the rules once they are read.
  RuleIndex index;
};

/// Fills table from the rule file at path, in file order. A file that cannot
/// be opened or read, a bad line, or more than kMaxRules rules ends the run.
void load_rules(const char* path, RuleTable& table);

/// The same from bytes in memory; label stands for the path in the messages.
void parse_rules(const char* data, std::size_t size, const char* label, RuleTable& table);

/// Makes table.index anew from the rules in the table; the reader of the
/// rule file calls it once every rule is in.
void index_rules(RuleTable& table);

struct Verdict {
  bool keep;
  uint16_t rule_number;  ///< 1-based position of the killing rule; 0 when kept
  /// Kept by an N rule or an A rule, not for want of a rule that kills: a
  /// message neither killed nor protected is one the rules left undecided.
  bool is_protected = false;
};

/// Sets message.area_tag from the first line of the body: empty where the
/// message has none (netmail).
void take_area_tag(MessageFields& message);

/// Sets message.area_tag from the first line of the body and judges the
/// message by the table. A message without an area tag is always kept.
Verdict judge_message(MessageFields& message, const RuleTable& table);

/// Upper-cases the letters a to z and nothing else.
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

/// Whole texts equal, the letters a to z taken as A to Z.
bool equal_nocase(const char* a, const char* b);

#endif
