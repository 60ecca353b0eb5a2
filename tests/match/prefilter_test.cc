// The prefilter's rewriting of a pattern for the many-pattern scan: a table
// of what it keeps and what it leaves to PCRE2, then random patterns and
// texts, where what it keeps, compiled by PCRE2 as the scan compiles it, must
// match in every text that the pattern matches in. This runs whether or not
// the scan's library is built in or passes its probe; where it does, the
// real scan is held to the same on the same cases.
#include "match/prefilter.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/pattern.h"

namespace {

using namespace std::string_view_literals;

struct Rewrite {
  std::string_view pattern;
  std::optional<std::string_view> scan;  ///< none: asked of PCRE2 every time
};

const Rewrite kRewrites[] = {
    // What the bench's body patterns and the wildcards are made of.
    {"casino", "casino"},
    {"^Buy now$", "Buy now"},
    {"\\bfree\\b", "free"},
    {"a.*b", "a.*b"},
    {"a*?b+?c??", "a*b+c?"},
    {"a{2,}b{1,3}c{0,2}d{4}e{1}", "a{2,}b{1,3}c{0,2}d{4}e"},
    {"https?:\\/\\/[a-z0-9.-]*casino", "https?\\:\\/\\/[\\-\\.0-9a-z]*casino"},
    {"\\d\\s\\w", "[0-9][\\x09-\\x0d ][0-9A-Z\\_a-z]"},
    {"\\D", "[\\x00-\\/\\:-\\xff]"},
    {"(buy|cheap)\\s+pills|(?:free)", "(?:buy|cheap)[\\x09-\\x0d ]+pills|free"},
    {"(?<n>ab)+(?P<m>c)(?'o'd)", "(?:ab)+cd"},
    {"(?:^|\\s)win", "[\\x09-\\x0d ]?win"},
    {"\\x{41}\\x42\\x7\\n\\r\\t\\e\\a\\f\\.\\\\", "AB\\x07\\x0a\\x0d\\x09\\x1b\\x07\\x0c\\.\\\\"},
    {"\\A\\x{4e}o(?s:.*?)x(?s:.)\\z", "No.*x."},
    {"[[:^alpha:][:digit:]]", "[\\x00-\\@\\[-\\`\\{-\\xff]"},
    // Case: the pattern's own flag is the scan's; (?i) anywhere folds all.
    {"(?i)free", "[Ff][Rr][Ee][Ee]"},
    {"x(?i:y)", "[Xx][Yy]"},
    {"(?-i)x(?ms)y", "xy"},
    // A "]" first in a bracket expression is one of its bytes; one that ends
    // a POSIX class inside it is not its end.
    {"[]a]x", "[\\]a]x"},
    {"[^\\x00-\\\\^-\\xff]", "\\]"},
    {"cost [[:digit:]$]+ now", "cost [\\$0-9]+ now"},
    {"[[:digit:]][[:space:]$]", "[0-9][\\x09-\\x0d \\$]"},
    {"[-a][a-][\\b]", "[\\-a][\\-a]\\x08"},
    // The text inside \Q..\E and after \c is not an anchor to drop.
    {"a\\Q^\\Eb", std::nullopt},
    {"a\\Q$\\Eb", std::nullopt},
    {"\\QEARN $$$ FAST\\E", std::nullopt},
    {"a\\c^b", std::nullopt},
    {"a\\Eb", std::nullopt},
    // What the scan's library reads otherwise, or cannot read at all.
    {"(?x) a b", std::nullopt},
    {"a(?#c)b", std::nullopt},
    {"(a)\\1", std::nullopt},
    {"(?<n>a)\\k<n>", std::nullopt},
    {"(?P<n>a)(?P=n)", std::nullopt},
    {"(a)\\g1", std::nullopt},
    {"a(?=b)", std::nullopt},
    {"a(?!b)", std::nullopt},
    {"(?<=a)b", std::nullopt},
    {"(?<!a)b", std::nullopt},
    {"(*UTF)a", std::nullopt},
    {"(*CR)a", std::nullopt},
    {"a(*SKIP)b", std::nullopt},
    {"a\\Kb", std::nullopt},
    {"a(?C1)b", std::nullopt},
    {"(a|b(?1))", std::nullopt},
    {"a(?R)?", std::nullopt},
    {"(a)?(?(1)b|c)", std::nullopt},
    {"(?>ab)", std::nullopt},
    {"(?|(a)|(b))", std::nullopt},
    {"a++", std::nullopt},
    {"a{2}+", std::nullopt},
    {"a\\Rb", std::nullopt},
    {"a\\Nb", std::nullopt},
    {"\\X", std::nullopt},
    {"a\\hb", std::nullopt},
    {"a\\vb", std::nullopt},
    {"[\\h]", std::nullopt},
    {"\\pL", std::nullopt},
    {"a\\0", std::nullopt},
    {"a\\101", std::nullopt},
    {"a\\o{101}", std::nullopt},
    {"a\\x{100}", std::nullopt},
    {"a{,3}", std::nullopt},
    {"a{ 1}", std::nullopt},
    {"x{y", std::nullopt},
    {"a**", std::nullopt},
    {"(?U)a", std::nullopt},
    {"(?^)a", std::nullopt},
    {"[[:<:]]a", std::nullopt},
    {"[[.a.]]", std::nullopt},
    {"[[=a=]]", std::nullopt},
    {"[[:foo:]]", std::nullopt},
    {"[a-\\d]", std::nullopt},
    {"[\\d-z]", std::nullopt},
    {"[a-c-e]", std::nullopt},
    {"[--/]", std::nullopt},
    {"a\0b"sv, std::nullopt},
    // One that may match an empty text would be named for every text.
    {"", std::nullopt},
    {"^$", std::nullopt},
    {"\\b", std::nullopt},
    {"a*", std::nullopt},
    {"x|", std::nullopt},
    {"(?:a|)", std::nullopt},
    // Not a pattern at all.
    {"(", std::nullopt},
    {")", std::nullopt},
    {"[a", std::nullopt},
    {"*a", std::nullopt},
    {"a\\", std::nullopt},
    {"\\b*", std::nullopt},
    {"(?i)*", std::nullopt},
};

TEST(Prefilter, KeepsWhatBothLibrariesReadAlikeAndLeavesTheRestToPcre2) {
  for (const Rewrite& r : kRewrites) {
    std::optional<std::string> scan = prefilter_source(r.pattern);
    if (r.scan) {
      EXPECT_EQ(scan, std::optional<std::string>(*r.scan)) << "pattern " << r.pattern;
    } else {
      EXPECT_EQ(scan, std::nullopt) << "pattern " << r.pattern;
    }
  }
}

bool matches(const Pattern& p, const std::string& text) {
  return pattern_matches(p, text.data(), text.size());
}

// Every byte and class as the prefilter writes it, compiled as the scan
// compiles it, matches the bytes that PCRE2 matches with the pattern (and,
// caseless, perhaps their other case); the real scan names it for each.
TEST(Prefilter, SpellsEveryByteAndClassAsPcre2ReadsIt) {
  std::vector<std::string> sources = {"\\d",
                                      "\\D",
                                      "\\s",
                                      "\\S",
                                      "\\w",
                                      "\\W",
                                      "[^a-c]",
                                      "[\\x00-\\x1f]",
                                      "[]a]",
                                      "[^]a]",
                                      "[-a]",
                                      "[a-]",
                                      "[\\b]",
                                      "[\\d\\s]",
                                      "[^\\w]",
                                      "[[:digit:]$]",
                                      "[a-c\\-]",
                                      "[!-/]",
                                      "[\\\\-\\]]",
                                      "[\\x{80}-\\xff]",
                                      "[^[:alnum:][:space:]]",
                                      "[\\n\\r\\t\\f\\e\\a]"};
  for (const char* name : {"alpha", "digit", "alnum", "word", "upper", "lower", "xdigit", "space",
                           "blank", "cntrl", "print", "graph", "punct", "ascii"}) {
    sources.push_back(std::string("[[:") + name + ":]]");
    sources.push_back(std::string("[[:^") + name + ":]]");
  }
  for (unsigned c = 0; c < 256; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    sources.push_back(hex);
    sources.push_back(std::string("[") + hex + "]");
    if (c == 0) continue;
    bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    sources.push_back(alnum || c >= 0x80 ? std::string(1, static_cast<char>(c))
                                         : std::string("\\") + static_cast<char>(c));
  }
  // One pattern to a set: the library takes seconds to compile a set of
  // hundreds of one-byte patterns.
  for (bool caseless : {false, true}) {
    for (const std::string& source : sources) {
      Pattern p;
      Pattern model;
      PatternError error;
      ASSERT_TRUE(compile_regex(source, caseless, p, error)) << source;
      std::optional<std::string> scan = prefilter_source(source);
      ASSERT_TRUE(scan) << source;
      ASSERT_TRUE(compile_regex("(?s)" + *scan, caseless, model, error)) << *scan;
      PatternSet set = make_pattern_set({p});
      const std::string shown_source = source + (caseless ? "/i" : "") + " scan " + *scan;
      for (unsigned c = 0; c < 256; ++c) {
        const std::string text(1, static_cast<char>(c));
        const bool holds = matches(p, text);
        if (caseless) {
          EXPECT_TRUE(!holds || matches(model, text)) << shown_source << " byte " << c;
        } else {
          EXPECT_EQ(holds, matches(model, text)) << shown_source << " byte " << c;
        }
        std::vector<uint32_t> maybe;
        patterns_that_may_match(set, text.data(), text.size(), maybe);
        EXPECT_TRUE(!holds || !maybe.empty()) << shown_source << " byte " << c << " not named";
      }
    }
  }
}

using Rng = std::mt19937;

std::size_t below(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
template <typename T>
const T& pick(Rng& rng, const std::vector<T>& from) {
  return from[below(rng, from.size())];
}

// A piece of a pattern and a text that it matches in (or is near one).
struct Piece {
  std::string pattern;
  std::string sample;
};

const std::vector<Piece> kAtoms = {
    {"a", "a"},
    {"b", "b"},
    {"A", "A"},
    {"0", "0"},
    {" ", " "},
    {"-", "-"},
    {"]", "]"},
    {"}", "}"},
    {"#", "#"},
    {"\xe9", "\xe9"},
    {"\\$", "$"},
    {"\\^", "^"},
    {"\\.", "."},
    {"\\\\", "\\"},
    {"\\n", "\n"},
    {"\\r", "\r"},
    {"\\t", "\t"},
    {"\\e", "\x1b"},
    {"\\x41", "A"},
    {"\\x{0d}", "\r"},
    {"\\x", std::string(1, '\0')},
    {".", "x"},
    {".", "\n"},
    {"\\d", "7"},
    {"\\D", "x"},
    {"\\s", "\x0b"},
    {"\\S", "\r"},
    {"\\w", "_"},
    {"\\W", "\xff"},
    {"[ab]", "b"},
    {"[^a]", "\n"},
    {"[a-c]", "c"},
    {"[]a]", "]"},
    {"[^]a]", "a"},
    {"[-a]", "-"},
    {"[a-]", "-"},
    {"[\\r\\n]", "\r"},
    {"[\\b]", "\b"},
    {"[\\d\\s]", " "},
    {"[^\\w]", "$"},
    {"[[:digit:]$]", "$"},
    {"[[:digit:]$]", "5"},
    {"[[:alpha:]]", "Z"},
    {"[[:^space:]]", "\x0c"},
    {"[[:punct:]]", "~"},
    {"[[:upper:]0]", "q"},
    {"[[:xdigit:][:blank:]]", "\t"},
    {"[[:cntrl:]]", "\x7f"},
    {"[[:print:]]", " "},
    {"[[:graph:]]", "\x80"},
    {"[[:lower:]]", "Q"},
    {"[[:word:]]", "_"},
    {"[[:ascii:]]", "\x80"},
    {"[[:alnum:]]", "9"},
    {"[^[:alnum:]]", "\xc0"},
    // The prefilter leaves these to PCRE2: their texts still go to the scan.
    {"\\Q^\\E", "^"},
    {"\\Q$a\\E", "$a"},
    {"\\Qa.b\\E", "a.b"},
    {"\\c^", "\x1e"},
    {"\\ca", "\x01"},
    {"\\h", " "},
    {"\\R", "\r\n"},
    {"\\N", "x"},
    {"\\101", "A"},
};

const std::vector<Piece> kAnchors = {
    {"^", ""},   {"^", "\n"}, {"$", ""},    {"$", "\r"},   {"\\A", ""},    {"\\z", ""},
    {"\\Z", ""}, {"\\G", ""}, {"\\b", " "}, {"\\B", "aa"}, {"(?=a)", "a"}, {"(?!a)", "b"},
};

const std::vector<std::string> kQuantifiers = {"*",    "+",  "?",  "{2}", "{1,2}", "{0,1}",
                                               "{2,}", "*?", "+?", "??",  "*+"};

void add_alternatives(Rng& rng, int depth, Piece& out);

void add_sequence(Rng& rng, int depth, Piece& out) {
  std::size_t length = 1 + below(rng, depth > 0 ? 3 : 5);
  for (std::size_t k = 0; k < length; ++k) {
    std::size_t kind = below(rng, 20);
    Piece piece;
    bool repeatable = true;
    if (kind < 3) {
      piece = pick(rng, kAnchors);
      repeatable = false;
    } else if (kind < 5 && depth < 3) {
      static const std::vector<std::string> kOpen = {"(", "(?:", "(?i:", "(?-i:", "(?s:"};
      piece.pattern = pick(rng, kOpen);
      add_alternatives(rng, depth + 1, piece);
      piece.pattern += ")";
    } else if (kind == 5) {
      static const std::vector<Piece> kOptions = {{"(?i)", ""}, {"(?-i)", ""}, {"(?m)", ""}};
      piece = pick(rng, kOptions);
      repeatable = false;
    } else {
      piece = pick(rng, kAtoms);
    }
    if (repeatable && below(rng, 4) == 0) {
      const std::string& q = pick(rng, kQuantifiers);
      piece.pattern += q;
      if (q[0] == '*' || q == "??" || q == "{0,1}") {
        if (below(rng, 2) == 0) piece.sample.clear();
      } else if (q[0] == '{' && q[1] == '2') {
        piece.sample += piece.sample;
      }
    }
    out.pattern += piece.pattern;
    out.sample += piece.sample;
  }
}

void add_alternatives(Rng& rng, int depth, Piece& out) {
  std::size_t count = below(rng, 4) == 0 ? 2 + below(rng, 2) : 1;
  std::size_t sampled = below(rng, count);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out.pattern += '|';
    Piece branch;
    add_sequence(rng, depth, branch);
    out.pattern += branch.pattern;
    if (k == sampled) out.sample += branch.sample;
  }
}

// Texts near the sample: as it is, with line ends and other bytes around
// it, and with a few of its bytes changed, some to the pattern's own.
std::vector<std::string> texts_for(Rng& rng, const Piece& piece) {
  const std::string around =
      "\r\n \x0b"
      "aAzZ09_$^.-]\xe9\xff";
  auto random_byte = [&] {
    std::size_t kind = below(rng, 4);
    if (kind == 0 && !piece.pattern.empty()) return piece.pattern[below(rng, piece.pattern.size())];
    if (kind == 1) return static_cast<char>(below(rng, 256));
    return around[below(rng, around.size())];
  };
  std::vector<std::string> texts;
  for (int k = 0; k < 8; ++k) {
    std::string text = piece.sample;
    if (k > 0) {
      for (std::size_t n = below(rng, 3); n > 0; --n) text.insert(0, 1, random_byte());
      for (std::size_t n = below(rng, 3); n > 0; --n) text.push_back(random_byte());
    }
    if (k > 2 && !text.empty()) {
      for (std::size_t n = 1 + below(rng, 2); n > 0; --n)
        text[below(rng, text.size())] = random_byte();
    }
    texts.push_back(std::move(text));
  }
  texts.push_back("");
  return texts;
}

struct Trial {
  Pattern pattern;
  std::string source;
  bool caseless = false;
  std::vector<std::string> texts;
};

std::vector<Trial> random_trials(unsigned seed, std::size_t count) {
  Rng rng(seed);
  std::vector<Trial> trials;
  while (trials.size() < count) {
    Piece piece;
    add_alternatives(rng, 0, piece);
    Trial t;
    t.caseless = below(rng, 4) == 0;
    PatternError error;
    // The grammar makes some that PCRE2 refuses: nothing to compare there.
    if (!compile_regex(piece.pattern, t.caseless, t.pattern, error)) continue;
    t.source = piece.pattern;
    t.texts = texts_for(rng, piece);
    trials.push_back(std::move(t));
  }
  return trials;
}

std::string shown(const std::string& s) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (char byte : s) {
    auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(Prefilter, WhatItKeepsMatchesWhereverThePatternDoes) {
  // The scan as PCRE2 can model it: its flags (dot-all, the pattern's
  // caseless), and no anchor left for multiline to change.
  std::size_t kept = 0;
  std::size_t kept_and_matched = 0;
  for (const Trial& t : random_trials(27, 10000)) {
    std::optional<std::string> scan = prefilter_source(t.source);
    if (!scan) continue;
    ++kept;
    Pattern model;
    PatternError error;
    ASSERT_TRUE(compile_regex("(?s)" + *scan, t.caseless, model, error))
        << "pattern " << shown(t.source) << " scan " << shown(*scan) << ": " << error.message;
    for (const std::string& text : t.texts) {
      if (!matches(t.pattern, text)) continue;
      ++kept_and_matched;
      EXPECT_TRUE(matches(model, text)) << "pattern " << shown(t.source) << (t.caseless ? "/i" : "")
                                        << " scan " << shown(*scan) << " text " << shown(text);
    }
  }
  // Not a test that passes by keeping nothing, nor by matching nothing.
  EXPECT_GT(kept, 2000u);
  EXPECT_GT(kept_and_matched, 8000u);
}

TEST(Prefilter, TheScanNamesEveryPatternThatMatches) {
  // Where the library is missing or refused, every pattern is named and
  // this holds trivially; where it is used, it is the real scan.
  const std::vector<Trial> trials = random_trials(1927, 2000);
  // A few patterns to a set: a set of many random ones takes the library
  // seconds to compile.
  const std::size_t kGroup = 4;
  for (std::size_t first = 0; first < trials.size(); first += kGroup) {
    const std::size_t end = std::min(trials.size(), first + kGroup);
    std::vector<Pattern> patterns;
    for (std::size_t k = first; k < end; ++k) patterns.push_back(trials[k].pattern);
    PatternSet set = make_pattern_set(patterns);
    std::vector<uint32_t> maybe;
    for (std::size_t from = first; from < end; ++from) {
      for (const std::string& text : trials[from].texts) {
        maybe.clear();
        patterns_that_may_match(set, text.data(), text.size(), maybe);
        std::sort(maybe.begin(), maybe.end());
        for (std::size_t k = first; k < end; ++k) {
          if (!matches(trials[k].pattern, text)) continue;
          EXPECT_TRUE(std::binary_search(maybe.begin(), maybe.end(), k - first))
              << "pattern " << shown(trials[k].source) << (trials[k].caseless ? "/i" : "")
              << " text " << shown(text);
        }
      }
    }
  }
}

// The faults that the prefilter had: patterns that the scan ruled out on
// texts they match.
TEST(Prefilter, TheScanNamesThePatternsItOnceMissed) {
  struct Fault {
    std::string_view pattern;
    bool caseless;
    std::string_view text;
  };
  const Fault kFaults[] = {
      {"a\\Q^\\Eb", false, "xa^b"},
      {"a\\Q$\\Eb", false, "a$b"},
      {"a\\c^b", false,
       "a\x1e"
       "b"},
      {"cost [[:digit:]$]+ now", false, "it will cost $5 now"},
      {"\\QEARN $$$ FAST\\E", true, "earn $$$ fast"},
      {"^free$", false, "x\r\nfree\r\ny"},
      {"^free$", false, "x\rfree\r"},
  };
  std::vector<Pattern> patterns;
  for (const Fault& f : kFaults) {
    Pattern p;
    PatternError error;
    ASSERT_TRUE(compile_regex(f.pattern, f.caseless, p, error)) << f.pattern;
    ASSERT_TRUE(pattern_matches(p, f.text.data(), f.text.size())) << f.pattern;
    patterns.push_back(p);
  }
  PatternSet set = make_pattern_set(patterns);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    std::vector<uint32_t> maybe;
    patterns_that_may_match(set, kFaults[k].text.data(), kFaults[k].text.size(), maybe);
    EXPECT_NE(std::find(maybe.begin(), maybe.end(), k), maybe.end()) << kFaults[k].pattern;
  }
}

}  // namespace
