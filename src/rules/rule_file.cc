// The rule file's reader: the file cut into pieces, each rule's line checked
// and kept as it stands, and the index made once every rule is in.
#include <cstring>
#include <string>
#include <string_view>

#include "fail/fail.h"
#include "rules/rules.h"

namespace {

// Pieces are what a DOS program reading with a 79-byte line buffer saw:
// 78 characters at the most, CRs not counted. Rule files written for it
// keep their line numbers only if we cut them the same way.
constexpr std::size_t kPieceLimit = 78;
static_assert(kPieceLimit <= 255, "a packed text has one byte for its length");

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

// Both messages have one form, the rule file's line and path at the end.
[[noreturn]] void bad_line(const std::string& what, unsigned line, const char* label) {
  fail_message("\n" + what + " in line " + std::to_string(line) + " of " + label + "\n");
}

void read_rules(Reader& in, const char* label, RuleTable& table) {
  PieceReader reader{in, false};
  char piece[kPieceLimit + 1];
  std::size_t length;
  table.store->text.clear();
  table.store->slash.clear();
  table.line.clear();
  table.count = 0;
  table.index = RuleIndex{};
  for (unsigned line = 1; next_piece(reader, piece, length, label); ++line) {
    // Nothing but the line end (CRs are dropped): named as such, since "first
    // letter" sends the sysop looking for a letter that is not there.
    if (piece[0] == '\n')
      fail_message("\nLine " + std::to_string(line) + " of " + label +
                   " is empty: a blank line needs its ';'\n");
    // The piece is a C text: a NUL byte in the file ends it there.
    length = std::strlen(piece);
    if (length > 0 && piece[length - 1] == '\n') piece[--length] = '\0';
    if (piece[0] == ';') continue;
    if (piece[0] == '\0' || !std::strchr(kRuleLetters, piece[0]))
      bad_line("First letter must be in [ftsFTSNA]", line, label);
    const char* area = length > 2 ? piece + 2 : piece + length;
    const char* slash = std::strchr(area, '/');
    if (!slash) bad_line("No '/'", line, label);
    if (table.count == kMaxRules)
      bad_line("More than " + std::to_string(kMaxRules) + " rules", line, label);
    // Where the slash stands is kept, so that the area and the pattern are
    // found in the line without a search.
    table.store->text.push_back(std::string_view(piece, length));
    table.store->slash.push_back(static_cast<uint8_t>(slash - piece));
    table.line.push_back(line);
    ++table.count;
  }
  index_rules(table);
}

}  // namespace

void load_rules(const char* path, RuleTable& table) {
  // The sysop's own file: a pipe ("<(make-rules)") or a device will do.
  os::Handle handle = os::open_read_any(path);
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
