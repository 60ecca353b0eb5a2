// The rule table, its index, and the verdict on one message.
#include "rules/rules.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// The message field a rule reads. Its number is its bit in
// AreaRules::equal_fields, and the key in the index of its f, t, s or N rules.
enum class Field : uint8_t { From = 0, To = 1, Subject = 2 };
constexpr uint8_t kFields = 3;

// The keys of the index beside the fields' own: an area's name, and the F,
// T and S rules on field f as kDifferent + f, which no lookup for a
// message's field meets.
constexpr uint8_t kAreaName = 3;
constexpr uint8_t kDifferent = 4;

constexpr uint8_t number(Field field) { return static_cast<uint8_t>(field); }
constexpr uint8_t equal_key(Field field) { return number(field); }
constexpr uint8_t different_key(Field field) {
  return static_cast<uint8_t>(kDifferent + number(field));
}

// No default: a kind added to RuleKind is a warning here until its field is
// said.
Field field_of(RuleKind kind) {
  switch (kind) {
    case RuleKind::KillFrom:
    case RuleKind::KillUnlessFrom:
      return Field::From;
    case RuleKind::KillTo:
    case RuleKind::KillUnlessTo:
    case RuleKind::ProtectTo:
      return Field::To;
    case RuleKind::KillSubject:
    case RuleKind::KillUnlessSubject:
      return Field::Subject;
    case RuleKind::ExemptArea:
      break;
  }
  // An A rule reads no field, and its callers take it aside before they
  // ask; a code that is no kind never leaves the reader.
  std::abort();
}

bool kills_on_different(RuleKind kind) {
  switch (kind) {
    case RuleKind::KillUnlessFrom:
    case RuleKind::KillUnlessTo:
    case RuleKind::KillUnlessSubject:
      return true;
    case RuleKind::KillFrom:
    case RuleKind::KillTo:
    case RuleKind::KillSubject:
    case RuleKind::ProtectTo:
    case RuleKind::ExemptArea:
      return false;
  }
  std::abort();  // a code that is no kind never leaves the reader
}

// A rule's parts, read from its line as the file has it: the letter, the
// separator, the area up to the slash, the pattern behind it.
std::string_view area_of(const RuleStore& store, std::size_t i) {
  return store.text[i].substr(2, store.slash[i] - 2u);
}
std::string_view pattern_of(const RuleStore& store, std::size_t i) {
  return store.text[i].substr(store.slash[i] + 1u);
}
RuleKind kind_of_rule(const RuleStore& store, std::size_t i) {
  // The reader keeps no line whose letter is none of these.
  return static_cast<RuleKind>(std::strchr(kRuleLetters, store.text[i][0]) - kRuleLetters);
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Eight bytes at once, the letters a to z taken as A to Z: a byte below
// 0x80 whose low seven bits lie from 'a' to 'z' loses its 0x20.
uint64_t upper_word(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const uint64_t low = x & ~kHigh;  // no sum below carries into the next byte
  const uint64_t from_a = low + kOnes * (0x80 - 'a');
  const uint64_t past_z = low + kOnes * (0x80 - 'z' - 1);
  return x ^ ((from_a & ~past_z & ~x & kHigh) >> 2);
}

// A hash of the text with a to z taken as A to Z: a field hashes as its
// upper-cased pattern does, without being copied first. Word by word, as
// it runs three times for every message judged.
uint32_t hash_nocase(std::string_view text) {
  uint64_t h = 0x9E3779B97F4A7C15u ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ upper_word(w)) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  }
  if (i < text.size()) {
    // The last bytes: one load that ends with the text where it is long
    // enough, its bytes already hashed shifted out; byte by byte otherwise.
    uint64_t w = 0;
    const std::size_t rest = text.size() - i;
    if (i > 0) {
      std::memcpy(&w, text.data() + text.size() - 8, 8);
      if constexpr (std::endian::native == std::endian::little)
        w >>= 8 * (8 - rest);
      else
        w &= ~uint64_t{0} >> 8 * (8 - rest);
    } else {
      for (std::size_t k = 0; k < rest; ++k)
        w |= uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    }
    h = (h ^ upper_word(w)) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBu;
  return static_cast<uint32_t>(h >> 32);
}

using Slot = RuleIndex::Slot;

uint32_t slot_hash(uint32_t text_hash, uint32_t area, uint8_t key) {
  const uint64_t whole = (uint64_t{text_hash} << 32 | area) ^ key;
  return static_cast<uint32_t>((whole * 0x9E3779B97F4A7C15u) >> 32);
}

// Where (area, key, text) is in the index, or the empty slot where it would
// go. An area's name is looked up as (0, kAreaName, name).
std::size_t find_slot(const RuleTable& table, uint32_t text_hash, uint32_t area, uint8_t key,
                      std::string_view text) {
  const std::vector<Slot>& slots = table.index.slots;
  const uint32_t h = slot_hash(text_hash, area, key);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (!slot.used) return i;
    if (slot.hash != h || slot.key != key || (key != kAreaName && slot.area != area)) continue;
    const RuleStore& store = *table.store;
    if (same_nocase(key == kAreaName ? area_of(store, slot.rule) : pattern_of(store, slot.rule),
                    text))
      return i;
  }
}

// The slot of (area, key, text), taken for rule if no earlier rule has it;
// claimed says which.
Slot& claim_slot(RuleTable& table, uint32_t area, uint8_t key, std::string_view text, uint16_t rule,
                 bool& claimed) {
  RuleIndex& index = table.index;
  // Half full at the most, so that a miss ends soon.
  if (2 * (index.used + 1) > index.slots.size()) {
    std::vector<Slot> old(2 * index.slots.size());
    old.swap(index.slots);
    const std::size_t mask = index.slots.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask;
      while (index.slots[i].used) i = (i + 1) & mask;
      index.slots[i] = slot;
    }
  }
  const uint32_t text_hash = hash_nocase(text);
  Slot& slot = index.slots[find_slot(table, text_hash, area, key, text)];
  claimed = !slot.used;
  if (claimed) {
    slot = Slot{slot_hash(text_hash, area, key), area, rule, key, true};
    ++index.used;
  }
  return slot;
}

// Where a field's value goes in equal_filter: a word, and two bits in it,
// so that a look costs one read.
struct FilterBits {
  std::size_t word;
  uint64_t bits;
};

FilterBits filter_bits(const RuleIndex& index, uint32_t text_hash, Field field) {
  uint64_t x = (uint64_t{text_hash} << 2 | number(field)) * 0x9E3779B97F4A7C15u;
  x ^= x >> 29;
  return {static_cast<std::size_t>(x) & (index.equal_filter.size() - 1),
          uint64_t{1} << (x >> 58) | uint64_t{1} << (x >> 52 & 63)};
}

bool may_be_equal(const RuleIndex& index, uint32_t text_hash, Field field) {
  const FilterBits f = filter_bits(index, text_hash, field);
  return (index.equal_filter[f.word] & f.bits) == f.bits;
}

// The number of the area that rules[rule] names, given it if it is the first.
uint32_t area_number(RuleTable& table, std::string_view area, uint16_t rule) {
  bool claimed;
  Slot& slot = claim_slot(table, 0, kAreaName, area, rule, claimed);
  if (claimed) {
    slot.area = static_cast<uint32_t>(table.index.areas.size());
    table.index.areas.emplace_back();
  }
  return slot.area;
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Longest first line looked at, and longest area tag taken from it.
constexpr std::size_t kFirstLineLimit = 255;
constexpr std::size_t kAreaTagLimit = 79;

}  // namespace

void take_area_tag(MessageFields& message) {
  message.area_tag[0] = '\0';
  std::size_t length = std::min(message.chunk_size, kFirstLineLimit);
  const unsigned char* line = reinterpret_cast<const unsigned char*>(message.chunk);
  if (length < 5 || std::memcmp(line, "AREA:", 5) != 0) return;
  for (std::size_t i = 5; i < length; ++i) {
    if (line[i] == 0x01 || line[i] == '\r') {
      length = i;
      break;
    }
  }
  std::size_t begin = 5;
  while (begin < length && is_space(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < length && !is_space(line[end])) ++end;
  // A tag too long to hold is no tag at all: cutting it could make it the
  // name of another area, whose rules would then judge the message.
  if (end - begin > kAreaTagLimit) return;
  std::memcpy(message.area_tag, line + begin, end - begin);
  message.area_tag[end - begin] = '\0';
}

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

void PackedTexts::clear() {
  blocks_.clear();
  at_.clear();
  used_ = kBlockSize;
}

void PackedTexts::push_back(std::string_view text) {
  const std::size_t need = 1 + text.size();
  if (used_ + need > kBlockSize) {
    blocks_.emplace_back(new char[kBlockSize]);
    used_ = 0;
  }
  char* p = blocks_.back().get() + used_;
  *p = static_cast<char>(text.size());
  std::memcpy(p + 1, text.data(), text.size());
  at_.push_back(static_cast<uint32_t>((blocks_.size() - 1) << kBlockBits | used_));
  used_ += need;
}

KillRule RuleList::operator[](std::size_t i) const {
  auto upper_text = [](std::string_view text) {
    std::string s(text);
    for (char& c : s) c = upper(c);
    return s;
  };
  return KillRule{upper_text(area_of(*store_, i)), upper_text(pattern_of(*store_, i)),
                  kind_of_rule(*store_, i)};
}

void index_rules(RuleTable& table) {
  table.index = RuleIndex{};
  RuleIndex& index = table.index;
  if (table.count == 0) return;
  std::size_t size = 16;
  while (size < 2 * std::size_t{table.count}) size *= 2;
  index.slots.resize(size);
  index.areas.emplace_back();  // 0: "*"

  // The F, T and S rules that can decide, with their areas, in table order;
  // the fields and hashes of the patterns of the others.
  std::vector<std::pair<uint32_t, uint16_t>> different;
  std::vector<std::pair<uint32_t, Field>> equal;
  const RuleStore& store = *table.store;
  for (std::size_t i = 0; i < table.count; ++i) {
    const std::string_view area_text = area_of(store, i);
    const std::string_view pattern = pattern_of(store, i);
    const RuleKind kind = kind_of_rule(store, i);
    const auto position = static_cast<uint16_t>(i);
    if (area_text.empty()) continue;  // no message has an empty tag
    if (kind == RuleKind::ExemptArea) {
      index.areas[area_number(table, area_text, position)].exempt = true;
      continue;
    }
    const uint32_t area = area_text == "*" ? 0 : area_number(table, area_text, position);
    const Field field = field_of(kind);
    bool claimed;
    if (kills_on_different(kind)) {
      claim_slot(table, area, different_key(field), pattern, position, claimed);
      if (claimed) different.emplace_back(area, position);
    } else {
      claim_slot(table, area, equal_key(field), pattern, position, claimed);
      if (claimed) equal.emplace_back(hash_nocase(pattern), field);
      index.areas[area].equal_fields |= static_cast<uint8_t>(1u << number(field));
    }
  }

  // Sixteen bits a pattern: about one field value in sixty that no rule has
  // gets through to the slots.
  std::size_t words = 8;
  while (words * 64 < 16 * equal.size()) words *= 2;
  index.equal_filter.assign(words, 0);
  for (const auto& [text_hash, field] : equal) {
    const FilterBits f = filter_bits(index, text_hash, field);
    index.equal_filter[f.word] |= f.bits;
  }

  // Area by area, each area's rules staying in table order.
  for (const auto& [area, position] : different) ++index.areas[area].different_end;
  uint32_t begin = 0;
  for (AreaRules& a : index.areas) {
    a.different_begin = begin;
    begin += a.different_end;
    a.different_end = a.different_begin;
  }
  index.on_different.resize(different.size());
  for (const auto& [area, position] : different)
    index.on_different[index.areas[area].different_end++] = position;
}

Verdict judge_message(MessageFields& message, const RuleTable& table) {
  take_area_tag(message);
  const std::string_view tag(message.area_tag);
  if (tag.empty() || table.index.slots.empty()) return Verdict{true, 0, false};

  // Areas compare without regard to case, as patterns do: tossers file
  // AREA:net.chat in NET.CHAT, and so its rules judge it.
  const RuleIndex& index = table.index;
  const Slot& named = index.slots[find_slot(table, hash_nocase(tag), 0, kAreaName, tag)];
  const AreaRules& every = index.areas[0];
  const AreaRules* own = named.used ? &index.areas[named.area] : nullptr;
  if (own && own->exempt) return Verdict{true, 0, true};

  // In the order of Field.
  const std::string_view text[kFields] = {message.from_name, message.to_name, message.subject};
  // The first rule of the area or of "*" that kills or protects on an equal
  // field: only the first for a field's value can decide.
  constexpr uint32_t kNone = kMaxRules;
  uint32_t first = kNone;
  for (uint8_t f = 0; f < kFields; ++f) {
    const Field field = static_cast<Field>(f);
    const bool in_every = every.equal_fields >> f & 1;
    const bool in_own = own && own->equal_fields >> f & 1;
    if (!in_every && !in_own) continue;
    const uint32_t h = hash_nocase(text[f]);
    if (!may_be_equal(index, h, field)) continue;
    if (in_every) {
      const Slot& slot = index.slots[find_slot(table, h, 0, equal_key(field), text[f])];
      if (slot.used) first = std::min<uint32_t>(first, slot.rule);
    }
    if (in_own) {
      const Slot& slot = index.slots[find_slot(table, h, named.area, equal_key(field), text[f])];
      if (slot.used) first = std::min<uint32_t>(first, slot.rule);
    }
  }

  // Before it, the rules that kill on a different field, "*" and the area's
  // merged in table order: the first whose field differs kills.
  const uint16_t* const positions = index.on_different.data();
  const uint16_t* next[2] = {positions + every.different_begin, positions};
  const uint16_t* end[2] = {positions + every.different_end, positions};
  if (own) {
    next[1] = positions + own->different_begin;
    end[1] = positions + own->different_end;
  }
  for (;;) {
    int run = next[0] != end[0] && (next[1] == end[1] || *next[0] < *next[1]) ? 0 : 1;
    if (next[run] == end[run] || *next[run] >= first) break;
    const uint16_t i = *next[run]++;
    if (!same_nocase(text[number(field_of(kind_of_rule(*table.store, i)))],
                     pattern_of(*table.store, i)))
      return Verdict{false, static_cast<uint16_t>(i + 1), false};
  }
  if (first == kNone) return Verdict{true, 0, false};
  if (kind_of_rule(*table.store, first) == RuleKind::ProtectTo) return Verdict{true, 0, true};
  return Verdict{false, static_cast<uint16_t>(first + 1), false};
}
