// The match file's reader: each line cut into words, each rule checked and
// its wildcards and regular expressions compiled as it is read, so that a
// file with an error fails before anything of the packet is touched.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fail/fail.h"
#include "match/match.h"
#include "os/os.h"

namespace {

// Keywords are lower case exactly as written: "Kill" or "FROM" is no
// keyword, so that a rule never means something other than it reads.
struct FieldName {
  const char* word;
  MatchField field;
};
constexpr FieldName kFields[] = {
    {"area", MatchField::area},       {"from", MatchField::from},   {"to", MatchField::to},
    {"subject", MatchField::subject}, {"body", MatchField::body},   {"origin", MatchField::origin},
    {"msgid", MatchField::msgid},     {"path", MatchField::path},   {"seenby", MatchField::seenby},
    {"kludge", MatchField::kludge},   {"size", MatchField::size},   {"lines", MatchField::lines},
    {"copies", MatchField::copies},   {"posts", MatchField::posts},
};

// A word quoted in a message: long ones cut, so that one bad line of 4,096
// bytes still makes one readable line.
std::string quoted(std::string_view word) {
  constexpr std::size_t kShown = 40;
  // Appended piece by piece: MinGW's g++ 12 at -O3 takes "\"" + string for
  // an overlapping copy (a false -Wrestrict).
  std::string shown = "\"";
  shown += word.substr(0, kShown);
  shown += word.size() > kShown ? "...\"" : "\"";
  return shown;
}

// A CR is a blank too: a line whose end an editor made CR CR LF means what
// it says without the stray CR, which no field could hold at a word's end.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Line {
  std::string_view text;
  std::size_t pos = 0;
  unsigned number = 0;
  const char* label = nullptr;
};

[[noreturn]] void bad(const Line& line, const std::string& what) {
  fail_message("\n" + what + " in line " + std::to_string(line.number) + " of " + line.label +
               "\n");
}

[[noreturn]] void bad_at(const Line& line, const std::string& what, std::size_t column) {
  fail_message("\n" + what + " in line " + std::to_string(line.number) + ", column " +
               std::to_string(column) + " of " + line.label + "\n");
}

void skip_blanks(Line& line) {
  while (line.pos < line.text.size() && is_blank(line.text[line.pos])) ++line.pos;
}

// True where nothing but blanks and a comment is left.
bool at_end(Line& line) {
  skip_blanks(line);
  return line.pos == line.text.size() || line.text[line.pos] == '#';
}

// The bytes up to the next blank or "#"; empty at the end of the rule.
std::string_view next_word(Line& line) {
  if (at_end(line)) return {};
  std::size_t start = line.pos;
  while (line.pos < line.text.size() && !is_blank(line.text[line.pos]) &&
         line.text[line.pos] != '#')
    ++line.pos;
  return line.text.substr(start, line.pos - start);
}

// The word in front, without taking it: for the messages that name it.
std::string_view peek_word(Line& line) {
  std::size_t pos = line.pos;
  std::string_view word = next_word(line);
  line.pos = pos;
  return word;
}

// A quoted string or a word ends at a blank, a comment or the line's end;
// anything glued to it is a mistake, not a second word.
void expect_separator(Line& line, const char* after) {
  if (line.pos == line.text.size() || is_blank(line.text[line.pos]) || line.text[line.pos] == '#')
    return;
  bad(line, std::string("expected a blank after ") + after + ", found " + quoted(peek_word(line)));
}

// At a '"': the string's bytes with \" and \\ undone.
std::string read_string(Line& line) {
  std::string value;
  ++line.pos;
  while (true) {
    if (line.pos == line.text.size()) bad(line, "unterminated string");
    char c = line.text[line.pos++];
    if (c == '"') break;
    if (c == '\\' && line.pos < line.text.size() &&
        (line.text[line.pos] == '"' || line.text[line.pos] == '\\'))
      c = line.text[line.pos++];
    value += c;
  }
  expect_separator(line, "the string");
  return value;
}

// WORD-or-STRING; false at the end of the rule.
bool read_text(Line& line, std::string& value) {
  if (at_end(line)) return false;
  if (line.text[line.pos] == '"') {
    value = read_string(line);
  } else {
    value = std::string(next_word(line));
  }
  return true;
}

// At the opening "/": the pattern up to the closing one, "\/" made a slash
// and every other escape left for the engine, then its "i".
void read_regex(Line& line, MatchCondition& condition, MatchTable& table) {
  ++line.pos;
  std::string source;
  // Where each byte of the source stands in the line, so that the engine's
  // column can be told in the line's.
  std::vector<std::size_t> at;
  while (true) {
    if (line.pos == line.text.size()) bad(line, "unterminated regular expression");
    char c = line.text[line.pos];
    if (c == '/') break;
    if (c == '\\' && line.pos + 1 < line.text.size()) {
      // The escape of a slash is the slash; any other stays for the engine.
      if (line.text[line.pos + 1] != '/') {
        source += c;
        at.push_back(line.pos);
      }
      c = line.text[++line.pos];
    }
    source += c;
    at.push_back(line.pos++);
  }
  std::size_t closing = line.pos++;
  if (line.pos < line.text.size() && line.text[line.pos] == 'i') {
    condition.caseless = true;
    ++line.pos;
  }
  expect_separator(line, "the regular expression");
  PatternError error;
  Pattern pattern;
  if (!compile_regex(source, condition.caseless, pattern, error)) {
    std::size_t offset = error.column > 0 ? error.column - 1 : 0;
    std::size_t column = (offset < at.size() ? at[offset] : closing) + 1;
    bad_at(line, "regular expression: " + error.message, column);
  }
  condition.test = MatchTest::regex;
  condition.text = std::move(source);
  condition.pattern = static_cast<uint32_t>(table.patterns.size());
  table.patterns.push_back(std::move(pattern));
}

// A part of an address mask: a number up to 65,535, or "*".
bool mask_part(std::string_view text, uint32_t& part) {
  if (text == "*") {
    part = AddressMask::kAny;
    return true;
  }
  return parse_address_number(text, part);
}

// zone:net/node[.point][@domain], "zone:*" for a whole zone; with
// net_node_only (PATH and SEEN-BY, which carry no zone or point) the zone
// may be left out, and neither it nor the point is compared.
bool parse_mask(std::string_view text, bool net_node_only, AddressMask& mask) {
  mask = AddressMask{};
  std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    // A domain on a PATH or SEEN-BY mask would never match: they have none.
    if (net_node_only || at + 1 == text.size()) return false;
    mask.domain = std::string(text.substr(at + 1));
    text = text.substr(0, at);
  }
  if (text.empty()) return false;
  bool ends_in_any = text.back() == '*';
  std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    if (!mask_part(text.substr(0, colon), mask.zone)) return false;
    text = text.substr(colon + 1);
    if (text == "*") {
      mask.net = mask.node = mask.point = AddressMask::kAny;
      if (net_node_only) mask.zone = AddressMask::kAny;
      return true;
    }
  } else if (!net_node_only) {
    return false;
  }
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!mask_part(text.substr(0, slash), mask.net)) return false;
  text = text.substr(slash + 1);
  std::size_t dot = text.find('.');
  if (!mask_part(text.substr(0, dot), mask.node)) return false;
  if (dot != std::string_view::npos) {
    if (!mask_part(text.substr(dot + 1), mask.point)) return false;
  } else {
    mask.point = ends_in_any ? AddressMask::kAny : 0;
  }
  if (net_node_only) mask.zone = mask.point = AddressMask::kAny;
  return true;
}

// "<" or ">", then a number with K or M.
void read_bound(Line& line, MatchCondition& condition, const char* field) {
  const std::string usage = std::string(field) + " takes \"<\" or \">\" and a number";
  if (at_end(line)) bad(line, usage);
  char sign = line.text[line.pos];
  if (sign != '<' && sign != '>') bad(line, usage);
  ++line.pos;
  std::string_view number = next_word(line);
  uint64_t scale = 1;
  if (!number.empty() && (number.back() == 'K' || number.back() == 'M')) {
    scale = number.back() == 'K' ? 1024 : 1024 * 1024;
    number.remove_suffix(1);
  }
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
    bad(line, usage);
  uint64_t value = 0;
  for (char c : number) {
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) bad(line, "number too large " + quoted(number));
    value = value * 10 + digit;
  }
  if (value > UINT64_MAX / scale) bad(line, "number too large " + quoted(number));
  condition.test = sign == '>' ? MatchTest::more : MatchTest::less;
  condition.number = value * scale;
}

// NUMBER ( "m" | "h" | "d" ) as seconds; 0 for anything else. Ten years
// at most: no count is kept that long, and the seconds never overflow.
long long parse_duration(std::string_view text) {
  if (text.size() < 2) return 0;
  long long unit = text.back() == 'm'   ? 60
                   : text.back() == 'h' ? 3600
                   : text.back() == 'd' ? 86400
                                        : 0;
  text.remove_suffix(1);
  if (unit == 0 || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  long long value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  constexpr long long kLongest = 3650LL * 86400;
  return value * unit <= kLongest ? value * unit : 0;
}

long long read_duration(Line& line, std::string_view after) {
  std::string_view word = next_word(line);
  if (word.empty()) bad(line, "missing duration after " + quoted(after));
  long long seconds = parse_duration(word);
  if (seconds == 0) bad(line, "bad duration " + quoted(word));
  return seconds;
}

void require_state(const Line& line, const MatchTable& table, std::string_view word) {
  if (table.state_line == 0) bad(line, quoted(word) + " without a \"state\" line before it");
}

// copies > N within D, posts > N within D [area]
void read_count(Line& line, MatchCondition& condition, MatchTable& table, std::string_view field) {
  const std::string usage = quoted(field) + " takes \">\", a number, \"within\" and a duration";
  if (at_end(line) || line.text[line.pos] != '>') bad(line, usage);
  ++line.pos;
  std::string_view number = next_word(line);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string_view::npos)
    bad(line, usage);
  condition.number = 0;
  for (char c : number) condition.number = condition.number * 10 + static_cast<uint64_t>(c - '0');
  if (next_word(line) != "within") bad(line, usage);
  condition.window = read_duration(line, "within");
  condition.test = MatchTest::count;
  if (condition.field == MatchField::posts && peek_word(line) == "area") {
    next_word(line);
    condition.per_area = true;
  }
  table.longest_window = std::max(table.longest_window, condition.window);
}

// [ "not" ] field test; after names the word in front, for the message.
MatchCondition read_condition(Line& line, MatchTable& table, std::string_view after) {
  MatchCondition condition;
  std::string_view word = next_word(line);
  if (word == "not") {
    condition.negated = true;
    after = word;
    word = next_word(line);
  }
  if (word.empty()) bad(line, "missing field after " + quoted(after));
  const FieldName* found = nullptr;
  for (const FieldName& f : kFields)
    if (word == f.word) found = &f;
  if (!found) bad(line, "unknown field " + quoted(word));
  condition.field = found->field;
  if (condition.field == MatchField::copies || condition.field == MatchField::posts) {
    require_state(line, table, word);
    // A count that cannot be told (no state file this run) must never hold:
    // with "not" it would.
    if (condition.negated) bad(line, "\"not\" cannot go with " + quoted(word));
    read_count(line, condition, table, word);
    return condition;
  }
  std::string shown(word);
  if (condition.field == MatchField::kludge) {
    std::string_view name = peek_word(line);
    if (name.empty() || name[0] == '"' || name[0] == '~' || name[0] == '/')
      bad(line, "\"kludge\" needs a name");
    condition.name = std::string(next_word(line));
    shown += " " + condition.name;
  }
  bool bounded = condition.field == MatchField::size || condition.field == MatchField::lines;
  if (!bounded && at_end(line)) bad(line, "missing test after " + quoted(shown));
  switch (condition.field) {
    case MatchField::size:
    case MatchField::lines:
      read_bound(line, condition, found->word);
      break;
    case MatchField::copies:
    case MatchField::posts:
      break;
    case MatchField::origin:
    case MatchField::msgid:
    case MatchField::path:
    case MatchField::seenby: {
      bool net_node_only =
          condition.field == MatchField::path || condition.field == MatchField::seenby;
      // A mask is a word, or a string that holds one.
      std::string mask;
      read_text(line, mask);
      if (!parse_mask(mask, net_node_only, condition.mask))
        bad(line, "bad address mask " + quoted(mask));
      condition.test = MatchTest::address;
      break;
    }
    case MatchField::area:
    case MatchField::from:
    case MatchField::to:
    case MatchField::subject:
    case MatchField::body:
    case MatchField::kludge:
      if (line.text[line.pos] == '/') {
        read_regex(line, condition, table);
      } else if (line.text[line.pos] == '~') {
        ++line.pos;
        if (!read_text(line, condition.text)) bad(line, "missing wildcard after \"~\"");
        condition.test = MatchTest::wildcard;
        condition.pattern = static_cast<uint32_t>(table.patterns.size());
        table.patterns.push_back(compile_wildcard(condition.text));
      } else {
        read_text(line, condition.text);
        condition.test = MatchTest::equal;
      }
      break;
  }
  return condition;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYY-MM-DD, a day the calendar has, as YYYYMMDD; 0 for anything else.
uint32_t parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return 0;
  unsigned value[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, sizes[3] = {4, 2, 2};
  for (int part = 0; part < 3; ++part)
    for (std::size_t i = starts[part]; i < starts[part] + sizes[part]; ++i) {
      if (text[i] < '0' || text[i] > '9') return 0;
      value[part] = value[part] * 10 + static_cast<unsigned>(text[i] - '0');
    }
  unsigned year = value[0], month = value[1], day = value[2];
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1) return 0;
  unsigned days = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > days) return 0;
  return year * 10000 + month * 100 + day;
}

// "expected "a", "b" or "c", found ..." for the words that may stand where
// found does; the end of the line where none may.
[[noreturn]] void expected(const Line& line, const std::vector<const char*>& words,
                           std::string_view found) {
  std::string what = "expected ";
  if (words.empty()) what += "the end of the line";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) what += i + 1 == words.size() ? " or " : ", ";
    what += std::string("\"") + words[i] + "\"";
  }
  bad(line, what + ", found " + quoted(found));
}

// After the conditions: "reason", "until" and "hold" in whatever order the
// sysop wrote them, each at most once. A match file that is refused stops
// every packet's filter, so an order that reads as well as any other must
// not be an error; a second one of them is, as only one could count.
void read_options(Line& line, MatchRule& rule, MatchTable& table, uint32_t today,
                  std::string_view word) {
  bool reason = false, until = false, hold = false;
  for (; !word.empty(); word = next_word(line)) {
    if ((word == "reason" && reason) || (word == "until" && until) || (word == "hold" && hold))
      bad(line, "a second " + quoted(word));
    if (word == "reason") {
      reason = true;
      // One word or a string: match files written before the grammar said
      // a string give one word unquoted, and must still be read.
      if (!read_text(line, rule.reason)) bad(line, "missing text after \"reason\"");
    } else if (word == "until") {
      until = true;
      std::string_view date = next_word(line);
      if (date.empty()) bad(line, "missing date after \"until\"");
      rule.until = parse_date(date);
      if (rule.until == 0) bad(line, "bad date " + quoted(date));
      rule.expired = rule.until < today;
    } else if (word == "hold") {
      hold = true;
      require_state(line, table, word);
      // Only a kill can start a hold, and only a kill can carry one out.
      if (rule.action != MatchAction::kill) bad(line, "\"hold\" goes only with \"kill\"");
      rule.hold = read_duration(line, word);
    } else {
      // "and" only before the first option; "hold" only where it may go.
      std::vector<const char*> words;
      if (!reason && !until && !hold) words.push_back("and");
      if (!reason) words.push_back("reason");
      if (!until) words.push_back("until");
      if (!hold && rule.action == MatchAction::kill) words.push_back("hold");
      expected(line, words, word);
    }
  }
}

void read_rule(Line& line, MatchRule& rule, MatchTable& table, uint32_t today) {
  std::string_view action = next_word(line);
  if (action == "kill") {
    rule.action = MatchAction::kill;
  } else if (action == "keep") {
    rule.action = MatchAction::keep;
  } else if (action == "audit") {
    rule.action = MatchAction::audit;
  } else {
    bad(line, "unknown action " + quoted(action));
  }
  rule.conditions.push_back(read_condition(line, table, action));
  std::string_view word = next_word(line);
  while (word == "and") {
    rule.conditions.push_back(read_condition(line, table, word));
    word = next_word(line);
  }
  read_options(line, rule, table, today, word);
}

bool is_absolute(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() > 1 && path[1] == ':';  // a drive letter
}

// state STRING: the state file, a relative path taken from the match file's
// directory. Its directory must be there (the file is made by the first run
// that counts), or the run would begin counting into nowhere.
void read_state(Line& line, MatchTable& table) {
  if (table.state_line)
    bad(line,
        "a second \"state\" line (the first is line " + std::to_string(table.state_line) + ")");
  if (!flood_supported())
    bad(line, "\"state\" needs a chaffer built with SQLite, and this one was built without it");
  std::string path;
  if (!read_text(line, path) || path.empty()) bad(line, "missing file after \"state\"");
  std::string_view rest = next_word(line);
  if (!rest.empty()) bad(line, "expected the end of the line, found " + quoted(rest));
  if (!is_absolute(path)) {
    const char* base = os::last_component(line.label);
    std::string dir(line.label, static_cast<std::size_t>(base - line.label));
    path.insert(0, dir);
  }
  std::string dir(path, 0,
                  static_cast<std::size_t>(os::last_component(path.c_str()) - path.c_str()));
  // Not dir = ".": MinGW's g++ 12 at -O3 sees an overlapping copy in it
  // (a false -Wrestrict).
  if (dir.empty()) dir.assign(1, '.');
  os::FileInfo info;
  if (!os::stat_name(dir.c_str(), info) || !info.directory)
    bad(line, "no directory " + quoted(dir) + " for the state file");
  table.state = std::move(path);
  table.state_line = line.number;
}

// Reads the next line, without its line end, into text; false when the
// input has ended. ended tells whether a LF ended it. A line is held only up to its limit: a longer
// one fails before the rest of it is read.
bool next_line(Reader& in, std::string& text, unsigned number, const char* label, bool& ended) {
  text.clear();
  ended = false;
  bool any = false;
  while (true) {
    if (in.pos == in.end && !refill(in)) {
      // A failed read is no end of the file: the rules behind it would be
      // dropped without a word.
      if (in.error) fail_errno(label, in.error);
      break;
    }
    any = true;
    char c = static_cast<char>(in.buffer[in.pos++]);
    if (c == '\n') {
      ended = true;
      break;
    }
    // One byte over the limit may still be the CR of a CR LF.
    if (text.size() == kMaxMatchLine + 1)
      fail_message("\nline longer than " + std::to_string(kMaxMatchLine) + " bytes in line " +
                   std::to_string(number) + " of " + label + "\n");
    text += c;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxMatchLine)
    fail_message("\nline longer than " + std::to_string(kMaxMatchLine) + " bytes in line " +
                 std::to_string(number) + " of " + label + "\n");
  return any;
}

void read_match_rules(Reader& in, const char* label, MatchTable& table, uint32_t today,
                      bool from_file) {
  table.rules.clear();
  table.patterns.clear();
  table.expired = 0;
  table.state.clear();
  table.state_line = 0;
  table.longest_window = 0;
  table.index.reset();
  std::string text;
  text.reserve(kMaxMatchLine + 1);
  bool ended = false;
  for (unsigned number = 1; next_line(in, text, number, label, ended); ++number) {
    // What an editor on Windows puts at the start of a file it saves as
    // UTF-8; one saved as UTF-16 is no text this reads.
    if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    Line line{text, 0, number, label};
    if (number == 1 && (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")))
      bad(line, "a file in UTF-16; save it as UTF-8 or as plain text");
    // A file with CRs and no LF at all ends its lines as old Macs did: read
    // with the CR a blank, it would be one comment and no rule, silently.
    if (number == 1 && !ended && text.find('\r') != std::string::npos)
      bad(line, "lines ended by a CR alone; save it with LF or CR LF line ends");
    if (at_end(line)) continue;
    if (peek_word(line) == "state") {
      next_word(line);
      read_state(line, table);
      continue;
    }
    if (table.rules.size() == kMaxMatchRules)
      bad(line, "more than " + std::to_string(kMaxMatchRules) + " match rules");
    MatchRule rule;
    rule.line = number;
    read_rule(line, rule, table, today);
    rule.text = text;
    if (rule.expired) ++table.expired;
    table.rules.push_back(std::move(rule));
  }
  // Compiled once: a file's body patterns are kept compiled under its name
  // beside the state file, whose directory a run writes anyway, else beside
  // the file itself.
  std::string keep_in;
  if (from_file) {
    const std::string beside = table.state.empty() ? std::string(label) : table.state;
    keep_in.assign(beside, 0,
                   static_cast<std::size_t>(os::last_component(beside.c_str()) - beside.c_str()));
    keep_in += os::last_component(label);
    keep_in += ".compiled";
  }
  index_match_rules(table, keep_in);
}

}  // namespace

uint32_t local_day() {
  os::LocalTime now = os::local_time();
  return static_cast<uint32_t>(now.year * 10000 + (now.month + 1) * 100 + now.day);
}

void load_match_rules(const char* path, MatchTable& table, uint32_t today,
                      const std::string& named) {
  os::Handle handle = os::open_read(path);
  if (handle == os::kNoHandle) fail_errno(named.empty() ? std::string(path) : named);
  unsigned char buffer[4096];
  Reader in = make_reader(handle, buffer, sizeof buffer);
  read_match_rules(in, path, table, today, true);
  os::close(handle);
}

void parse_match_rules(const char* data, std::size_t size, const char* label, MatchTable& table,
                       uint32_t today) {
  Reader in = memory_reader(data, size);
  read_match_rules(in, label, table, today, false);
}
