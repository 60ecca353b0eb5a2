#include "rules/rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/fail.h"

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

[[noreturn]] void bad_line(const char* format, unsigned line, const char* label) {
  std::string message(std::strlen(format) + std::strlen(label) + 16, '\0');
  int n = std::snprintf(message.data(), message.size(), format, line, label);
  message.resize(static_cast<std::size_t>(n));
  fail_message(message);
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
    if (kind < 0) bad_line("\nFirst letter must be in [ftsFTSNA] in line %u of %s\n", line, label);
    const char* area = length > 2 ? piece + 2 : piece + length;
    const char* slash = std::strchr(area, '/');
    if (!slash) bad_line("\nNo '/' in line %u of %s\n", line, label);
    if (table.count == kMaxRules)
      bad_line("\nMore than 100 rules in line %u of %s\n", line, label);
    KillRule& rule = table.rules[table.count];
    rule.area = upper_text(area, slash);
    rule.pattern = upper_text(slash + 1, piece + length);
    rule.kind = static_cast<RuleKind>(kind);
    table.line[table.count] = line;
    table.text[table.count].assign(piece, length);
    ++table.count;
  }
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Longest first line looked at, and longest area tag taken from it.
constexpr std::size_t kFirstLineLimit = 255;
constexpr std::size_t kAreaTagLimit = 79;

void take_area_tag(MessageFields& message) {
  message.area_tag[0] = '\0';
  std::size_t chunk = message.more_body ? kChunkLimit + 1 : std::strlen(message.msgbuffer);
  if (chunk > kFirstLineLimit) chunk = kFirstLineLimit;
  const unsigned char* line = reinterpret_cast<const unsigned char*>(message.msgbuffer);
  std::size_t length = 0;
  while (length < chunk && line[length] != 0x01 && line[length] != '\r' && line[length] != 0)
    ++length;
  if (length < 5 || std::memcmp(line, "AREA:", 5) != 0) return;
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

const char* field_of(const MessageFields& message, RuleKind kind) {
  switch (kind) {
    case RuleKind::KillFrom:
    case RuleKind::KillUnlessFrom:
      return message.from_name;
    case RuleKind::KillSubject:
    case RuleKind::KillUnlessSubject:
      return message.subject;
    default:
      return message.to_name;
  }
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
  const char* tag = message.area_tag;
  if (!*tag) return Verdict{true, 0};
  for (uint16_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    if (rule.kind == RuleKind::ExemptArea && equal_nocase(rule.area.c_str(), tag))
      return Verdict{true, 0};
  }
  for (uint16_t i = 0; i < table.count; ++i) {
    const KillRule& rule = table.rules[i];
    if (rule.kind == RuleKind::ExemptArea) continue;
    if (rule.area != "*" && rule.area != tag) continue;
    bool equal = equal_nocase(field_of(message, rule.kind), rule.pattern.c_str());
    switch (rule.kind) {
      case RuleKind::KillFrom:
      case RuleKind::KillTo:
      case RuleKind::KillSubject:
        if (equal) return Verdict{false, static_cast<uint16_t>(i + 1)};
        break;
      case RuleKind::KillUnlessFrom:
      case RuleKind::KillUnlessTo:
      case RuleKind::KillUnlessSubject:
        if (!equal) return Verdict{false, static_cast<uint16_t>(i + 1)};
        break;
      case RuleKind::ProtectTo:
        if (equal) return Verdict{true, 0};
        break;
      case RuleKind::ExemptArea:
        break;
    }
  }
  return Verdict{true, 0};
}
