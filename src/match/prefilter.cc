#include "match/prefilter.h"

#include <bitset>
#include <cstddef>
#include <vector>

// The scan must name every pattern that matches a text, and may name more,
// so the pattern is not handed over as it stands: the scan's library reads
// PCRE syntax its own way in places (its line end is LF alone, ours CR too;
// it has no \Q..\E and no back references; its classes and escapes need not
// be ours). The pattern is read here into a plain regular expression (bytes,
// sequences, alternatives and repeats) and written out again in the few
// forms both libraries read alike: every class spelled out as the bytes
// that PCRE2 gives it, every other byte escaped.
//
// What is kept is sound by construction. Without lookaround, back
// references, atomic groups or possessive repeats, PCRE2 finds a match
// wherever one path through the expression fits the text, and an anchor
// only ever prunes paths: without "^", "$", \A, \Z, \z, \G, \b and \B, in
// a group or not, a pattern matches wherever it did and more. "." becomes
// any byte; an inline (?i) anywhere folds case over the whole pattern (and
// a (?-i) in a caseless one is folded by the scan's flag); a lazy repeat
// matches where a greedy one does.
// Whatever else the pattern holds (\Q..\E, \c, back references, lookaround,
// atomic groups and possessive repeats, verbs, callouts, recursion,
// conditionals, (?x), (?#, \h \v \R \N \X \K \p, octal, \o{}, a "{" that is
// not a plain repeat, a literal NUL) leaves it to PCRE2 alone: reading those
// rightly is not worth a rule that fails to hold when it is read wrong.

namespace {

using Bytes = std::bitset<256>;

constexpr unsigned kUnbounded = ~0u;
// PCRE2's own limit on the nesting of parentheses, by default.
constexpr int kMaxDepth = 250;
// PCRE2's largest repeat count.
constexpr unsigned kMaxCount = 65535;

struct Node {
  enum class Kind { empty, bytes, sequence, either, repeat };
  Kind kind = Kind::empty;
  Bytes bytes;
  std::vector<Node> items;  ///< a sequence's, the alternatives, a repeat's one
  unsigned min = 0;
  unsigned max = 0;
};

Node bytes_node(const Bytes& bytes) {
  Node n;
  n.kind = Node::Kind::bytes;
  n.bytes = bytes;
  return n;
}

Node repeat_node(Node item, unsigned min, unsigned max) {
  Node n;
  n.kind = Node::Kind::repeat;
  n.items.push_back(std::move(item));
  n.min = min;
  n.max = max;
  return n;
}

Bytes byte_range(unsigned lo, unsigned hi) {
  Bytes b;
  for (unsigned c = lo; c <= hi; ++c) b.set(c);
  return b;
}

bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(unsigned c) { return is_digit(c) || is_upper(c) || is_lower(c); }
bool is_word(unsigned c) { return is_alnum(c) || c == '_'; }

int hex_value(unsigned c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The classes of PCRE2's default tables, which know ASCII alone.
Bytes class_escape(unsigned e) {
  Bytes b;
  switch (e | 0x20) {
    case 'd':
      b = byte_range('0', '9');
      break;
    case 's':
      b = byte_range('\t', '\r');
      b.set(' ');
      break;
    default:  // 'w'
      for (unsigned c = 0; c < 256; ++c)
        if (is_word(c)) b.set(c);
      break;
  }
  return is_upper(e) ? ~b : b;
}

bool posix_class(std::string_view name, Bytes& b) {
  b.reset();
  for (unsigned c = 0; c < 256; ++c) {
    bool in = false;
    if (name == "alpha") {
      in = is_upper(c) || is_lower(c);
    } else if (name == "digit") {
      in = is_digit(c);
    } else if (name == "alnum") {
      in = is_alnum(c);
    } else if (name == "word") {
      in = is_word(c);
    } else if (name == "upper") {
      in = is_upper(c);
    } else if (name == "lower") {
      in = is_lower(c);
    } else if (name == "xdigit") {
      in = hex_value(c) >= 0;
    } else if (name == "space") {
      in = (c >= '\t' && c <= '\r') || c == ' ';
    } else if (name == "blank") {
      in = c == '\t' || c == ' ';
    } else if (name == "cntrl") {
      in = c < 0x20 || c == 0x7f;
    } else if (name == "print") {
      in = c >= 0x20 && c < 0x7f;
    } else if (name == "graph") {
      in = c > 0x20 && c < 0x7f;
    } else if (name == "punct") {
      in = c > 0x20 && c < 0x7f && !is_alnum(c);
    } else if (name == "ascii") {
      in = c < 0x80;
    } else {
      return false;
    }
    if (in) b.set(c);
  }
  return true;
}

bool is_class_escape(unsigned e) {
  switch (e) {
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
      return true;
    default:
      return false;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view source) : s_(source) {}

  bool read(Node& root) {
    if (s_.find('\0') != std::string_view::npos) return false;
    return alternatives(0, root) && i_ == s_.size();
  }
  bool folds() const { return folds_; }

 private:
  bool more() const { return i_ < s_.size(); }
  bool next_is(char c, std::size_t ahead = 0) const {
    return i_ + ahead < s_.size() && s_[i_ + ahead] == c;
  }
  unsigned at(std::size_t ahead = 0) const { return static_cast<unsigned char>(s_[i_ + ahead]); }
  bool quantifier_next() const {
    return more() && (at() == '*' || at() == '+' || at() == '?' || at() == '{');
  }

  bool alternatives(int depth, Node& out) {
    out.kind = Node::Kind::either;
    for (;;) {
      Node branch;
      if (!sequence(depth, branch)) return false;
      out.items.push_back(std::move(branch));
      if (!next_is('|')) return true;
      ++i_;
    }
  }

  bool sequence(int depth, Node& out) {
    out.kind = Node::Kind::sequence;
    while (more() && at() != '|' && at() != ')') {
      Node item;
      bool repeatable = true;
      if (!atom(depth, item, repeatable)) return false;
      if (quantifier_next() && (!repeatable || !quantifier(item))) return false;
      out.items.push_back(std::move(item));
    }
    return true;
  }

  bool count(unsigned& n) {
    if (!more() || !is_digit(at())) return false;
    n = 0;
    while (more() && is_digit(at())) {
      n = n * 10 + (at() - '0');
      if (n > kMaxCount) return false;
      ++i_;
    }
    return true;
  }

  // Only the forms that every PCRE2 reads alike: "{,n}" and blanks inside
  // the braces are a repeat in some versions and bytes in others.
  bool quantifier(Node& item) {
    unsigned min = 0;
    unsigned max = kUnbounded;
    unsigned c = at();
    ++i_;
    if (c == '+') {
      min = 1;
    } else if (c == '?') {
      max = 1;
    } else if (c == '{') {
      if (!count(min)) return false;
      if (next_is('}')) {
        max = min;
      } else {
        if (!next_is(',')) return false;
        ++i_;
        if (!next_is('}') && (!count(max) || max < min)) return false;
      }
      if (!next_is('}')) return false;
      ++i_;
    }
    if (next_is('+')) return false;  // possessive
    if (next_is('?')) ++i_;          // lazy: it matches in the same texts
    if (quantifier_next()) return false;
    item = repeat_node(std::move(item), min, max);
    return true;
  }

  bool atom(int depth, Node& out, bool& repeatable) {
    unsigned c = at();
    switch (c) {
      case '\\':
        return escape(out, repeatable);
      case '[':
        return bracket(out);
      case '(':
        return group(depth, out, repeatable);
      case '.':
        ++i_;
        out = bytes_node(Bytes().set());
        return true;
      case '^':
      case '$':
        ++i_;
        repeatable = false;
        return true;
      case '*':
      case '+':
      case '?':
      case '{':
        return false;
      default:
        ++i_;
        out = bytes_node(Bytes().set(c));
        return true;
    }
  }

  // One byte written as an escape, i_ just past the backslash.
  bool escaped_byte(unsigned& value) {
    if (!more()) return false;
    unsigned e = at();
    ++i_;
    switch (e) {
      case 'a':
        value = 0x07;
        return true;
      case 'e':
        value = 0x1b;
        return true;
      case 'f':
        value = 0x0c;
        return true;
      case 'n':
        value = 0x0a;
        return true;
      case 'r':
        value = 0x0d;
        return true;
      case 't':
        value = 0x09;
        return true;
      case 'x':
        return hex(value);
      default:
        // Any other letter or digit means something else, or differs
        // between the libraries; any other byte is itself.
        if (is_alnum(e)) return false;
        value = e;
        return true;
    }
  }

  bool hex(unsigned& value) {
    value = 0;
    if (next_is('{')) {
      ++i_;
      std::size_t digits = 0;
      for (; more() && hex_value(at()) >= 0; ++i_, ++digits) {
        value = value * 16 + static_cast<unsigned>(hex_value(at()));
        if (value > 0xff) return false;
      }
      if (digits == 0 || !next_is('}')) return false;
      ++i_;
      return true;
    }
    for (int k = 0; k < 2 && more() && hex_value(at()) >= 0; ++k, ++i_)
      value = value * 16 + static_cast<unsigned>(hex_value(at()));
    return true;
  }

  bool escape(Node& out, bool& repeatable) {
    if (i_ + 1 >= s_.size()) return false;
    unsigned e = at(1);
    if (is_class_escape(e)) {
      i_ += 2;
      out = bytes_node(class_escape(e));
      return true;
    }
    switch (e) {
      case 'b':
      case 'B':
      case 'A':
      case 'Z':
      case 'z':
      case 'G':
        i_ += 2;
        repeatable = false;
        return true;
      default:
        break;
    }
    ++i_;
    unsigned value = 0;
    if (!escaped_byte(value)) return false;
    out = bytes_node(Bytes().set(value));
    return true;
  }

  // "[:name:]" or "[:^name:]" inside a bracket expression, at its "[".
  bool posix(Bytes& b) {
    if (!next_is(':', 1)) return false;  // "[." and "[=": collating elements
    i_ += 2;
    bool negated = next_is('^');
    if (negated) ++i_;
    std::size_t start = i_;
    while (more() && is_lower(at())) ++i_;
    std::string_view name = s_.substr(start, i_ - start);
    if (!next_is(':') || !next_is(']', 1) || !posix_class(name, b)) return false;
    i_ += 2;
    if (negated) b.flip();
    return true;
  }

  // One byte of a bracket expression: itself or an escape.
  bool class_byte(unsigned& value) {
    if (!next_is('\\')) {
      value = at();
      ++i_;
      return true;
    }
    ++i_;
    if (next_is('b')) {  // a backspace here, not a word boundary
      ++i_;
      value = 0x08;
      return true;
    }
    return escaped_byte(value);
  }

  bool bracket(Node& out) {
    ++i_;
    if (more() && (at() == ':' || at() == '.' || at() == '=')) return false;
    bool negated = next_is('^');
    if (negated) ++i_;
    Bytes set;
    bool first = true;
    // A "-" that follows a class or a range, or is one end of a range,
    // is read differently by different readers.
    auto dash_follows = [this] { return next_is('-') && !next_is(']', 1); };
    for (;;) {
      if (!more()) return false;
      unsigned c = at();
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      if (c == '[' && (next_is(':', 1) || next_is('.', 1) || next_is('=', 1))) {
        Bytes named;
        if (!posix(named) || dash_follows()) return false;
        set |= named;
        first = false;
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size() && is_class_escape(at(1))) {
        set |= class_escape(at(1));
        i_ += 2;
        if (dash_follows()) return false;
        first = false;
        continue;
      }
      bool bare_dash = c == '-';
      bool leading_bracket = first && c == ']';
      unsigned lo = 0;
      if (!class_byte(lo)) return false;
      if (bare_dash && !next_is(']') && (!first || next_is('-'))) return false;
      first = false;
      if (!dash_follows()) {
        set.set(lo);
        continue;
      }
      if (bare_dash || leading_bracket) return false;
      ++i_;
      if (next_is('-') || next_is('[') ||
          (next_is('\\') && i_ + 1 < s_.size() && is_class_escape(at(1))))
        return false;
      unsigned hi = 0;
      if (!more() || !class_byte(hi) || hi < lo) return false;
      set |= byte_range(lo, hi);
    }
    if (negated) set.flip();
    if (set.none()) return false;
    out = bytes_node(set);
    return true;
  }

  // "(?<name>", "(?'name'" or "(?P<name>", i_ at "<", "'" or "P".
  bool group_name() {
    if (next_is('P')) {
      ++i_;
      if (!next_is('<')) return false;  // "(?P=" and "(?P>" refer to a group
    }
    char close = next_is('\'') ? '\'' : '>';
    ++i_;
    // "(?<=" and "(?<!" look behind.
    if (!more() || !(is_word(at()) && !is_digit(at()))) return false;
    while (more() && is_word(at())) ++i_;
    if (!next_is(close)) return false;
    ++i_;
    return true;
  }

  bool group(int depth, Node& out, bool& repeatable) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    if (next_is('*')) return false;  // verbs and the options before a pattern
    if (next_is('?')) {
      ++i_;
      if (!more()) return false;
      unsigned c = at();
      if (c == ':') {
        ++i_;
      } else if (c == '<' || c == '\'' || c == 'P') {
        if (!group_name()) return false;
      } else {
        // Option letters: case (folded everywhere once it is on anywhere),
        // multiline and dot-all (the anchors are gone, "." is any byte) and
        // numbering. Any other, "x" above all, or anything else after "(?",
        // is not read here.
        bool on = true;
        bool any = false;
        for (; more() && at() != ')' && at() != ':'; ++i_) {
          unsigned f = at();
          if (f == '-' && on) {
            on = false;
          } else if (f == 'i' || f == 'm' || f == 's' || f == 'n') {
            if (f == 'i' && on) folds_ = true;
            any = true;
          } else {
            return false;
          }
        }
        if (!more() || !any) return false;
        if (at() == ')') {
          ++i_;
          repeatable = false;
          return true;
        }
        ++i_;
      }
    }
    if (!alternatives(depth + 1, out)) return false;
    if (!next_is(')')) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool folds_ = false;
};

// The same expression without empty parts, nested sequences or
// alternatives, or repeats that change nothing.
Node simplified(Node n) {
  switch (n.kind) {
    case Node::Kind::empty:
    case Node::Kind::bytes:
      return n;
    case Node::Kind::sequence: {
      Node out;
      out.kind = Node::Kind::sequence;
      for (Node& item : n.items) {
        Node s = simplified(std::move(item));
        if (s.kind == Node::Kind::empty) continue;
        if (s.kind == Node::Kind::sequence) {
          for (Node& part : s.items) out.items.push_back(std::move(part));
        } else {
          out.items.push_back(std::move(s));
        }
      }
      if (out.items.empty()) return Node{};
      if (out.items.size() == 1) return std::move(out.items.front());
      return out;
    }
    case Node::Kind::either: {
      Node out;
      out.kind = Node::Kind::either;
      bool may_be_empty = false;
      for (Node& item : n.items) {
        Node s = simplified(std::move(item));
        if (s.kind == Node::Kind::empty) {
          may_be_empty = true;
        } else if (s.kind == Node::Kind::either) {
          for (Node& part : s.items) out.items.push_back(std::move(part));
        } else {
          out.items.push_back(std::move(s));
        }
      }
      if (out.items.empty()) return Node{};
      Node one = out.items.size() == 1 ? std::move(out.items.front()) : std::move(out);
      return may_be_empty ? repeat_node(std::move(one), 0, 1) : one;
    }
    case Node::Kind::repeat: {
      Node item = simplified(std::move(n.items.front()));
      if (item.kind == Node::Kind::empty || n.max == 0) return Node{};
      if (n.min == 1 && n.max == 1) return item;
      return repeat_node(std::move(item), n.min, n.max);
    }
  }
  return n;
}

bool may_be_empty(const Node& n) {
  switch (n.kind) {
    case Node::Kind::empty:
      return true;
    case Node::Kind::bytes:
      return false;
    case Node::Kind::sequence:
      for (const Node& item : n.items)
        if (!may_be_empty(item)) return false;
      return true;
    case Node::Kind::either:
      for (const Node& item : n.items)
        if (may_be_empty(item)) return true;
      return false;
    case Node::Kind::repeat:
      return n.min == 0 || may_be_empty(n.items.front());
  }
  return true;
}

// A byte as both libraries read it alike, inside a class or out of one.
void write_byte(unsigned c, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  if (is_alnum(c) || c == ' ') {
    out += static_cast<char>(c);
  } else if (c > 0x20 && c < 0x7f) {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

void write_bytes(Bytes b, bool fold, std::string& out) {
  if (fold)
    for (unsigned c = 'a'; c <= 'z'; ++c)
      if (b.test(c) || b.test(c - 0x20)) b.set(c).set(c - 0x20);
  if (b.all()) {
    out += '.';  // compiled dot-all
    return;
  }
  if (b.count() == 1) {
    for (unsigned c = 0; c < 256; ++c)
      if (b.test(c)) write_byte(c, out);
    return;
  }
  out += '[';
  for (unsigned c = 0; c < 256; ++c) {
    if (!b.test(c)) continue;
    unsigned last = c;
    while (last + 1 < 256 && b.test(last + 1)) ++last;
    write_byte(c, out);
    if (last > c + 1) out += '-';
    if (last > c) write_byte(last, out);
    c = last;
  }
  out += ']';
}

void write(const Node& n, bool fold, std::string& out) {
  switch (n.kind) {
    case Node::Kind::empty:
      return;
    case Node::Kind::bytes:
      write_bytes(n.bytes, fold, out);
      return;
    case Node::Kind::sequence:
      for (const Node& item : n.items) {
        bool group = item.kind == Node::Kind::either;
        if (group) out += "(?:";
        write(item, fold, out);
        if (group) out += ')';
      }
      return;
    case Node::Kind::either:
      for (std::size_t k = 0; k < n.items.size(); ++k) {
        if (k > 0) out += '|';
        write(n.items[k], fold, out);
      }
      return;
    case Node::Kind::repeat: {
      const Node& item = n.items.front();
      bool group = item.kind != Node::Kind::bytes;
      if (group) out += "(?:";
      write(item, fold, out);
      if (group) out += ')';
      if (n.min == 0 && n.max == kUnbounded) {
        out += '*';
      } else if (n.min == 1 && n.max == kUnbounded) {
        out += '+';
      } else if (n.min == 0 && n.max == 1) {
        out += '?';
      } else {
        out += '{' + std::to_string(n.min);
        if (n.max != n.min) {
          out += ',';
          if (n.max != kUnbounded) out += std::to_string(n.max);
        }
        out += '}';
      }
      return;
    }
  }
}

}  // namespace

std::optional<std::string> prefilter_source(std::string_view source) {
  Reader reader(source);
  Node root;
  if (!reader.read(root)) return std::nullopt;
  root = simplified(std::move(root));
  // One that may match an empty text matches in every text: the scan
  // would name it every time.
  if (may_be_empty(root)) return std::nullopt;
  std::string out;
  write(root, reader.folds(), out);
  return out;
}
