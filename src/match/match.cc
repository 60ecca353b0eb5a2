// The match rules' index and the verdict on one message.
//
// A message is judged in three steps. Its body is read once, piece by piece
// (the first chunk, what the reader holds behind it, then the file itself
// where the body goes on past that), and what the rules ask of it is taken
// on the way: the first value of each kludge that a rule names, the Origin
// and MSGID addresses, which PATH and SEEN-BY masks an address met, which
// body patterns matched, the size and the lines. Then the rules that can
// hold are found from those values through one hash of keys, and through
// the literals of the text fields' wildcards and regular expressions met
// in one scan of each field, beside the few that neither reaches, and last
// they are tried in their order: the first kill or keep whose conditions
// all hold decides.
#include "match/match.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "fail/fail.h"
#include "os/os.h"
#include "rules/rules.h"

namespace {

constexpr std::size_t kLineCap = kMatchLineCap;
// A body that is not in one piece is searched in a window this long: a
// match of up to half of it is found wherever it stands (WindowSearch).
constexpr std::size_t kDefaultWindow = 1024 * 1024;
// The file behind what the reader holds is read in blocks of this size.
constexpr std::size_t kBlock = 256 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// memrchr where the C library has it (glibc), a plain search where it does
// not (MinGW's).
// The first text in data[0, size), found by its byte text[key], which
// should be the rarest of its bytes in mail: memchr runs far faster than a
// search for the whole text.
const char* find_text(const char* data, std::size_t size, std::string_view text, std::size_t key) {
  if (size < text.size()) return nullptr;
  const char* end = data + size;
  for (const char* p = data + key; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, text[key], static_cast<std::size_t>(end - p)));
    if (!p) return nullptr;
    const char* at = p - key;
    if (static_cast<std::size_t>(end - at) < text.size()) return nullptr;
    if (std::memcmp(at, text.data(), text.size()) == 0) return at;
  }
  return nullptr;
}

const char* find_last_byte(const char* data, std::size_t size, char byte) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(data, byte, size));
#else
  for (std::size_t i = size; i > 0; --i)
    if (data[i - 1] == byte) return data + i - 1;
  return nullptr;
#endif
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

// "net/node" lists of PATH and SEEN-BY: a bare number is another node of
// the net before it; a zone in front and a point behind are dropped, since
// these lines carry neither.
// A number of an address, 0 to 65535, at p: the digits up to the first
// byte that is none. False where there are none, or too many.
bool read_number(const char*& p, const char* end, uint32_t& value) {
  const char* from = p;
  uint32_t n = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - from < 6)
    n = n * 10 + static_cast<uint32_t>(*p++ - '0');
  if (p == from || p - from > 5 || n > 65535) return false;
  value = n;
  return true;
}

template <typename Visit>
void each_net_node(std::string_view list, Visit visit) {
  uint32_t net = 0;
  bool have_net = false;
  const char* p = list.data();
  const char* const end = p + list.size();
  auto token_ends = [&](const char* at) { return at == end || is_blank(*at); };
  for (;;) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) break;
    // These lines are most of a message's tail, and nearly all of their
    // tokens are "net/node" or "node": those are read as they stand.
    const char* start = p;
    uint32_t first = 0;
    if (read_number(p, end, first)) {
      if (token_ends(p)) {
        if (have_net) visit(net, first);
        continue;
      }
      uint32_t second = 0;
      if (*p == '/' && read_number(++p, end, second) && token_ends(p)) {
        net = first;
        have_net = true;
        visit(net, second);
        continue;
      }
    }
    // Anything else, as a whole token: a zone ends at its first ':' (what
    // came before it counts for nothing), the net at the first '/' before
    // the point's '.'.
    p = start;
    const char* dot = nullptr;
    const char* slash = nullptr;
    bool colon = false;
    for (; !token_ends(p); ++p) {
      if (*p == ':' && !colon) {
        colon = true;
        start = p + 1;
        dot = slash = nullptr;
      } else if (*p == '.' && !dot) {
        dot = p;
      } else if (*p == '/' && !slash && !dot) {
        slash = p;
      }
    }
    const char* stop = dot ? dot : p;
    auto text = [](const char* from, const char* to) {
      return std::string_view(from, static_cast<std::size_t>(to - from));
    };
    uint32_t node = 0;
    if (slash) {
      uint32_t n = 0;
      if (!parse_address_number(text(start, slash), n) ||
          !parse_address_number(text(slash + 1, stop), node))
        continue;
      net = n;
      have_net = true;
    } else if (!have_net || !parse_address_number(text(start, stop), node)) {
      continue;
    }
    visit(net, node);
  }
}

// What a message gives the rules, made anew for each message.
struct Values {
  bool has_origin = false;
  bool has_msgid = false;
  Address origin;  ///< the last Origin line's, until the end: then the MSGID's where none
  Address msgid;
  uint64_t size = 0;
  uint64_t lines = 0;
  std::vector<std::string> kludge;  ///< by MatchIndex::kludge_names
  std::vector<char> has_kludge;     ///< not vector<bool>: read for every kludge line
  bool has_msgid_text = false;      ///< for the counts: the MSGID's whole value
  std::string msgid_text;
};

}  // namespace

// The keys' hash, for the filter and the table alike: a message makes a
// dozen keys of a few dozen bytes each, and the library's hash, made for
// any length, costs more than the rest of their look-up. Only the rules'
// keys are ever stored, so a message cannot crowd a bucket.
struct KeyHash {
  std::size_t operator()(std::string_view key) const noexcept {
    uint64_t h = 0x9e3779b97f4a7c15u ^ key.size();
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 0xbf58476d1ce4e5b9u;
      h ^= h >> 29;
    }
    uint64_t last = 0;
    for (std::size_t i = 0; i < n; ++i)
      last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h = (h ^ last) * 0x94d049bb133111ebu;
    h ^= h >> 31;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// The index: for each rule that a key can reach, the rule number under its
// key; the rest in a list of their own. Built once; read only after.
struct MatchIndex {
  std::unordered_map<std::string, std::vector<uint32_t>, KeyHash> by_key;
  /// A bit for each key's hash, 2^kKeyFilterBits of them: small enough to
  /// stay in the cache, it answers for most of a message's values that no
  /// rule has them, where the hash table's nodes would cost a trip to
  /// memory each.
  std::vector<uint64_t> key_filter;
  /// Which levels of an Origin (bit 0 to 3) and a MSGID (4 to 7) address
  /// the keys use: zone, net, node, point.
  uint8_t address_levels = 0;
  /// Which text fields the keys use (text_bit of their codes): a field no
  /// rule is keyed under makes no key.
  uint8_t text_fields = 0;
  std::vector<uint32_t> unkeyed;  ///< rule numbers, in order
  /// The literals of wildcards and regular expressions on a text field
  /// (pattern_literals), for the rules that no key reaches: one set for
  /// each field, kLiteralKludge + k for kludge name k. A field is scanned
  /// once for all of its set's literals, and a rule is tried where one of
  /// its own is found.
  struct LiteralSet {
    struct Literal {
      std::string text;                 ///< folded
      std::vector<std::string> others;  ///< the other runs of its branch, folded
      std::size_t gram;                 ///< where in text its gram begins
      uint32_t rule;
    };
    std::vector<Literal> literals;
    /// Literal numbers under the gram (gram_key) that each is found by:
    /// four of its bytes, or all of a shorter one.
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_gram;
    /// A bit for each gram's hash (gram_bit): most bytes of a field start
    /// no gram of any literal, and are passed over without the hash table.
    std::vector<uint64_t> filter;
    uint8_t gram_lengths = 0;  ///< bit n - 1: a gram of n bytes is used
    std::size_t first = 0;     ///< the number of literals[0] among all the sets
  };
  std::vector<LiteralSet> literal_sets;
  std::size_t literal_count = 0;  ///< of all the sets, each with a number of its own
  /// The kludge names that rules read, folded, and each condition's slot.
  std::vector<std::string> kludge_names;
  /// Body patterns (wildcards, regular expressions, equal texts compiled as
  /// wildcards): each with the rule that holds it.
  struct BodyPattern {
    Pattern pattern;
    uint32_t rule;
  };
  std::vector<BodyPattern> body;
  PatternSet body_set;  ///< the same patterns, for one pass over a body
  /// PATH and SEEN-BY masks: "net/node" and "net/*" keys, the others listed.
  struct NetMask {
    AddressMask mask;
    uint32_t rule;
  };
  std::vector<NetMask> path_masks, seenby_masks;
  std::unordered_map<uint64_t, std::vector<uint32_t>> path_keyed, seenby_keyed;
  /// A bit for each net that a keyed mask names, and one for each key's
  /// net_bit: most nodes of a SEEN-BY line need no look in the hash, whose
  /// buckets are a trip to memory each.
  std::vector<uint64_t> path_nets = std::vector<uint64_t>(65536 / 64),
                        seenby_nets = std::vector<uint64_t>(65536 / 64);
  std::vector<uint64_t> path_filter = std::vector<uint64_t>(65536 / 64),
                        seenby_filter = std::vector<uint64_t>(65536 / 64);
  std::vector<uint32_t> path_other, seenby_other;  ///< into *_masks
  /// Per condition of each rule, in order: the slot a condition reads
  /// (kludge name, body pattern, PATH or SEEN-BY mask).
  std::vector<std::vector<uint32_t>> slot;
  bool wants_lines = false;       ///< kludge, origin, msgid, path, seenby or lines read
  bool wants_kludges = false;     ///< kludge, msgid or path (and origin, through its MSGID)
  bool wants_line_count = false;  ///< lines
  bool wants_origin = false;
  bool wants_msgid = false;
  bool wants_path = false;
  bool wants_seenby = false;
};

namespace {

constexpr unsigned kKeyFilterBits = 18;

void filter_add(std::vector<uint64_t>& filter, std::size_t hash) {
  std::size_t bit = hash & ((std::size_t{1} << kKeyFilterBits) - 1);
  filter[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool filter_has(const std::vector<uint64_t>& filter, std::size_t hash) {
  std::size_t bit = hash & ((std::size_t{1} << kKeyFilterBits) - 1);
  return filter[bit / 64] >> (bit % 64) & 1;
}

constexpr uint64_t net_key(uint32_t net, uint32_t node) {
  return (static_cast<uint64_t>(net) << 32) | node;
}

// The key's bit in a 2^16-bit filter: the top bits of a multiplicative hash.
constexpr uint32_t net_bit(uint64_t key) {
  return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15u) >> 48);
}

// The literal sets of MatchIndex: the four header fields, then one for
// each kludge name that a rule reads.
constexpr std::size_t kLiteralArea = 0, kLiteralFrom = 1, kLiteralTo = 2, kLiteralSubject = 3,
                      kLiteralKludge = 4;
constexpr unsigned kGramFilterBits = 16;

// Up to four folded bytes and their count, as one number.
uint64_t gram_key(const char* folded, std::size_t n) {
  uint64_t key = n;
  for (std::size_t i = 0; i < n; ++i)
    key |= static_cast<uint64_t>(static_cast<unsigned char>(folded[i])) << (8 + 8 * i);
  return key;
}

std::size_t gram_bit(uint64_t key) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15u) >> (64 - kGramFilterBits));
}

bool mask_holds(const AddressMask& m, const Address& a) {
  auto part = [](uint32_t want, uint32_t have) {
    return want == AddressMask::kAny || want == have;
  };
  if (!part(m.zone, a.zone) || !part(m.net, a.net) || !part(m.node, a.node) ||
      !part(m.point, a.point))
    return false;
  return m.domain.empty() || equal_fold(m.domain, a.domain);
}

bool net_mask_holds(const AddressMask& m, uint32_t net, uint32_t node) {
  if (!m.domain.empty()) return false;  // these lines carry no domain
  return (m.net == AddressMask::kAny || m.net == net) &&
         (m.node == AddressMask::kAny || m.node == node);
}

// The keys an address is looked up under, most to least exact; a mask is
// keyed under the one that its concrete parts make.
// Written into key, which is reused from lookup to lookup: a message makes
// a dozen keys, and none of them should cost an allocation.
void address_key(char field, uint32_t zone, uint32_t net, uint32_t node, uint32_t point, int level,
                 std::string& key) {
  key.clear();
  key += field;
  key += static_cast<char>('0' + level);
  // Binary, not decimal: a key is only ever compared.
  auto put = [&](uint32_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put(zone);
  if (level >= 1) put(net);
  if (level >= 2) put(node);
  if (level >= 3) put(point);
}

bool mask_key(char field, const AddressMask& m, std::string& key) {
  constexpr uint32_t any = AddressMask::kAny;
  if (m.zone == any) return false;
  int level = 0;
  if (m.net != any) {
    level = 1;
    if (m.node != any) {
      level = 2;
      if (m.point != any) level = 3;
    }
  }
  address_key(field, m.zone, m.net, m.node, m.point, level, key);
  return true;
}

char text_field_code(MatchField field) {
  switch (field) {
    case MatchField::area:
      return 'a';
    case MatchField::from:
      return 'f';
    case MatchField::to:
      return 't';
    case MatchField::subject:
      return 's';
    case MatchField::kludge:
      return 'k';
    case MatchField::body:
    case MatchField::origin:
    case MatchField::msgid:
    case MatchField::path:
    case MatchField::seenby:
    case MatchField::size:
    case MatchField::lines:
    case MatchField::copies:
    case MatchField::posts:
      break;
  }
  return 0;
}

uint8_t text_bit(char code) {
  switch (code) {
    case 'a':
      return 1;
    case 'f':
      return 2;
    case 't':
      return 4;
    case 's':
      return 8;
    default:
      return 16;  // 'k', a kludge
  }
}

void text_key(char code, std::string_view name, std::string_view value, std::string& key) {
  const bool kludge = code == 'k';
  key.resize(1 + (kludge ? name.size() + 1 : 0) + value.size());
  char* out = key.data();
  *out++ = code;
  auto fold = [&](std::string_view text) {
    for (char c : text) *out++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  };
  if (kludge) {
    fold(name);
    *out++ = '\0';
  }
  fold(value);
}

// The body's equal test as a wildcard: the same whole-text comparison
// without regard to case, with "*" and "?" as themselves.
Pattern exact_pattern(std::string_view text) {
  std::string regex = "\\A";
  for (char c : text) {
    static const char hex[] = "0123456789abcdef";
    auto b = static_cast<unsigned char>(c);
    regex += "\\x{";
    regex += hex[b >> 4];
    regex += hex[b & 15];
    regex += '}';
  }
  regex += "\\z";
  Pattern pattern;
  PatternError error;
  compile_regex(regex, true, pattern, error);
  return pattern;
}

// What a regular expression on a text field cannot match without: for each
// of its top-level branches, the runs of literal bytes that every match of
// the branch holds, folded (a-z as A-Z, so that a caseless pattern and a
// field of any case meet). A field that holds no branch's runs cannot
// match, and the rule need not be asked; a rule with such a condition is
// reached through them, as an equal test is through its text. Nothing is
// guessed: a construct that is not read here for sure (\Q, \c, a
// quantifier that is not plainly one, extended mode) leaves the pattern
// without runs, and its rule is asked of every message.
class RegexLiterals {
 public:
  explicit RegexLiterals(std::string_view source) : re_(source) {}

  bool read(std::vector<std::vector<std::string>>& out) {
    std::vector<std::vector<std::string>> branches;
    while (at_ <= re_.size()) {
      if (at_ == re_.size() || re_[at_] == '|') {
        end_run();
        if (runs_.empty()) return false;  // an empty branch matches anywhere
        branches.push_back(std::move(runs_));
        runs_.clear();
        if (at_ == re_.size()) break;
        ++at_;
        continue;
      }
      if (!atom()) return false;
    }
    out = std::move(branches);
    return true;
  }

 private:
  std::string_view re_;
  std::size_t at_ = 0;
  std::string run_;
  std::vector<std::string> runs_;  ///< of the branch being read

  void end_run() {
    if (!run_.empty()) runs_.push_back(std::move(run_));
    run_.clear();
  }
  bool more(std::size_t n = 1) const { return at_ + n <= re_.size(); }

  // One atom and its quantifier at the top level.
  bool atom() {
    const char c = re_[at_];
    int literal = -1;  // the byte, or -1 for an atom that is no literal
    switch (c) {
      case '(':
        end_run();
        return group();
      case ')':
      case '*':
      case '+':
      case '?':
      case '{':
        return false;
      case '[':
        end_run();
        if (!skip_class()) return false;
        break;
      case '.':
      case '^':
      case '$':
        ++at_;
        break;
      case '\\': {
        if (!more(2)) return false;
        const char e = re_[at_ + 1];
        at_ += 2;
        const bool alnum =
            (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
        if (!alnum) {
          literal = static_cast<unsigned char>(e);
          // \n, \r, \t, \f, \e and \a: each letter, then the byte it names.
        } else if (const char* to = std::strchr("n\nr\rt\tf\fe\033a\a", e)) {
          literal = static_cast<unsigned char>(to[1]);
        } else if (std::string_view("dDwWsShHvVRXbBAzZGK").find(e) == std::string_view::npos) {
          return false;  // one with an argument, a back reference, \Q, \c ...
        }
        break;
      }
      default:
        literal = static_cast<unsigned char>(c);
        ++at_;
        break;
    }
    // The quantifier: a byte that may be absent ends the run before it, one
    // that repeats ends it after itself.
    int min = 1;
    bool repeats = false;
    if (more()) {
      const char q = re_[at_];
      if (q == '?' || q == '*' || q == '+') {
        ++at_;
        min = q == '+' ? 1 : 0;
        repeats = q != '?';
      } else if (q == '{') {
        if (!counted(min, repeats)) return false;
      }
      if (q == '?' || q == '*' || q == '+' || q == '{')
        if (more() && (re_[at_] == '?' || re_[at_] == '+')) ++at_;
    }
    if (literal < 0 || min == 0) {
      end_run();
      return true;
    }
    run_ += upper(static_cast<char>(literal));
    if (repeats) end_run();
    return true;
  }

  // {n}, {n,} or {n,m}, digits only: anything else may be a quantifier to
  // one version of the library and literal text to another.
  bool counted(int& min, bool& repeats) {
    std::size_t i = at_ + 1;
    auto digits = [&](long& n) {
      std::size_t from = i;
      n = 0;
      while (i < re_.size() && re_[i] >= '0' && re_[i] <= '9' && i - from < 6)
        n = n * 10 + (re_[i++] - '0');
      return i > from && (i == re_.size() || re_[i] < '0' || re_[i] > '9');
    };
    long low = 0, high = 0;
    if (!digits(low)) return false;
    high = low;
    if (i < re_.size() && re_[i] == ',') {
      ++i;
      if (i < re_.size() && re_[i] == '}')
        high = -1;
      else if (!digits(high))
        return false;
    }
    if (i >= re_.size() || re_[i] != '}') return false;
    at_ = i + 1;
    min = low > 0 ? 1 : 0;
    repeats = high != 1;
    return true;
  }

  // A group of any kind, skipped whole: what it holds may be optional or one
  // of several branches.
  bool group() {
    int depth = 0;
    while (at_ < re_.size()) {
      const char c = re_[at_];
      if (c == '\\') {
        if (!more(2) || re_[at_ + 1] == 'Q' || re_[at_ + 1] == 'c') return false;
        at_ += 2;
      } else if (c == '[') {
        if (!skip_class()) return false;
      } else if (c == '(') {
        if (more(2) && re_[at_ + 1] == '*') return false;  // a verb
        if (more(2) && re_[at_ + 1] == '?' && !group_kind(at_ + 2)) return false;
        ++depth;
        ++at_;
      } else if (c == ')') {
        ++at_;
        if (--depth == 0) break;
      } else {
        ++at_;
      }
    }
    if (depth != 0) return false;
    // Its quantifier, if any, is its own business.
    if (more() && (re_[at_] == '?' || re_[at_] == '*' || re_[at_] == '+')) {
      ++at_;
    } else if (more() && re_[at_] == '{') {
      int min = 0;
      bool repeats = false;
      if (!counted(min, repeats)) return false;
    }
    if (more() && (re_[at_] == '?' || re_[at_] == '+')) ++at_;
    return true;
  }

  // After "(?": the kinds of group whose extent is read right here. Option
  // letters are fine (case does not matter to folded literals) but for x,
  // which makes blanks and "#" mean something else; a comment may hold a
  // parenthesis.
  bool group_kind(std::size_t i) const {
    if (i >= re_.size()) return false;
    const char k = re_[i];
    if (std::string_view(":=!>|<'").find(k) != std::string_view::npos) return true;
    for (; i < re_.size() && re_[i] != ')' && re_[i] != ':'; ++i) {
      const char o = re_[i];
      if (o == 'x' || !((o >= 'a' && o <= 'z') || (o >= 'A' && o <= 'Z') || o == '-' || o == '^'))
        return false;
    }
    return i < re_.size();
  }

  bool skip_class() {
    std::size_t i = at_ + 1;
    if (i < re_.size() && re_[i] == '^') ++i;
    if (i < re_.size() && re_[i] == ']') ++i;
    while (i < re_.size() && re_[i] != ']') {
      if (re_[i] == '\\') {
        if (i + 1 >= re_.size() || re_[i + 1] == 'Q' || re_[i + 1] == 'c') return false;
        i += 2;
      } else if (re_[i] == '[' && i + 1 < re_.size() &&
                 (re_[i + 1] == ':' || re_[i + 1] == '.' || re_[i + 1] == '=')) {
        const char kind = re_[i + 1];
        std::size_t close = i + 2;
        while (close + 1 < re_.size() && !(re_[close] == kind && re_[close + 1] == ']')) ++close;
        if (close + 1 >= re_.size()) return false;
        i = close + 2;
      } else {
        ++i;
      }
    }
    if (i >= re_.size()) return false;
    at_ = i + 1;
    return true;
  }
};

// The literal runs of a text condition's pattern, for each of its
// branches, as RegexLiterals reads them: for a wildcard, one branch of its
// runs between "*" and "?". False where a branch has none.
bool pattern_literals(const MatchCondition& c, std::vector<std::vector<std::string>>& out) {
  if (c.test == MatchTest::regex) return RegexLiterals(c.text).read(out);
  if (c.test != MatchTest::wildcard) return false;
  std::vector<std::string> runs;
  std::string run;
  for (std::size_t i = 0; i <= c.text.size(); ++i) {
    if (i == c.text.size() || c.text[i] == '*' || c.text[i] == '?') {
      if (!run.empty()) runs.push_back(std::move(run));
      run.clear();
    } else {
      run += upper(c.text[i]);
    }
  }
  if (runs.empty()) return false;
  out.assign(1, std::move(runs));
  return true;
}

// The key that reaches a rule: its first condition that holds only for
// messages that a lookup can find. False for a rule that none reaches.
bool rule_key(const MatchRule& rule, std::string& key) {
  for (const MatchCondition& c : rule.conditions) {
    if (c.negated) continue;
    if (c.test == MatchTest::equal) {
      if (char code = text_field_code(c.field)) {
        text_key(code, c.name, c.text, key);
        return true;
      }
    }
    if (c.test == MatchTest::address &&
        (c.field == MatchField::origin || c.field == MatchField::msgid) &&
        mask_key(c.field == MatchField::origin ? 'o' : 'm', c.mask, key))
      return true;
  }
  return false;
}

// Rules whose key is a PATH or SEEN-BY mask or a body pattern are reached
// when that condition is seen to hold, while the body is read.
bool reached_by_body(const MatchRule& rule) {
  for (const MatchCondition& c : rule.conditions) {
    if (c.negated) continue;
    if (c.field == MatchField::path || c.field == MatchField::seenby) return true;
    if (c.field == MatchField::body && c.test != MatchTest::more && c.test != MatchTest::less)
      return true;
  }
  return false;
}

}  // namespace

bool parse_address_number(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return false;
  value = n;
  return true;
}

bool parse_address(std::string_view text, Address& address) {
  Address a;
  std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    a.domain = std::string(text.substr(at + 1));
    if (a.domain.empty()) return false;
    text = text.substr(0, at);
  }
  std::size_t colon = text.find(':');
  std::size_t slash = text.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
    return false;
  std::size_t dot = text.find('.', slash);
  std::string_view node =
      text.substr(slash + 1, dot == std::string_view::npos ? text.npos : dot - slash - 1);
  if (!parse_address_number(text.substr(0, colon), a.zone) ||
      !parse_address_number(text.substr(colon + 1, slash - colon - 1), a.net) ||
      !parse_address_number(node, a.node))
    return false;
  if (dot != std::string_view::npos && !parse_address_number(text.substr(dot + 1), a.point))
    return false;
  address = std::move(a);
  return true;
}

namespace {

// A text condition with literals, of a rule that no key reaches.
struct LiteralCondition {
  uint32_t rule;
  std::size_t set;  ///< of MatchIndex::literal_sets
  std::vector<std::vector<std::string>> branches;
};

// The rule's conditions through whose literals it may be reached: positive
// wildcards and regular expressions on a text field. False for none.
bool literal_conditions(const MatchRule& rule, const std::vector<uint32_t>& slots, uint32_t number,
                        std::vector<LiteralCondition>& out) {
  bool any = false;
  for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
    const MatchCondition& c = rule.conditions[i];
    if (c.negated || (c.test != MatchTest::wildcard && c.test != MatchTest::regex)) continue;
    std::size_t set = 0;
    switch (c.field) {
      case MatchField::area:
        set = kLiteralArea;
        break;
      case MatchField::from:
        set = kLiteralFrom;
        break;
      case MatchField::to:
        set = kLiteralTo;
        break;
      case MatchField::subject:
        set = kLiteralSubject;
        break;
      case MatchField::kludge:
        set = kLiteralKludge + slots[i];
        break;
      case MatchField::body:
      case MatchField::origin:
      case MatchField::msgid:
      case MatchField::path:
      case MatchField::seenby:
      case MatchField::size:
      case MatchField::lines:
      case MatchField::copies:
      case MatchField::posts:
        continue;
    }
    LiteralCondition found{number, set, {}};
    if (!pattern_literals(c, found.branches)) continue;
    out.push_back(std::move(found));
    any = true;
  }
  return any;
}

// Puts each rule of conditions (grouped by rule, in order) under the
// literals of one of its conditions, one for each branch: the branch's
// longest run (the last of equal ones: a pattern tends to end in what is
// peculiar to it, a name and then the word of spam), with the branch's
// other runs, which a field must hold as well. The condition is the one
// whose shortest literal is longest.
void add_literals(MatchIndex& index, const std::vector<LiteralCondition>& conditions) {
  for (std::size_t from = 0; from < conditions.size();) {
    const LiteralCondition* best = nullptr;
    std::size_t best_shortest = 0;
    std::size_t to = from;
    for (; to < conditions.size() && conditions[to].rule == conditions[from].rule; ++to) {
      std::size_t shortest = SIZE_MAX;
      for (const auto& branch : conditions[to].branches) {
        std::size_t longest = 0;
        for (const std::string& run : branch) longest = std::max(longest, run.size());
        shortest = std::min(shortest, longest);
      }
      if (!best || shortest > best_shortest) {
        best = &conditions[to];
        best_shortest = shortest;
      }
    }
    from = to;
    if (index.literal_sets.size() <= best->set) index.literal_sets.resize(best->set + 1);
    MatchIndex::LiteralSet& set = index.literal_sets[best->set];
    if (set.filter.empty()) set.filter.assign((std::size_t{1} << kGramFilterBits) / 64, 0);
    for (const auto& branch : best->branches) {
      std::size_t chosen = 0;
      for (std::size_t r = 0; r < branch.size(); ++r)
        if (branch[r].size() >= branch[chosen].size()) chosen = r;
      const std::string& text = branch[chosen];
      std::vector<std::string> others;
      for (std::size_t r = 0; r < branch.size(); ++r)
        if (r != chosen && text.find(branch[r]) == std::string::npos &&
            std::find(others.begin(), others.end(), branch[r]) == others.end())
          others.push_back(branch[r]);
      // Under the gram that the fewest literals share yet, so that a gram
      // met in a field brings few literals to compare.
      const std::size_t n = std::min<std::size_t>(text.size(), 4);
      std::size_t gram = 0;
      std::size_t fewest = SIZE_MAX;
      for (std::size_t at = 0; at + n <= text.size(); ++at) {
        auto it = set.by_gram.find(gram_key(text.data() + at, n));
        const std::size_t in = it == set.by_gram.end() ? 0 : it->second.size();
        if (in < fewest) {
          fewest = in;
          gram = at;
        }
      }
      const uint64_t key = gram_key(text.data() + gram, n);
      set.by_gram[key].push_back(static_cast<uint32_t>(set.literals.size()));
      const std::size_t bit = gram_bit(key);
      set.filter[bit / 64] |= uint64_t{1} << (bit % 64);
      set.gram_lengths = static_cast<uint8_t>(set.gram_lengths | 1u << (n - 1));
      set.literals.push_back({text, std::move(others), gram, best->rule});
    }
  }
}

}  // namespace

void index_match_rules(MatchTable& table, const std::string& keep_in) {
  auto index = std::make_shared<MatchIndex>();
  std::vector<LiteralCondition> literal;
  index->slot.resize(table.rules.size());
  index->key_filter.assign((std::size_t{1} << kKeyFilterBits) / 64, 0);
  for (std::size_t r = 0; r < table.rules.size(); ++r) {
    const MatchRule& rule = table.rules[r];
    const auto number = static_cast<uint32_t>(r + 1);
    std::vector<uint32_t>& slots = index->slot[r];
    slots.assign(rule.conditions.size(), 0);
    if (rule.expired) continue;
    for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
      const MatchCondition& c = rule.conditions[i];
      switch (c.field) {
        case MatchField::kludge: {
          index->wants_lines = index->wants_kludges = true;
          std::string name = folded(c.name);
          auto it = std::find(index->kludge_names.begin(), index->kludge_names.end(), name);
          slots[i] = static_cast<uint32_t>(it - index->kludge_names.begin());
          if (it == index->kludge_names.end()) index->kludge_names.push_back(std::move(name));
          break;
        }
        case MatchField::body:
          if (c.test == MatchTest::more || c.test == MatchTest::less) break;
          slots[i] = static_cast<uint32_t>(index->body.size());
          index->body.push_back(
              {c.test == MatchTest::equal ? exact_pattern(c.text) : table.patterns[c.pattern],
               number});
          break;
        case MatchField::origin:
          index->wants_lines = index->wants_origin = index->wants_msgid = true;
          index->wants_kludges = true;
          break;
        case MatchField::msgid:
          index->wants_lines = index->wants_msgid = index->wants_kludges = true;
          break;
        case MatchField::path:
        case MatchField::seenby: {
          const bool path = c.field == MatchField::path;
          index->wants_lines = true;
          if (path) index->wants_kludges = true;
          (path ? index->wants_path : index->wants_seenby) = true;
          auto& masks = path ? index->path_masks : index->seenby_masks;
          slots[i] = static_cast<uint32_t>(masks.size());
          masks.push_back({c.mask, number});
          if (c.mask.net != AddressMask::kAny && c.mask.domain.empty()) {
            const uint64_t key = net_key(c.mask.net, c.mask.node);
            (path ? index->path_keyed : index->seenby_keyed)[key].push_back(slots[i]);
            const uint32_t bit = net_bit(key);
            (path ? index->path_filter : index->seenby_filter)[bit / 64] |= uint64_t{1}
                                                                            << (bit % 64);
            (path ? index->path_nets : index->seenby_nets)[c.mask.net / 64] |= uint64_t{1}
                                                                               << (c.mask.net % 64);
          } else {
            (path ? index->path_other : index->seenby_other).push_back(slots[i]);
          }
          break;
        }
        case MatchField::lines:
          index->wants_lines = index->wants_line_count = true;
          break;
        case MatchField::area:
        case MatchField::from:
        case MatchField::to:
        case MatchField::subject:
        case MatchField::size:
        case MatchField::copies:
        case MatchField::posts:
          break;
      }
    }
    std::string key;
    // A rule that holds origins is tried for every message: a held origin
    // is killed there whatever its conditions say.
    if (rule.hold) {
      index->unkeyed.push_back(number);
    } else if (rule_key(rule, key)) {
      index->by_key[key].push_back(number);
      filter_add(index->key_filter, KeyHash{}(key));
      if (key[0] == 'o' || key[0] == 'm')
        index->address_levels |=
            static_cast<uint8_t>(1u << ((key[0] == 'm' ? 4 : 0) + (key[1] - '0')));
      else
        index->text_fields |= text_bit(key[0]);
    } else if (!reached_by_body(rule) && !literal_conditions(rule, slots, number, literal)) {
      index->unkeyed.push_back(number);
    }
  }
  add_literals(*index, literal);
  for (auto& set : index->literal_sets) {
    set.first = index->literal_count;
    index->literal_count += set.literals.size();
  }
  std::vector<Pattern> body_patterns;
  for (const auto& b : index->body) body_patterns.push_back(b.pattern);
  index->body_set = make_pattern_set(body_patterns, keep_in);
  table.index = table.rules.empty() ? nullptr : std::move(index);
}

namespace {

// Per message, what the reading of the body found; kept between messages
// so that its buffers are made once.
struct Judging {
  uint64_t serial = 0;
  Values values;
  std::vector<uint64_t> body_hit, path_hit, seenby_hit;  ///< == serial: held
  std::vector<uint64_t> literal_hit;  ///< == serial: found, by MatchIndex's literal numbers
  std::string folded;                 ///< a field folded, for its literals
  std::string line;                   ///< a line that spans pieces
  std::size_t line_bytes = 0;         ///< its length, beyond the cap too
  std::unique_ptr<char[]> block;      ///< the file behind the reader's bytes
  std::unique_ptr<char[]> window;     ///< a body in several pieces
  std::size_t window_size = 0;
  std::size_t window_used = 0;
  uint64_t window_base = 0;  ///< body offset of window[0]
  std::vector<uint64_t> resume;
  std::vector<bool> settled;
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> maybe;      ///< body patterns that the set says may match
  std::vector<uint64_t> maybe_now;  ///< == window_round: in maybe for the window as it is
  uint64_t window_round = 0;
  std::string key;
  uint32_t trying = 0;  ///< the rule whose pattern runs, for a pattern that gives up
  /// Rules that a body pattern, PATH or SEEN-BY mask that held brings in.
  std::vector<uint32_t> reached;
  /// The counts want this message as an arrival: its fingerprint, origin
  /// and MSGID are read whatever the rules ask.
  bool arrival = false;
  Fingerprinter fingerprint;
  FloodState* floods = nullptr;
  const Arrival* arrived = nullptr;
  std::vector<MatchScratch::Count> counts;  ///< of the rule being tried
  void stamp(std::vector<uint64_t>& hit, std::size_t i, uint32_t rule) {
    if (hit[i] == serial) return;
    hit[i] = serial;
    reached.push_back(rule);
  }
};

struct BodyReader {
  const MatchIndex& index;
  Judging& j;

  void kludge_line(std::string_view line) {
    // A name ends at its ":" or at a blank, and compares without regard to
    // case wherever it is read: a robot that writes "\x01msgid:" should not
    // slip past a rule on its MSGID that "kludge MSGID" would have caught.
    std::size_t end = 1;
    while (end < line.size() && line[end] != ':' && !is_blank(line[end])) ++end;
    std::string_view name = line.substr(1, end - 1);
    const bool msgid = equal_fold(name, "MSGID");
    std::string_view value = line.substr(end < line.size() && line[end] == ':' ? end + 1 : end);
    std::size_t lead = 0;
    while (lead < value.size() && is_blank(value[lead])) ++lead;
    value = value.substr(lead);
    if (j.arrival && !j.values.has_msgid_text && msgid) {
      j.values.msgid_text.assign(value);
      j.values.has_msgid_text = true;
    }
    if ((index.wants_msgid || j.arrival) && !j.values.has_msgid && msgid) {
      std::size_t blank = 0;
      while (blank < value.size() && !is_blank(value[blank])) ++blank;
      j.values.has_msgid = parse_address(value.substr(0, blank), j.values.msgid);
    }
    if (index.wants_path && equal_fold(name, "PATH") && end < line.size() && line[end] == ':')
      net_nodes(value, true);
    for (std::size_t k = 0; k < index.kludge_names.size(); ++k) {
      if (j.values.has_kludge[k] || !equal_fold(name, index.kludge_names[k])) continue;
      j.values.has_kludge[k] = 1;
      j.values.kludge[k].assign(value);
    }
  }

  void net_nodes(std::string_view list, bool path) {
    const auto& keyed = path ? index.path_keyed : index.seenby_keyed;
    const auto& other = path ? index.path_other : index.seenby_other;
    const auto& masks = path ? index.path_masks : index.seenby_masks;
    auto& hit = path ? j.path_hit : j.seenby_hit;
    const auto& filter = path ? index.path_filter : index.seenby_filter;
    const auto& nets = path ? index.path_nets : index.seenby_nets;
    each_net_node(list, [&](uint32_t net, uint32_t node) {
      for (uint64_t key : {net_key(net, node), net_key(net, AddressMask::kAny)}) {
        if (!(nets[net / 64] >> (net % 64) & 1)) break;
        const uint32_t bit = net_bit(key);
        if (!(filter[bit / 64] >> (bit % 64) & 1)) continue;
        auto it = keyed.find(key);
        if (it == keyed.end()) continue;
        for (uint32_t m : it->second) j.stamp(hit, m, masks[m].rule);
      }
      for (uint32_t m : other)
        if (hit[m] != j.serial && net_mask_holds(masks[m].mask, net, node))
          j.stamp(hit, m, masks[m].rule);
    });
  }

  void origin_line(std::string_view line) {
    std::size_t open = line.rfind('(');
    if (open == std::string_view::npos) return;
    std::size_t close = line.find(')', open);
    if (close == std::string_view::npos) return;
    Address a;
    if (!parse_address(line.substr(open + 1, close - open - 1), a)) return;
    j.values.origin = std::move(a);
    j.values.has_origin = true;
  }

  void whole_line(std::string_view line) {
    // A LF behind the CR is the line end of a packet written with CR LF.
    std::size_t lf = 0;
    while (lf < line.size() && line[lf] == '\n') ++lf;
    line = line.substr(lf);
    if (line.size() > kLineCap) line = line.substr(0, kLineCap);
    if (line.empty()) return;
    if (line[0] == '\x01') {
      kludge_line(line);
    } else if (index.wants_seenby && line.starts_with("SEEN-BY:")) {
      net_nodes(line.substr(8), false);
    } else if ((index.wants_origin || j.arrival) && line.starts_with(" * Origin:")) {
      origin_line(line);
    }
  }

  // Lines, with the one that spans two pieces gathered (up to the cap).
  void lines_of(const char* data, std::size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      const char* stop = cr ? static_cast<const char*>(cr) : end;
      auto n = static_cast<std::size_t>(stop - p);
      if (!cr || j.line_bytes > 0) {
        // Kept as whole_line will read it: without the LFs it begins with,
        // and no longer than it reads.
        const char* keep = p;
        if (j.line.empty())
          while (keep < stop && *keep == '\n') ++keep;
        auto kept = static_cast<std::size_t>(stop - keep);
        if (j.line.size() < kLineCap) j.line.append(keep, std::min(kept, kLineCap - j.line.size()));
        j.line_bytes += n;
      }
      if (!cr) return;
      ++j.values.lines;
      if (j.line_bytes > 0) {
        whole_line(j.line);
        j.line.clear();
        j.line_bytes = 0;
      } else {
        whole_line(std::string_view(p, n));
      }
      p = stop + 1;
    }
  }

  // The same for a body in one piece, without walking every line: the
  // lines that matter are found by what they begin with (a \x01, "SEEN-BY:",
  // " * Origin:"), each taken where it stands at the start of a line.
  void whole_body(const char* data, std::size_t size) {
    const char* end = data + size;
    auto at_line_start = [&](const char* p) {
      while (p > data && p[-1] == '\n') --p;
      return p == data || p[-1] == '\r';
    };
    auto line_at = [&](const char* p) {
      std::size_t n = std::min(static_cast<std::size_t>(end - p), kLineCap);
      const void* cr = std::memchr(p, '\r', n);
      return std::string_view(p,
                              cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : n);
    };
    // visit says whether the lines further on may still matter.
    auto each_start = [&](std::string_view prefix, std::size_t key, auto visit) {
      const char* p = data;
      while (static_cast<std::size_t>(end - p) >= prefix.size()) {
        const char* at = find_text(p, static_cast<std::size_t>(end - p), prefix, key);
        if (!at) return;
        if (at_line_start(at) && !visit(line_at(at))) return;
        p = at + 1;
      }
    };
    if (index.wants_kludges || j.arrival) {
      // Only the first of each kludge counts, and PATH lines all: once the
      // first ones are in and no PATH is asked for, the rest is text.
      each_start("\x01", 0, [&](std::string_view line) {
        kludge_line(line);
        if (index.wants_path || ((index.wants_msgid || j.arrival) && !j.values.has_msgid))
          return true;
        if (j.arrival && !j.values.has_msgid_text) return true;
        for (char has : j.values.has_kludge)
          if (!has) return true;
        return false;
      });
    }
    if (index.wants_seenby) {
      each_start("SEEN-BY:", 6, [&](std::string_view line) {
        net_nodes(line.substr(8), false);
        return true;
      });
    }
    if (index.wants_origin || j.arrival) {
      // The last Origin line with an address is the one that counts, and it
      // stands near the end: looked for from there, by its rare "*".
      constexpr std::string_view origin = " * Origin:";
      for (std::size_t n = size; n > 0;) {
        const char* star = find_last_byte(data, n, '*');
        if (!star) break;
        const char* at = star - 1;
        n = static_cast<std::size_t>(star - data);
        if (at < data || static_cast<std::size_t>(end - at) < origin.size() ||
            std::string_view(at, origin.size()) != origin || !at_line_start(at))
          continue;
        origin_line(line_at(at));
        if (j.values.has_origin) break;
      }
    }
    if (index.wants_line_count) {
      uint64_t crs = 0;
      for (const char* p = data; p < end;) {
        const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
        if (!cr) break;
        ++crs;
        p = static_cast<const char*>(cr) + 1;
      }
      j.values.lines = crs + (size > 0 && data[size - 1] != '\r' ? 1 : 0);
    }
  }

  void end_of_lines() {
    if (j.line_bytes == 0) return;
    ++j.values.lines;
    whole_line(j.line);
    j.line.clear();
    j.line_bytes = 0;
  }
};

// Body patterns over a body in several pieces: the pieces go into the
// window, and when it is full, each pattern not yet settled is tried over
// it before it moves on.
struct WindowSearch {
  const MatchIndex& index;
  Judging& j;

  void start() {
    if (!j.window) j.window.reset(new char[j.window_size]);
    j.window_used = 0;
    j.window_base = 0;
    j.resume.assign(index.body.size(), 0);
    j.settled.assign(index.body.size(), false);
    j.maybe_now.resize(index.body.size(), 0);
  }

  void add(const char* data, std::size_t size) {
    while (size > 0) {
      if (j.window_used == j.window_size) slide();
      std::size_t n = std::min(size, j.window_size - j.window_used);
      std::memcpy(j.window.get() + j.window_used, data, n);
      j.window_used += n;
      data += n;
      size -= n;
    }
  }

  // Each pattern is looked for in the whole window, from where it resumes.
  // A match that ends a quarter of the window (the reach allowed to a
  // look-ahead) before the window's end is a match whatever follows, and
  // settles the pattern. One that ends later may have leant on the window's
  // end ("$", a look-ahead) and is tried again from its start once more text
  // is in. Without a match, the starts up to three quarters of the window
  // before its end are done with: a match of up to half the window from
  // one of them lies whole in the window with its reach, and would have
  // been found. The window keeps what may still match, at most seven
  // eighths of itself, so that each move takes in new text; that always
  // holds those three quarters and a look-behind, so a match of up to half
  // the window is found wherever it stands. Only a longer one, begun
  // further back, may be given up.
  void slide() {
    const uint64_t end = j.window_base + j.window_used;
    const uint64_t reach = j.window_size / 4;
    const uint64_t done = end - j.window_size / 2 - reach;
    uint64_t keep = end;
    mark_maybe();
    for (std::size_t p = 0; p < index.body.size(); ++p) {
      if (j.settled[p]) continue;
      std::size_t from = 0;
      std::size_t to = 0;
      j.trying = index.body[p].rule;
      bool found = j.maybe_now[p] == j.window_round && try_pattern(p, from, to);
      if (found && j.window_base + to + reach <= end) {
        j.stamp(j.body_hit, p, index.body[p].rule);
        j.settled[p] = true;
        continue;
      }
      j.resume[p] = std::max(j.resume[p], found ? std::min(j.window_base + from, done) : done);
      uint64_t behind = pattern_lookbehind(index.body[p].pattern);
      keep = std::min(keep, j.resume[p] > behind ? j.resume[p] - behind : 0);
    }
    const uint64_t floor = end - (j.window_size - j.window_size / 8);
    if (keep < floor) keep = floor;
    for (std::size_t p = 0; p < index.body.size(); ++p) {
      if (j.settled[p]) continue;
      uint64_t behind = pattern_lookbehind(index.body[p].pattern);
      if (j.resume[p] < keep + behind) j.resume[p] = std::min(end, keep + behind);
    }
    auto drop = static_cast<std::size_t>(keep - j.window_base);
    std::memmove(j.window.get(), j.window.get() + drop, j.window_used - drop);
    j.window_used -= drop;
    j.window_base = keep;
  }

  bool try_pattern(std::size_t p, std::size_t& from, std::size_t& to) {
    auto start = static_cast<std::size_t>(j.resume[p] - j.window_base);
    return pattern_search(index.body[p].pattern, j.window.get(), j.window_used, start, from, to);
  }

  // The patterns that the set says may match somewhere in the window: the
  // others cannot match there, from any start.
  void mark_maybe() {
    ++j.window_round;
    j.maybe.clear();
    patterns_that_may_match(index.body_set, j.window.get(), j.window_used, j.maybe);
    for (uint32_t p : j.maybe) j.maybe_now[p] = j.window_round;
  }

  void finish() {
    mark_maybe();
    for (std::size_t p = 0; p < index.body.size(); ++p) {
      if (j.settled[p] || j.maybe_now[p] != j.window_round) continue;
      std::size_t from = 0;
      std::size_t to = 0;
      j.trying = index.body[p].rule;
      if (try_pattern(p, from, to)) j.stamp(j.body_hit, p, index.body[p].rule);
    }
  }
};

// Hands the body to sink piece by piece: the first chunk, the rest of what
// the reader holds, then the file behind it in blocks. One piece where the
// body lies whole in the reader's bytes, which is nearly always.
template <typename Sink>
void each_body_piece(const MessageFields& m, const Reader& in, Judging& j, Sink sink) {
  if (!m.more_body) {
    sink(m.chunk, m.chunk_size, true);
    return;
  }
  const char* held = reinterpret_cast<const char*>(in.buffer) + in.pos;
  const std::size_t held_size = in.end - in.pos;
  const void* nul = held_size ? std::memchr(held, 0, held_size) : nullptr;
  const std::size_t rest =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - held) : held_size;
  if (m.chunk + m.chunk_size == held && nul) {
    sink(m.chunk, m.chunk_size + rest, true);
    return;
  }
  sink(m.chunk, m.chunk_size, false);
  if (nul || in.kind == ReaderKind::memory) {
    sink(held, rest, true);
    return;
  }
  sink(held, rest, false);
  if (!j.block) j.block.reset(new char[kBlock]);
  uint64_t at = in.base + in.end;
  for (;;) {
    long got = os::read_at(in.handle, at, j.block.get(), kBlock);
    if (got < 0) {
      fail_errno(in.name ? std::string(in.name) + ": read" : std::string("read"), errno);
    }
    if (got == 0) {
      // The packet ends inside the message: the write or skip that comes
      // next says so, as it would without a match file.
      sink(j.block.get(), 0, true);
      return;
    }
    auto n = static_cast<std::size_t>(got);
    const void* end = std::memchr(j.block.get(), 0, n);
    if (end) {
      sink(j.block.get(), static_cast<std::size_t>(static_cast<const char*>(end) - j.block.get()),
           true);
      return;
    }
    sink(j.block.get(), n, false);
    at += n;
  }
}

void read_body(const MessageFields& m, const Reader& in, const MatchIndex& index, Judging& j,
               bool patterns) {
  Values& v = j.values;
  v.has_origin = v.has_msgid = false;
  v.has_msgid_text = false;
  if (j.arrival) fingerprint_start(j.fingerprint);
  v.size = v.lines = 0;
  v.kludge.resize(index.kludge_names.size());
  v.has_kludge.assign(index.kludge_names.size(), 0);
  j.line.clear();
  j.line_bytes = 0;
  BodyReader lines{index, j};
  WindowSearch window{index, j};
  bool first = true;
  bool in_window = false;
  int pieces = 0;
  each_body_piece(m, in, j, [&](const char* data, std::size_t size, bool last) {
    ++pieces;
    v.size += size;
    if (j.arrival) fingerprint_add(j.fingerprint, data, size);
    if (index.wants_lines || j.arrival) {
      if (first && last)
        lines.whole_body(data, size);
      else
        lines.lines_of(data, size);
    }
    if (patterns && !index.body.empty()) {
      if (first && last) {
        j.maybe.clear();
        patterns_that_may_match(index.body_set, data, size, j.maybe);
        for (uint32_t p : j.maybe) {
          if (j.body_hit[p] == j.serial) continue;
          j.trying = index.body[p].rule;
          if (pattern_matches(index.body[p].pattern, data, size))
            j.stamp(j.body_hit, p, index.body[p].rule);
        }
      } else {
        if (first) {
          window.start();
          in_window = true;
        }
        window.add(data, size);
      }
    }
    first = false;
  });
  if ((index.wants_lines || j.arrival) && pieces > 1) lines.end_of_lines();
  if (in_window) window.finish();
  if (!v.has_origin && v.has_msgid) {
    v.origin = v.msgid;
    v.has_origin = true;
  }
}

// What the counts take of the message just read.
void fill_arrival(const MessageFields& m, Judging& j, Arrival& a) {
  const Values& v = j.values;
  a.fingerprint = fingerprint_end(j.fingerprint);
  a.origin = v.has_origin ? origin_text(v.origin.zone, v.origin.net, v.origin.node, v.origin.point)
                          : std::string();
  a.area = folded(m.area_tag);
  a.msgid = v.has_msgid_text ? v.msgid_text : std::string();
  arrival_keys(a);
  a.looked_up = false;
}

bool text_test(const MatchCondition& c, const MatchTable& table, std::string_view value) {
  switch (c.test) {
    case MatchTest::equal:
      return equal_fold(c.text, value);
    case MatchTest::wildcard:
    case MatchTest::regex:
      return pattern_matches(table.patterns[c.pattern], value.data(), value.size());
    case MatchTest::address:
    case MatchTest::more:
    case MatchTest::less:
    case MatchTest::count:
      break;
  }
  return false;
}

bool number_test(const MatchCondition& c, uint64_t value) {
  return c.test == MatchTest::more ? value > c.number
                                   : c.test == MatchTest::less && value < c.number;
}

bool condition_holds(const MatchCondition& c, uint32_t slot, const MessageFields& m,
                     const MatchTable& table, Judging& j) {
  const Values& v = j.values;
  bool holds = false;
  switch (c.field) {
    case MatchField::area:
      holds = text_test(c, table, m.area_tag);
      break;
    case MatchField::from:
      holds = text_test(c, table, m.from_name);
      break;
    case MatchField::to:
      holds = text_test(c, table, m.to_name);
      break;
    case MatchField::subject:
      holds = text_test(c, table, m.subject);
      break;
    case MatchField::kludge:
      holds = v.has_kludge[slot] && text_test(c, table, v.kludge[slot]);
      break;
    case MatchField::body:
      holds = (c.test == MatchTest::more || c.test == MatchTest::less)
                  ? number_test(c, v.size)
                  : j.body_hit[slot] == j.serial;
      break;
    case MatchField::origin:
      holds = v.has_origin && mask_holds(c.mask, v.origin);
      break;
    case MatchField::msgid:
      holds = v.has_msgid && mask_holds(c.mask, v.msgid);
      break;
    case MatchField::path:
      holds = j.path_hit[slot] == j.serial;
      break;
    case MatchField::seenby:
      holds = j.seenby_hit[slot] == j.serial;
      break;
    case MatchField::size:
      holds = number_test(c, v.size);
      break;
    case MatchField::lines:
      holds = number_test(c, v.lines);
      break;
    case MatchField::copies:
    case MatchField::posts: {
      // Without a state file this run no count is known, and none holds.
      uint64_t n = 0;
      if (!j.floods || !j.arrived) break;
      bool known = c.field == MatchField::copies
                       ? flood_copies(*j.floods, *j.arrived, c.window, n)
                       : flood_posts(*j.floods, *j.arrived, c.window, c.per_area, n);
      if (!known) break;
      j.counts.push_back({c.field, n});
      holds = n > c.number;
      break;
    }
  }
  return holds != c.negated;
}

void add_keyed(const MatchIndex& index, Judging& j) {
  if (!filter_has(index.key_filter, KeyHash{}(j.key))) return;
  auto it = index.by_key.find(j.key);
  if (it != index.by_key.end())
    j.candidates.insert(j.candidates.end(), it->second.begin(), it->second.end());
}

// The rules whose literals the field holds: each byte of it is the start
// of a gram of every length that a literal uses, and a gram that the
// filter and the table know is compared whole with its literals.
void add_by_literals(const MatchIndex::LiteralSet& set, std::string_view value, Judging& j) {
  std::string& folded = j.folded;
  folded.resize(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) folded[i] = upper(value[i]);
  const char* text = folded.data();
  const std::size_t n = folded.size();
  const uint64_t* filter = set.filter.data();
  // The four bytes from i on, the first in the low byte, as gram_key
  // packs them; past the end, zeros.
  uint64_t word = 0;
  for (std::size_t k = 0; k < 4 && k < n; ++k)
    word |= static_cast<uint64_t>(static_cast<unsigned char>(text[k])) << (8 * k);
  for (std::size_t i = 0; i < n; ++i, word >>= 8) {
    if (i + 3 < n) word |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + 3])) << 24;
    for (std::size_t g = 1; g <= 4 && i + g <= n; ++g) {
      if (!(set.gram_lengths >> (g - 1) & 1)) continue;
      const uint64_t key = g | (word & ((uint64_t{1} << (8 * g)) - 1)) << 8;
      const std::size_t bit = gram_bit(key);
      if (!(filter[bit / 64] >> (bit % 64) & 1)) continue;
      auto it = set.by_gram.find(key);
      if (it == set.by_gram.end()) continue;
      for (uint32_t l : it->second) {
        const MatchIndex::LiteralSet::Literal& literal = set.literals[l];
        uint64_t& hit = j.literal_hit[set.first + l];
        if (hit == j.serial || i < literal.gram) continue;
        const std::size_t at = i - literal.gram;
        if (n - at < literal.text.size() ||
            std::memcmp(text + at, literal.text.data(), literal.text.size()) != 0)
          continue;
        hit = j.serial;
        bool all = true;
        for (const std::string& other : literal.others)
          all = all && std::string_view(text, n).find(other) != std::string_view::npos;
        if (all) j.candidates.push_back(literal.rule);
      }
    }
  }
}

void gather(const MessageFields& m, const MatchIndex& index, Judging& j) {
  j.candidates.clear();
  for (std::size_t s = 0; s < index.literal_sets.size(); ++s) {
    const MatchIndex::LiteralSet& set = index.literal_sets[s];
    if (set.literals.empty()) continue;
    std::string_view value;
    switch (s) {
      case kLiteralArea:
        value = m.area_tag;
        break;
      case kLiteralFrom:
        value = m.from_name;
        break;
      case kLiteralTo:
        value = m.to_name;
        break;
      case kLiteralSubject:
        value = m.subject;
        break;
      default:
        if (!j.values.has_kludge[s - kLiteralKludge]) continue;
        value = j.values.kludge[s - kLiteralKludge];
        break;
    }
    add_by_literals(set, value, j);
  }
  if (index.by_key.empty()) return;
  auto text = [&](char code, std::string_view name, std::string_view value) {
    if (!(index.text_fields & text_bit(code))) return;
    text_key(code, name, value, j.key);
    add_keyed(index, j);
  };
  text('a', {}, m.area_tag);
  text('f', {}, m.from_name);
  text('t', {}, m.to_name);
  text('s', {}, m.subject);
  for (std::size_t k = 0; k < index.kludge_names.size(); ++k)
    if (j.values.has_kludge[k]) text('k', index.kludge_names[k], j.values.kludge[k]);
  auto address = [&](char field, const Address& a) {
    const unsigned levels = index.address_levels >> (field == 'm' ? 4 : 0);
    for (int level = 0; level <= 3; ++level) {
      if (!(levels >> level & 1)) continue;
      address_key(field, a.zone, a.net, a.node, a.point, level, j.key);
      add_keyed(index, j);
    }
  };
  if (j.values.has_origin) address('o', j.values.origin);
  if (j.values.has_msgid) address('m', j.values.msgid);
}

}  // namespace

namespace {

Judging& judging_of(const MatchIndex& index, MatchScratch& scratch) {
  if (!scratch.state) {
    auto made = std::make_shared<Judging>();
    made->window_size = scratch.window ? std::max<std::size_t>(scratch.window, 64) : kDefaultWindow;
    scratch.state = made;
  }
  Judging& j = *static_cast<Judging*>(scratch.state.get());
  ++j.serial;
  j.reached.clear();
  j.body_hit.resize(index.body.size(), 0);
  j.path_hit.resize(index.path_masks.size(), 0);
  j.seenby_hit.resize(index.seenby_masks.size(), 0);
  j.literal_hit.resize(index.literal_count, 0);
  j.floods = scratch.floods;
  j.arrival = scratch.floods && !scratch.arrival_given;
  j.arrived = nullptr;
  scratch.counts.clear();
  return j;
}

}  // namespace

void match_arrival(const MessageFields& message, const Reader& in, const MatchTable& table,
                   MatchScratch& scratch) {
  if (!table.index) return;
  const MatchIndex& index = *table.index;
  Judging& j = judging_of(index, scratch);
  j.arrival = true;
  read_body(message, in, index, j, false);
  fill_arrival(message, j, scratch.arrival);
}

MatchVerdict judge_match(const MessageFields& message, const Reader& in, const MatchTable& table,
                         MatchScratch& scratch) {
  scratch.audits.clear();
  if (!table.index) return {};
  const MatchIndex& index = *table.index;
  Judging& j = judging_of(index, scratch);
  // However the message is built, its judging ends in seconds (pattern.h).
  PatternBudget budget;

  try {
    read_body(message, in, index, j, true);
    if (j.arrival) fill_arrival(message, j, scratch.arrival);
    if (j.floods) j.arrived = &scratch.arrival;
    gather(message, index, j);
    j.candidates.insert(j.candidates.end(), j.reached.begin(), j.reached.end());
    std::sort(j.candidates.begin(), j.candidates.end());
    j.candidates.erase(std::unique(j.candidates.begin(), j.candidates.end()), j.candidates.end());

    // The candidates and the unkeyed rules, merged in rule order.
    auto a = j.candidates.begin();
    auto b = index.unkeyed.begin();
    while (a != j.candidates.end() || b != index.unkeyed.end()) {
      uint32_t number;
      if (b == index.unkeyed.end() || (a != j.candidates.end() && *a < *b)) {
        number = *a++;
      } else {
        if (a != j.candidates.end() && *a == *b) ++a;
        number = *b++;
      }
      j.trying = number;
      const MatchRule& rule = table.rules[number - 1];
      const std::vector<uint32_t>& slots = index.slot[number - 1];
      const std::string* origin =
          j.arrived && !j.arrived->origin.empty() ? &j.arrived->origin : nullptr;
      if (rule.hold && origin && j.floods) {
        if (long long until = flood_held_until(*j.floods, *origin, rule.text))
          return MatchVerdict{true, number, until};
      }
      j.counts.clear();
      bool all = true;
      for (std::size_t i = 0; all && i < rule.conditions.size(); ++i)
        all = condition_holds(rule.conditions[i], slots[i], message, table, j);
      if (!all) continue;
      if (rule.action == MatchAction::audit) {
        scratch.audits.push_back(number);
        continue;
      }
      scratch.counts = j.counts;
      if (rule.hold && origin && j.floods)
        flood_hold(*j.floods, *origin, rule.text, j.floods->now + rule.hold);
      return MatchVerdict{rule.action == MatchAction::kill, number, 0};
    }
  } catch (const PatternFailure& failure) {
    std::string where = in.name ? std::string(in.name) + ": " : std::string();
    where += "message at offset " + std::to_string(message.start);
    // Neither matched nor unmatched: passing the message would say that no
    // rule held, so the run stops with the packet as it was.
    fail_message(where + ": match rule " + std::to_string(j.trying) +
                 " gave up on it: " + failure.message + "\n");
  }
  return {};
}
