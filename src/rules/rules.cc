#include "rules/rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fail/fail.h"

namespace {

// Pieces are what a DOS program reading with a 79-byte line buffer saw:
// 78 characters at the most, CRs not counted. Rule files written for it
// keep their line numbers only if we cut them the same way.
constexpr std::size_t kPieceLimit = 78;

struct PieceReader {
  Reader& in;
  bool ended;  // a Ctrl-Z was met: nothing behind it is read
};

// Reads the next piece into piece; false when nothing was left to read.
bool next_piece(PieceReader& r, char* piece, std::size_t& length, const char* label) {
  length = 0;
  Reader& in = r.in;
  while (!r.ended && length < kPieceLimit) {
    if (in.pos == in.end && !refill(in)) {
      // A failed read is no end of the file: the rules behind it would be
      // dropped without a word.
      if (in.error) fail_errno(label, in.error);
      break;
    }
    char c = static_cast<char>(in.buffer[in.pos++]);
    if (c == '\x1a') {
      r.ended = true;
    } else if (c != '\r') {
      piece[length++] = c;
      if (c == '\n') break;
    }
  }
  piece[length] = '\0';
  return length > 0;
}

int kind_of(char letter) {
  static const char letters[] = "ftsFTSNA";
  const char* p = letter ? std::strchr(letters, letter) : nullptr;
  return p ? static_cast<int>(p - letters) : -1;
}

std::string upper_text(const char* begin, const char* end) {
  std::string s(begin, end);
  for (char& c : s) c = upper(c);
  return s;
}

// Both messages have one form, the rule file's line and path at the end.
[[noreturn]] void bad_line(const std::string& what, unsigned line, const char* label) {
  fail_message("\n" + what + " in line " + std::to_string(line) + " of " + label + "\n");
}

int field_of(RuleKind kind) {
  switch (kind) {
    case RuleKind::KillFrom:
    case RuleKind::KillUnlessFrom:
      return 0;
    case RuleKind::KillSubject:
    case RuleKind::KillUnlessSubject:
      return 2;
    default:
      return 1;
  }
}

bool kills_on_different(RuleKind kind) {
  return kind == RuleKind::KillUnlessFrom || kind == RuleKind::KillUnlessTo ||
         kind == RuleKind::KillUnlessSubject;
}

uint64_t initial_bit(const char* text) {
  return uint64_t{1} << (static_cast<unsigned char>(upper(text[0])) & 63);
}

// The index of the rules that apply to area; "*" gives the "*" rules alone.
RuleIndex index_for(const RuleTable& table, const std::string& area) {
  constexpr std::size_t kGroups = 3 * RuleIndex::kLengths;
  std::vector<uint16_t> groups[kGroups];
  RuleIndex index;
  for (uint16_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    if (rule.kind == RuleKind::ExemptArea || (rule.area != "*" && rule.area != area)) continue;
    if (kills_on_different(rule.kind))
      index.on_different.push_back(i);
    else if (rule.pattern.size() < RuleIndex::kLengths) {  // a longer one never equals a field
      std::size_t g = field_of(rule.kind) * RuleIndex::kLengths + rule.pattern.size();
      groups[g].push_back(i);
      index.initials[g] |= initial_bit(rule.pattern.c_str());
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    index.first[g] = static_cast<uint16_t>(index.on_equal.size());
    index.on_equal.insert(index.on_equal.end(), groups[g].begin(), groups[g].end());
  }
  index.first[kGroups] = static_cast<uint16_t>(index.on_equal.size());
  return index;
}

void index_rules(RuleTable& table) {
  table.by_area.clear();
  table.exempt.clear();
  for (uint16_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    if (rule.kind == RuleKind::ExemptArea) {
      table.exempt.push_back(rule.area);
    } else if (rule.area != "*" && !rule.area.empty()) {  // an empty area never applies
      auto same = [&](const AreaRules& a) { return a.area == rule.area; };
      if (std::find_if(table.by_area.begin(), table.by_area.end(), same) == table.by_area.end())
        table.by_area.push_back(AreaRules{rule.area, {}});
    }
  }
  for (AreaRules& a : table.by_area) a.rules = index_for(table, a.area);
  table.every_area = index_for(table, "*");
  std::sort(table.by_area.begin(), table.by_area.end(),
            [](const AreaRules& a, const AreaRules& b) { return a.area < b.area; });
}

void read_rules(Reader& in, const char* label, RuleTable& table) {
  PieceReader reader{in, false};
  char piece[kPieceLimit + 1];
  std::size_t length;
  table.count = 0;
  for (unsigned line = 1; next_piece(reader, piece, length, label); ++line) {
    // The piece is a C text: a NUL byte in the file ends it there.
    length = std::strlen(piece);
    if (length > 0 && piece[length - 1] == '\n') piece[--length] = '\0';
    if (piece[0] == ';') continue;
    int kind = kind_of(piece[0]);
    if (kind < 0) bad_line("First letter must be in [ftsFTSNA]", line, label);
    const char* area = length > 2 ? piece + 2 : piece + length;
    const char* slash = std::strchr(area, '/');
    if (!slash) bad_line("No '/'", line, label);
    if (table.count == kMaxRules)
      bad_line("More than " + std::to_string(kMaxRules) + " rules", line, label);
    KillRule& rule = table.rules[table.count];
    rule.area = upper_text(area, slash);
    rule.pattern = upper_text(slash + 1, piece + length);
    rule.kind = static_cast<RuleKind>(kind);
    table.line[table.count] = line;
    table.text[table.count].assign(piece, length);
    ++table.count;
  }
  index_rules(table);
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Longest first line looked at, and longest area tag taken from it.
constexpr std::size_t kFirstLineLimit = 255;
constexpr std::size_t kAreaTagLimit = 79;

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

}  // namespace

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

void load_rules(const char* path, RuleTable& table) {
  os::Handle handle = os::open_read(path);
  if (handle == os::kNoHandle) fail_errno(path);
  unsigned char buffer[4096];
  Reader in = make_reader(handle, buffer, sizeof buffer);
  read_rules(in, path, table);
  os::close(handle);
}

void parse_rules(const char* data, std::size_t size, const char* label, RuleTable& table) {
  Reader in = memory_reader(data, size);
  read_rules(in, label, table);
}

Verdict judge_message(MessageFields& message, const RuleTable& table) {
  take_area_tag(message);
  const std::string_view tag(message.area_tag);
  if (tag.empty()) return Verdict{true, 0};

  // Exempt areas compare without regard to case: both sides upper-cased.
  char upper_tag[sizeof message.area_tag];
  for (std::size_t i = 0; i <= tag.size(); ++i) upper_tag[i] = upper(message.area_tag[i]);
  for (const std::string& area : table.exempt)
    if (area == upper_tag) return Verdict{true, 0};

  // Other rules name their area exactly; a tag with small letters meets
  // only the "*" rules.
  const RuleIndex* index = &table.every_area;
  auto found = std::lower_bound(
      table.by_area.begin(), table.by_area.end(), tag,
      [](const AreaRules& a, std::string_view t) { return std::string_view(a.area) < t; });
  if (found != table.by_area.end() && found->area == tag) index = &found->rules;

  const char* text[3] = {message.from_name, message.to_name, message.subject};
  std::size_t length[3];
  // The candidates, four runs of table positions each in table order: the
  // rules on an equal From, To and Subject of these lengths, and those on a
  // different field. Walking them merged keeps the table's order.
  const uint16_t* next[4];
  const uint16_t* end[4];
  for (int f = 0; f < 3; ++f) {
    length[f] = std::strlen(text[f]);
    std::size_t g = f * RuleIndex::kLengths + std::min(length[f], RuleIndex::kLengths - 1);
    next[f] = index->on_equal.data() + index->first[g];
    bool may_meet = length[f] < RuleIndex::kLengths && (index->initials[g] & initial_bit(text[f]));
    end[f] = may_meet ? index->on_equal.data() + index->first[g + 1] : next[f];
  }
  next[3] = index->on_different.data();
  end[3] = next[3] + index->on_different.size();
  for (;;) {
    int run = -1;
    for (int k = 0; k < 4; ++k)
      if (next[k] != end[k] && (run < 0 || *next[k] < *next[run])) run = k;
    if (run < 0) return Verdict{true, 0};
    const uint16_t i = *next[run]++;
    const KillRule& rule = table.rules[i];
    const int f = field_of(rule.kind);
    const bool equal = length[f] == rule.pattern.size() && equal_nocase(text[f], rule.pattern.c_str());
    if (kills_on_different(rule.kind) ? !equal : equal) {
      if (rule.kind == RuleKind::ProtectTo) return Verdict{true, 0};
      return Verdict{false, static_cast<uint16_t>(i + 1)};
    }
  }
}
