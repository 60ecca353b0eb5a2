// The budget of a message's matching (pattern.h): a text made to make a
// pattern backtrack at every place ends the search with a PatternFailure
// once the budget is spent, where PCRE2 alone ran for hours; and the search
// in runs of bounded worst finds the very match that one PCRE2 search does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "match/pattern.h"
#include "match/pattern_code.h"

namespace {

Pattern regex(const std::string& source) {
  Pattern pattern;
  PatternError error;
  EXPECT_TRUE(compile_regex(source, false, pattern, error)) << source << ": " << error.message;
  return pattern;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// What the search says, or the failure's words.
std::string outcome(const Pattern& pattern, const std::string& text, std::size_t start = 0) {
  std::size_t from = 0;
  std::size_t to = 0;
  try {
    if (!pattern_search(pattern, text.data(), text.size(), start, from, to)) return "no match";
    return std::to_string(from) + "-" + std::to_string(to);
  } catch (const PatternFailure& failure) {
    return failure.message;
  }
}

// One PCRE2 search as the library makes it: its own limit, every start in
// one call (with the JIT stack that pattern.cc gives it).
std::string one_search(const Pattern& pattern, const std::string& text, std::size_t start = 0) {
  // A pattern is compiled for the JIT at its first search: one search of
  // nothing, so that this one is the JIT's as well.
  pattern_matches(pattern, "", 0);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
  pcre2_jit_stack_assign(context, nullptr, stack);
  int rc = pcre2_match(pattern.code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       start, 0, data, context);
  std::string said;
  if (rc >= 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    said = std::to_string(ovector[0]) + "-" + std::to_string(ovector[1]);
  } else if (rc == PCRE2_ERROR_NOMATCH) {
    said = "no match";
  } else {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, sizeof buffer);
    said = reinterpret_cast<const char*>(buffer);
  }
  pcre2_jit_stack_free(stack);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  return said;
}

struct Hostile {
  const char* name;
  Pattern pattern;
  std::string text;
};

// Each of these ran for minutes to hours on a megabyte or less: every place
// takes the engine just under its limit.
std::vector<Hostile> hostile_cases() {
  const std::string a_lines = repeated(std::string(22, 'a') + "!\r", 1 << 14);
  return {
      {"(a+)+$ on lines of 22 a and a !", regex("(a+)+$"), a_lines},
      {"(a|a)*!x on the same, an x at the end", regex("(a|a)*!x"), a_lines + "x"},
      {"([a-z]+)+\\d on lines of letters", regex("([a-z]+)+\\d"),
       repeated("abcdefghijklmnopqrstuv!\r", 1 << 14)},
      {"(\\w+\\s?)+$ on words before a !", regex("(\\w+\\s?)+$"),
       repeated("aaaa bbbb cccc dddd eeee!\r", 1 << 14)},
  };
}

TEST(PatternBudget, AHostileTextEndsTheSearchOnceTheBudgetIsSpent) {
  for (const Hostile& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    PatternBudget small(100);
    // judge_match's own, inside: the outer one holds.
    PatternBudget message;
    EXPECT_EQ(outcome(c.pattern, c.text),
              "matching it took more than 100 milliseconds of processor time");
  }
  // Each budget is a message's: the next one starts afresh.
  PatternBudget next(100);
  EXPECT_EQ(outcome(regex("b"), std::string(1000, 'a') + "b"), "1000-1001");
}

TEST(PatternBudget, AnAttemptThatOutrunsPcre2sOwnLimitIsStillTheEngineGivingUp) {
  PatternBudget budget;
  const std::string text = std::string(40, 'a') + "!";
  EXPECT_EQ(outcome(regex("(a+)+$"), text), "match limit exceeded");
  EXPECT_EQ(outcome(regex("(a+)+$"), text), one_search(regex("(a+)+$"), text));
  // A limit that the pattern sets for itself, lower than any run's.
  EXPECT_EQ(outcome(regex("(*LIMIT_MATCH=50)(a+)+$"), std::string(12, 'a') + "!"),
            "match limit exceeded");
  EXPECT_EQ(outcome(regex("(*LIMIT_MATCH=50)(a+)+$"), std::string(3, 'a') + "!"), "no match");
  // A wildcard's spans try every way to place its letters, but over the
  // whole rest of the text: the first place outruns the limit, as it did.
  const Pattern wildcard = compile_wildcard("*a*a*a*a*a*a*a*a*b");
  const std::string lines = repeated(std::string(22, 'a') + "!\r", 1 << 14) + "b!";
  EXPECT_EQ(outcome(wildcard, lines), "match limit exceeded");
  EXPECT_EQ(outcome(wildcard, lines), one_search(wildcard, lines));
}

struct Search {
  const char* name;
  Pattern pattern;
  std::string text;
  std::size_t start;
};

// Long texts, long attempts and matches by the places where a search is
// cut into runs (every 128 KiB of starts, and halves of that): the answer
// is one search's, under the budget of a message.
TEST(PatternBudget, TheSearchInRunsFindsWhatOneSearchFinds) {
  const std::size_t slice = 128 * 1024;
  std::vector<Search> cases = {
      {"a match of 330,000 bytes, one long attempt", regex("Buy now[\\s\\S]*visit"),
       std::string(199991, 'x') + "Buy now" + std::string(329988, 'y') + "visit" +
           std::string(519005, 'z'),
       0},
      {"a wildcard that only PCRE2's memory of failed places makes quick",
       compile_wildcard("*?*a*a*a*b"), std::string(65536, 'c') + std::string(60, 'a') + "b\rc", 0},
      {"many steps at the one place that matches", regex("(\\w+\\s)+end"),
       std::string(5000, '.') + repeated("word ", 3000) + "end", 0},
      {"many steps at places that do not", regex("(\\w+\\s)+end"), repeated("word ", 2000), 0},
      {"a line of a megabyte", regex("^.*casino.*$"),
       "\r" + std::string(1 << 20, 'x') + "casino" + std::string(1000, 'y') + "\r", 0},
      {"the end of a long text", regex("x\\z"), std::string(3 * slice + 5, 'a') + "x", 0},
      {"an empty match at the very end", regex("\\z"), std::string(2 * slice, 'a'), 0},
      {"after a start inside the text", regex("(?<=a)b"), "ab" + std::string(slice, 'c') + "ab", 2},
      {"no match at all", regex("needle"), std::string(5 * slice, 'a'), 0},
  };
  for (std::size_t at : {slice - 1, slice, slice + 1, 2 * slice - 3}) {
    cases.push_back({"a match by a run's end", regex("needle"),
                     std::string(at, 'a') + "needle" + std::string(100, 'a'), 0});
    cases.push_back({"a long attempt by a run's end", regex("n(?:e|x)*dle"),
                     std::string(at, 'a') + "n" + repeated("ex", 2000) + "dle", 0});
  }
  PatternBudget budget;
  for (const Search& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = one_search(c.pattern, c.text, c.start);
    EXPECT_NE(expected, "match limit exceeded");
    EXPECT_EQ(outcome(c.pattern, c.text, c.start), expected);
  }
}

}  // namespace
