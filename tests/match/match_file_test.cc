/*
 * Checks how the match rule parser turns text into a table of rules, and how it words its
 * refusals. Most cases go through parse(), which reads a string held in memory and returns the
 * table together with the failure text, where an empty failure means the text was accepted.
 * Accepted rules are compared through describe(), which writes a rule in one fixed form, so
 * different spellings of one rule compare equal; refused texts are compared with the whole
 * message, line number included. The tests that need real paths write files to a temporary
 * directory and call load_match_rules instead. The current day is passed in as a number, so expiry
 * does not depend on when the tests run, and only the last test reads the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "match/match.h"
#include "support/failure.h"
#include "support/match_text.h"
#include "support/run_binary.h"

namespace {

// The day is the decimal number year * 10000 + month * 100 + day, so later days compare greater.
// The cases lean on this value: "until 2026-01-15" is still in force and "until 2026-01-14" has
// expired.
constexpr uint32_t kToday = 20260115;

// The result of one parse. Check failure first: the tests look into the table's rules after an
// empty failure or a checked rule count.
struct Loaded {
  MatchTable table;
  std::string failure;
};

// The text goes in as pointer and length, so NUL bytes in it reach the parser. The name "m.cfg" is
// what the messages quote, and as it has no directory part, a state path such as s.db comes back
// unchanged.
Loaded parse(const std::string& text, uint32_t today = kToday) {
  Loaded loaded;
  // The lambda holds loaded by reference, so the rules land in the same object that receives the
  // failure text.
  loaded.failure = failure_of(
      [&] { parse_match_rules(text.data(), text.size(), "m.cfg", loaded.table, today); });
  return loaded;
}

std::string in_line(int line, const std::string& what) {
  return "\n" + what + " in line " + std::to_string(line) + " of m.cfg\n";
}

// The form for an error that the regular expression compiler reports, where the place within the
// line is known. A regular expression that never ends is refused without a column, through
// in_line.
std::string in_column(int line, int column, const std::string& what) {
  return "\n" + what + " in line " + std::to_string(line) + ", column " + std::to_string(column) +
         " of m.cfg\n";
}

TEST(MatchFile, RuleLines) {
  struct Case {
    std::string line, rule;
  } cases[] = {
      {"kill from \"John Doe\"", "kill: from = \"John Doe\""},
      {"keep to Sysop", "keep: to = \"Sysop\""},
      {"audit area R50.SYSOP", "audit: area = \"R50.SYSOP\""},
      {"\tkill\t from  x \t", "kill: from = \"x\""},
      {"kill\rfrom x\rand to y", "kill: from = \"x\" and to = \"y\""},
      {"kill from x#comment", "kill: from = \"x\""},
      {"kill from \"\"", "kill: from = \"\""},
      // A keyword where a test stands is the test's text.
      {"kill subject reason", "kill: subject = \"reason\""},
      {"kill subject \"# no comment\" # a comment", "kill: subject = \"# no comment\""},
      {"kill from \"a \\\"q\\\" \\\\ \\n\"", "kill: from = \"a \"q\" \\ \\n\""},
      {"kill from \"\xe4r\xe9\" and to \xfc\xdf",
       "kill: from = \"\xe4r\xe9\" and to = \"\xfc\xdf\""},
      {"kill subject ~*spam*", "kill: subject ~ \"*spam*\""},
      {"kill subject ~ \"buy ?ow*\"", "kill: subject ~ \"buy ?ow*\""},
      {"kill area ~R50.* and not from ~\"a b\"", "kill: area ~ \"R50.*\" and not from ~ \"a b\""},
      {"kill body /https?:\\/\\/spam\\.example/i", "kill: body / \"https?://spam\\.example\" i"},
      {"kill body /a#b c/ # comment", "kill: body / \"a#b c\""},
      {"kill body /\\\\/", "kill: body / \"\\\\\""},
      {"kill body /^\\x01TID: Spam\\b/", "kill: body / \"^\\x01TID: Spam\\b\""},
      {"kill kludge TID ~\"Spam*\"", "kill: kludge TID ~ \"Spam*\""},
      {"kill kludge PID /^x/i and kludge CHRS CP866",
       "kill: kludge PID / \"^x\" i and kludge CHRS = \"CP866\""},
      {"kill origin 2:5020/1", "kill: origin @ 2:5020/1.0"},
      {"kill origin 2:5020/1.5", "kill: origin @ 2:5020/1.5"},
      {"kill origin \"2:5020/1.5\"", "kill: origin @ 2:5020/1.5"},  // a string holding a mask
      {"kill origin 2:5020/1.*", "kill: origin @ 2:5020/1.*"},
      {"kill origin 2:5020/*", "kill: origin @ 2:5020/*.*"},
      {"kill origin 2:*", "kill: origin @ 2:*/*.*"},
      {"kill not origin 2:*/*", "kill: not origin @ 2:*/*.*"},
      {"kill origin 0:0/0.0", "kill: origin @ 0:0/0.0"},
      {"kill origin 65535:65535/65535.65535", "kill: origin @ 65535:65535/65535.65535"},
      {"kill msgid 1:2/3@FidoNet", "kill: msgid @ 1:2/3.0@FidoNet"},
      {"kill msgid 1:2/*@fidonet", "kill: msgid @ 1:2/*.*@fidonet"},
      {"kill path 5020/*", "kill: path @ *:5020/*.*"},
      {"kill seenby 5020/1", "kill: seenby @ *:5020/1.*"},
      {"kill path 2:5020/1.7", "kill: path @ *:5020/1.*"},
      {"kill seenby */*", "kill: seenby @ *:*/*.*"},
      {"kill size >10K", "kill: size > 10240"},
      {"kill size > 2M", "kill: size > 2097152"},
      {"kill lines <3", "kill: lines < 3"},
      {"kill size >0", "kill: size > 0"},
      {"kill size <18446744073709551615", "kill: size < 18446744073709551615"},
      {"kill size <17592186044415M", "kill: size < 18446744073708503040"},
      {"kill from x and to y and subject ~z",
       "kill: from = \"x\" and to = \"y\" and subject ~ \"z\""},
      {"kill from x reason \"spam node\"", "kill: from = \"x\" | reason \"spam node\""},
      {"kill from x reason \"robot\"#why", "kill: from = \"x\" | reason \"robot\""},
      {"kill from x reason \"\"", "kill: from = \"x\""},
      {"kill from x reason \"\xe4 (#1)\" until 2026-12-31",
       "kill: from = \"x\" | reason \"\xe4 (#1)\" | until 20261231"},
      {"kill from x until 2026-01-15", "kill: from = \"x\" | until 20260115"},
      {"kill from x until 2026-01-14", "kill: from = \"x\" | until 20260114 expired"},
      {"kill from x until 2024-02-29", "kill: from = \"x\" | until 20240229 expired"},
      {"kill from x until 2000-02-29", "kill: from = \"x\" | until 20000229 expired"},
  };
  // K multiplies by 1024 and M by 1048576, so 10K is 10240. The case 17592186044415M is the
  // largest M value that fits 64 bits: (2^44 - 1) * 2^20 is 18446744073708503040, and one more
  // would reach 2^64.
  for (const Case& c : cases) {
    // Every line is tried with LF, with CR LF and as the last line of a file with no line end; the
    // rule and its kept text must come out the same.
    for (const char* end : {"\n", "\r\n", ""}) {
      // A file with a CR and no line feed at all is one whose lines a CR
      // ends: refused below.
      if (!*end && c.line.find('\r') != std::string::npos) continue;
      Loaded loaded = parse(c.line + end);
      // An ASSERT, not an EXPECT, because a refused line may leave no rule and rules[0] below
      // would then read past the end of an empty vector.
      ASSERT_EQ(loaded.failure, "") << c.line;
      ASSERT_EQ(loaded.table.rules.size(), 1u) << c.line;
      const MatchRule& rule = loaded.table.rules[0];
      EXPECT_EQ(describe(rule), c.rule) << c.line;
      // The kept text is the line as written, with its tabs, blanks and comment, and without the
      // LF or CR LF. "kill from x#comment" therefore keeps "#comment", although describe() shows
      // no trace of it.
      EXPECT_EQ(rule.text, c.line);
      EXPECT_EQ(rule.line, 1u);
      // The table's count must agree with the flag on its rules; with one rule in the table it is
      // 0 or 1.
      EXPECT_EQ(loaded.table.expired, rule.expired ? 1u : 0u) << c.line;
    }
  }
  // A stray CR before the line's end, as an editor that made CR CR LF of it
  // leaves, is a blank: read again from its kept text, it is the same rule.
  Loaded stray = parse("kill from x\r\r\n");
  // The first CR is left over once CR LF is taken as the line end, and it must count neither as
  // part of the name x nor as a line of its own.
  ASSERT_EQ(stray.table.rules.size(), 1u);
  EXPECT_EQ(describe(stray.table.rules[0]), "kill: from = \"x\"");
  // The mark that an editor on Windows puts before a file saved as UTF-8
  // is no part of the first rule, nor of its kept text.
  Loaded marked = parse("\xEF\xBB\xBFkill from x\r\nkill from y\r\n");
  ASSERT_EQ(marked.failure, "");
  // The mark is three bytes at the very start, so the first rule is the one at risk; were they
  // kept, its action would be an unknown word.
  ASSERT_EQ(marked.table.rules.size(), 2u);
  EXPECT_EQ(marked.table.rules[0].text, "kill from x");
}

// Files whose every rule would be lost or misread, refused with what to do
// rather than read as one comment or as an unknown action.
TEST(MatchFile, FilesThatAreNoLinesOfText) {
  // With no LF in the text, the "#" at its start would turn both kill rules into part of one
  // comment, and the file would seem valid but empty.
  EXPECT_EQ(parse("# spam\rkill from a\rkill from b\r").failure,
            in_line(1, "lines ended by a CR alone; save it with LF or CR LF line ends"));
  // The length 10 is needed because the text holds NUL bytes: built from the pointer alone, the
  // string would stop after "k". It counts two bytes of byte order mark and four letters of two
  // bytes each.
  EXPECT_EQ(parse(std::string("\xFF\xFEk\0i\0l\0l\0", 10)).failure,
            in_line(1, "a file in UTF-16; save it as UTF-8 or as plain text"));
  // The same word in the other byte order: the mark is reversed and the NUL comes before each
  // letter.
  EXPECT_EQ(parse(std::string("\xFE\xFF\0k\0i\0l\0l", 10)).failure,
            in_line(1, "a file in UTF-16; save it as UTF-8 or as plain text"));
}

// Each text must be refused with exactly the message given. Columns count from 1 within the line:
// in "kill body /a(/" the pattern opens at column 11, and the missing parenthesis is reported at
// 14, the closing slash, where the pattern ends. For "/a)b/i" the column is 13, that of the stray
// parenthesis itself.
TEST(MatchFile, RejectedLines) {
  // Longer than the message quotes: of the 60 letters, 40 are shown and followed by "...", which
  // keeps a line of garbage from filling the message.
  std::string long_word(60, 'x');
  struct Case {
    std::string text, failure;
  } cases[] = {
      {"frm x\n", in_line(1, "unknown action \"frm\"")},
      {"Kill from x\n", in_line(1, "unknown action \"Kill\"")},
      {"\"kill\" from x\n", in_line(1, "unknown action \"\"kill\"\"")},
      {long_word + "\n", in_line(1, "unknown action \"" + long_word.substr(0, 40) + "...\"")},
      {"# one\n\n  kill frm x\n", in_line(3, "unknown field \"frm\"")},
      {"kill FROM x\n", in_line(1, "unknown field \"FROM\"")},
      {"kill not not from x\n", in_line(1, "unknown field \"not\"")},
      {"kill\n", in_line(1, "missing field after \"kill\"")},
      {"audit # from x\n", in_line(1, "missing field after \"audit\"")},
      {"kill not\n", in_line(1, "missing field after \"not\"")},
      {"kill from x and\n", in_line(1, "missing field after \"and\"")},
      {"kill from\n", in_line(1, "missing test after \"from\"")},
      {"kill from  # x\n", in_line(1, "missing test after \"from\"")},
      {"kill origin\n", in_line(1, "missing test after \"origin\"")},
      {"kill kludge\n", in_line(1, "\"kludge\" needs a name")},
      {"kill kludge ~x\n", in_line(1, "\"kludge\" needs a name")},
      {"kill kludge /x/\n", in_line(1, "\"kludge\" needs a name")},
      {"kill kludge TID\n", in_line(1, "missing test after \"kludge TID\"")},
      {"kill from ~\n", in_line(1, "missing wildcard after \"~\"")},
      {"kill from ~ # x\n", in_line(1, "missing wildcard after \"~\"")},
      {"kill from \"abc\n", in_line(1, "unterminated string")},
      {"kill from \"abc\\\"\n", in_line(1, "unterminated string")},
      {"kill from x reason \"a\n", in_line(1, "unterminated string")},
      {"kill from \"a\"b\n", in_line(1, "expected a blank after the string, found \"b\"")},
      {"kill body /abc\n", in_line(1, "unterminated regular expression")},
      {"kill body /abc\\/\n", in_line(1, "unterminated regular expression")},
      {"kill body /abc\\\n", in_line(1, "unterminated regular expression")},
      {"kill body /x/g\n",
       in_line(1, "expected a blank after the regular expression, found \"g\"")},
      {"kill body /x/ii\n",
       in_line(1, "expected a blank after the regular expression, found \"i\"")},
      {"kill body /a(/\n", in_column(1, 14, "regular expression: missing closing parenthesis")},
      // The column counts the line's bytes, the escapes of the slashes too.
      {"kill body /\\/\\/a(/\n",
       in_column(1, 18, "regular expression: missing closing parenthesis")},
      {"\nkill body /a)b/i\n",
       in_column(2, 13, "regular expression: unmatched closing parenthesis")},
      {"kill origin 2:50x0/1\n", in_line(1, "bad address mask \"2:50x0/1\"")},
      {"kill origin 5020/1\n", in_line(1, "bad address mask \"5020/1\"")},
      {"kill origin 2:65536/1\n", in_line(1, "bad address mask \"2:65536/1\"")},
      {"kill origin 2:5020\n", in_line(1, "bad address mask \"2:5020\"")},
      {"kill origin 2:5020/\n", in_line(1, "bad address mask \"2:5020/\"")},
      {"kill origin 2:5020/1.\n", in_line(1, "bad address mask \"2:5020/1.\"")},
      {"kill origin 2:5020/1.2.3\n", in_line(1, "bad address mask \"2:5020/1.2.3\"")},
      {"kill origin 2:5020/1@\n", in_line(1, "bad address mask \"2:5020/1@\"")},
      {"kill origin -2:5020/1\n", in_line(1, "bad address mask \"-2:5020/1\"")},
      {"kill msgid ~2:*\n", in_line(1, "bad address mask \"~2:*\"")},
      {"kill path 5020/1@fidonet\n", in_line(1, "bad address mask \"5020/1@fidonet\"")},
      {"kill seenby 5020\n", in_line(1, "bad address mask \"5020\"")},
      {"kill size 10\n", in_line(1, "size takes \"<\" or \">\" and a number")},
      {"kill size\n", in_line(1, "size takes \"<\" or \">\" and a number")},
      {"kill lines >\n", in_line(1, "lines takes \"<\" or \">\" and a number")},
      {"kill size >10k\n", in_line(1, "size takes \"<\" or \">\" and a number")},
      {"kill size >1KB\n", in_line(1, "size takes \"<\" or \">\" and a number")},
      {"kill size >-1\n", in_line(1, "size takes \"<\" or \">\" and a number")},
      {"kill size >18446744073709551616\n",
       in_line(1, "number too large \"18446744073709551616\"")},
      {"kill size >17592186044416M\n", in_line(1, "number too large \"17592186044416\"")},
      {"kill from x reason\n", in_line(1, "missing text after \"reason\"")},
      {"kill from x reason # why\n", in_line(1, "missing text after \"reason\"")},
      {"kill from x until\n", in_line(1, "missing date after \"until\"")},
      {"kill from x until 2026-02-30\n", in_line(1, "bad date \"2026-02-30\"")},
      {"kill from x until 2025-02-29\n", in_line(1, "bad date \"2025-02-29\"")},
      {"kill from x until 1900-02-29\n", in_line(1, "bad date \"1900-02-29\"")},
      {"kill from x until 2026-13-01\n", in_line(1, "bad date \"2026-13-01\"")},
      {"kill from x until 2026-00-10\n", in_line(1, "bad date \"2026-00-10\"")},
      {"kill from x until 2026-04-31\n", in_line(1, "bad date \"2026-04-31\"")},
      {"kill from x until 2026-01-00\n", in_line(1, "bad date \"2026-01-00\"")},
      {"kill from x until 2026-1-01\n", in_line(1, "bad date \"2026-1-01\"")},
      {"kill from x until 20260101\n", in_line(1, "bad date \"20260101\"")},
      {"kill from x until 0000-01-01\n", in_line(1, "bad date \"0000-01-01\"")},
  };
  // Numbers are checked after the unit is applied: 17592186044416M is 2^44 * 2^20, or 2^64, one
  // past the largest value, and the message quotes the digits without the M. Dates follow the
  // Gregorian calendar, so 1900-02-29 is refused here while 2000-02-29 passes in the accepted
  // lines.
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).failure, c.failure) << c.text;
}

// The counting rules: a "state" line first, then copies, posts and hold.
TEST(MatchFile, CountingRules) {
  // Durations come out in seconds: 90m is 90 * 60 = 5400 and 2d is 2 * 86400 = 172800. The last
  // case, 3650d, is the longest accepted; 3651d is refused further down. The word "area" directly
  // after the duration belongs to the posts condition, while "and not area LOCAL" is a condition
  // of its own.
  struct Case {
    std::string line, rule;
  } cases[] = {
      {"kill copies > 20 within 1h", "kill: copies > 20 within 3600s"},
      {"kill posts > 0 within 90m area", "kill: posts > 0 within 5400s area"},
      {"audit posts > 500 within 1d reason \"busy node\"",
       "audit: posts > 500 within 86400s | reason \"busy node\""},
      {"kill copies > 5 within 2d and not area LOCAL hold 7d",
       "kill: copies > 5 within 172800s and not area = \"LOCAL\" | hold 604800s"},
      {"kill area SPAM reason \"r\" until 2026-12-31 hold 1h",
       "kill: area = \"SPAM\" | reason \"r\" | until 20261231 | hold 3600s"},
      {"kill posts > 3 within 3650d", "kill: posts > 3 within 315360000s"},
  };
  for (const Case& c : cases) {
    // The state line has to come first, since copies, posts and hold are refused when no state
    // line stands above them.
    Loaded loaded = parse("state s.db\n" + c.line + "\n");
    ASSERT_EQ(loaded.failure, "") << c.line;
    ASSERT_EQ(loaded.table.rules.size(), 1u) << c.line;
    EXPECT_EQ(describe(loaded.table.rules[0]), c.rule) << c.line;
    // The state line is no rule: the first rule is on line 2.
    EXPECT_EQ(loaded.table.rules[0].line, 2u);
  }
  // Here the file name is quoted and followed by a comment, and neither the quotes nor the comment
  // may end up in the name.
  Loaded both = parse(
      "state \"s.db\"  # the counts\nkill copies > 1 within 1h\nkill posts > 1 within 2d area\n");
  ASSERT_EQ(both.failure, "");
  EXPECT_EQ(both.table.state, "s.db");
  // Lines count from 1, as for the rules.
  EXPECT_EQ(both.table.state_line, 1u);
  // The largest window among the rules wins, not the first or the sum: 1h is 3600 seconds and 2d
  // is 172800, so 172800 is expected.
  EXPECT_EQ(both.table.longest_window, 2 * 86400);
  // Without a state line nothing counts, and nothing is kept.
  EXPECT_EQ(parse("kill from x\n").table.state, "");
}

TEST(MatchFile, RejectedCountingLines) {
  const std::string state = "state s.db\n";
  struct Case {
    std::string text, failure;
  } cases[] = {
      {"kill copies > 1 within 1h\n", in_line(1, "\"copies\" without a \"state\" line before it")},
      {"kill posts > 1 within 1h\nstate s.db\n",
       in_line(1, "\"posts\" without a \"state\" line before it")},
      {"kill from x hold 1d\n", in_line(1, "\"hold\" without a \"state\" line before it")},
      {state + "state t.db\n", in_line(2, "a second \"state\" line (the first is line 1)")},
      {"state\n", in_line(1, "missing file after \"state\"")},
      {"state \"\"\n", in_line(1, "missing file after \"state\"")},
      {"state a b\n", in_line(1, "expected the end of the line, found \"b\"")},
      {"state no/such/dir/s.db\n", in_line(1, "no directory \"no/such/dir/\" for the state file")},
      {state + "kill copies 5 within 1h\n",
       in_line(2, "\"copies\" takes \">\", a number, \"within\" and a duration")},
      {state + "kill copies > 5\n",
       in_line(2, "\"copies\" takes \">\", a number, \"within\" and a duration")},
      {state + "kill posts > x within 1h\n",
       in_line(2, "\"posts\" takes \">\", a number, \"within\" and a duration")},
      {state + "kill posts > 5 for 1h\n",
       in_line(2, "\"posts\" takes \">\", a number, \"within\" and a duration")},
      {state + "kill posts > 5 within\n", in_line(2, "missing duration after \"within\"")},
      {state + "kill posts > 5 within 1w\n", in_line(2, "bad duration \"1w\"")},
      {state + "kill posts > 5 within 0h\n", in_line(2, "bad duration \"0h\"")},
      {state + "kill posts > 5 within h\n", in_line(2, "bad duration \"h\"")},
      {state + "kill posts > 5 within 3651d\n", in_line(2, "bad duration \"3651d\"")},
      {state + "kill posts > 5 within 1h area x\n",
       in_line(2, "expected \"and\", \"reason\", \"until\" or \"hold\", found \"x\"")},
      {state + "kill copies > 5 within 1h area\n",
       in_line(2, "expected \"and\", \"reason\", \"until\" or \"hold\", found \"area\"")},
      {state + "kill not copies > 5 within 1h\n", in_line(2, "\"not\" cannot go with \"copies\"")},
      {state + "keep posts > 5 within 1h hold 1d\n",
       in_line(2, "\"hold\" goes only with \"kill\"")},
      {state + "audit from x hold 1d\n", in_line(2, "\"hold\" goes only with \"kill\"")},
      {state + "kill from x hold\n", in_line(2, "missing duration after \"hold\"")},
      {state + "kill from x hold 1d hold 2d\n", in_line(2, "a second \"hold\"")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).failure, c.failure) << c.text;
}

// reason, until and hold after the conditions, in any order: every order of
// every choice of them reads as the same rule.
TEST(MatchFile, RuleEndsInAnyOrder) {
  // This array and the next run in parallel: described[i] is what describe() appends for ends[i].
  // Keep the two in step, and in the order in which describe() writes them: reason, until, hold.
  const std::string ends[] = {"reason \"too many (#1)\"", "until 2026-12-31", "hold 2d"};
  const std::string described[] = {" | reason \"too many (#1)\"", " | until 20261231",
                                   " | hold 172800s"};
  // The bits of chosen pick the options, bit i for ends[i]. Values 1 to 7 cover every choice but
  // the empty one, which makes 3 single options, 3 pairs in 2 orders each and 1 triple in 6
  // orders: 15 lines in total.
  for (unsigned chosen = 1; chosen < 8; ++chosen) {
    std::vector<int> order;
    // The expected text is built once for each choice, before the orders are tried, since the
    // order of writing must not show in it.
    std::string rule = "kill: posts > 200 within 86400s";
    // Going upwards leaves order sorted, which the loop below relies on: std::next_permutation
    // visits every order only when it starts from the smallest.
    for (int i = 0; i < 3; ++i)
      if (chosen & (1u << i)) {
        order.push_back(i);
        rule += described[i];
      }
    // The sorted order itself is tested before the first call of std::next_permutation, which
    // returns false once the orders are used up. For chosen = 5, order is {0, 2}, and the lines
    // tried are reason before hold, then hold before reason.
    do {
      // Started afresh for each order, with a blank before each option so that the words stay
      // apart.
      std::string line = "kill posts > 200 within 1d";
      for (int i : order) line += " " + ends[i];
      Loaded loaded = parse("state s.db\n" + line + "\n");
      ASSERT_EQ(loaded.failure, "") << line;
      ASSERT_EQ(loaded.table.rules.size(), 1u) << line;
      EXPECT_EQ(describe(loaded.table.rules[0]), rule) << line;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // The line that the manual and the README show, and the example file's.
  Loaded shown = parse(
      "state s.db\nkill posts > 200 within 1d hold 2d reason \"too many posts\"\n"
      "kill from \"Mass Mailer\" and area NET.CHAT until 2027-01-31 reason \"January flood\"\n");
  ASSERT_EQ(shown.failure, "");
  ASSERT_EQ(shown.table.rules.size(), 2u);
  // The line gives hold before reason, and the description still puts reason first.
  EXPECT_EQ(describe(shown.table.rules[0]),
            "kill: posts > 200 within 86400s | reason \"too many posts\" | hold 172800s");
  // No " expired" follows the date, because 2027-01-31 lies after the day that parse() passes in.
  EXPECT_EQ(describe(shown.table.rules[1]),
            "kill: from = \"Mass Mailer\" and area = \"NET.CHAT\" | reason \"January flood\" | "
            "until 20270131");
}

// What may follow the conditions, and each message lists every word that
// may stand where the wrong one does: "and" before the first option, each one
// not given yet, and "hold" on a kill rule only.
TEST(MatchFile, RejectedRuleEnds) {
  const std::string state = "state s.db\n";
  struct Case {
    std::string text, failure;
  } cases[] = {
      {"kill from x or to y\n",
       in_line(1, "expected \"and\", \"reason\", \"until\" or \"hold\", found \"or\"")},
      {"kill from x y\n",
       in_line(1, "expected \"and\", \"reason\", \"until\" or \"hold\", found \"y\"")},
      {"keep from x y\n", in_line(1, "expected \"and\", \"reason\" or \"until\", found \"y\"")},
      {"audit from x or to y\n",
       in_line(1, "expected \"and\", \"reason\" or \"until\", found \"or\"")},
      {"kill from x reason \"r\" and to y\n",
       in_line(1, "expected \"until\" or \"hold\", found \"and\"")},
      {"kill from x until 2026-12-31 and to y\n",
       in_line(1, "expected \"reason\" or \"hold\", found \"and\"")},
      {"audit from x until 2026-12-31 y\n", in_line(1, "expected \"reason\", found \"y\"")},
      {"keep from x until 2026-12-31 reason \"r\" y\n",
       in_line(1, "expected the end of the line, found \"y\"")},
      {state + "kill from x hold 1d and to y\n",
       in_line(2, "expected \"reason\" or \"until\", found \"and\"")},
      {state + "kill from x hold 1d reason \"r\" 2026-12-31\n",
       in_line(2, "expected \"until\", found \"2026-12-31\"")},
      {state + "kill from x until 2026-12-31 hold 1d reason \"r\" y\n",
       in_line(2, "expected the end of the line, found \"y\"")},
      // A reason of one word takes the word, whatever it is.
      {"kill from x reason until 2026-12-31\n",
       in_line(1, "expected \"until\" or \"hold\", found \"2026-12-31\"")},
      {"kill from x reason \"r\"s\n", in_line(1, "expected a blank after the string, found \"s\"")},
      // A second one is named, whatever stands between the two.
      {"kill from x reason \"a\" reason \"b\"\n", in_line(1, "a second \"reason\"")},
      {"kill from x reason \"a\" until 2026-12-31 reason \"b\"\n",
       in_line(1, "a second \"reason\"")},
      {"kill from x until 2026-12-31 until 2027-01-31\n", in_line(1, "a second \"until\"")},
      {state + "kill from x hold 1d until 2026-12-31 hold 1d\n", in_line(2, "a second \"hold\"")},
      {state + "kill from x until 2026-12-31 hold 1d reason \"r\" until 2026-12-31\n",
       in_line(2, "a second \"until\"")},
      {"kill from x until 2026-12-31 reason \"r\" hold 1d\n",
       in_line(1, "\"hold\" without a \"state\" line before it")},
      {state + "audit from x reason \"r\" hold 1d\n",
       in_line(2, "\"hold\" goes only with \"kill\"")},
  };
  // A word is used up once it has been given, so the list shrinks along the line: after a reason
  // on a kill rule, "until" and "hold" remain, and after all three only the end of the line does.
  // A repeated option gets its own message instead of the list.
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).failure, c.failure) << c.text;
}

// A relative state path is the match file's neighbour, wherever the run
// stands.
TEST(MatchFile, TheStatePathIsTakenFromTheMatchFilesDirectory) {
  TempDir dir;
  // The match file goes one level below the temporary directory, so that its own directory differs
  // both from that one and from the directory the test runs in.
  std::filesystem::create_directory(dir.path / "etc");
  const std::string match = (dir.path / "etc" / "m.cfg").string();
  const std::string absolute = (dir.path / "abs.db").string();
  // The file lib.db is never created here, and the load must still succeed: the directory of the
  // state file has to exist, the file itself does not.
  write_file(dir.path / "etc" / "m.cfg", "state lib.db\nkill copies > 1 within 1h\n");
  MatchTable table;
  ASSERT_EQ(failure_of([&] { load_match_rules(match.c_str(), table, kToday); }), "");
  // The bare name is joined to the directory of m.cfg, giving etc/lib.db under the temporary
  // directory.
  EXPECT_EQ(table.state, (dir.path / "etc" / "lib.db").string());
  // An absolute path must come back as it stands, without etc in front. The quotes allow for a
  // temporary directory with a blank in its name.
  write_file(dir.path / "etc" / "m.cfg", "state \"" + absolute + "\"\n");
  ASSERT_EQ(failure_of([&] { load_match_rules(match.c_str(), table, kToday); }), "");
  EXPECT_EQ(table.state, absolute);
  // The directory is looked up after the path has been joined, so the message names etc/gone in
  // full and not the "gone/" written in the file.
  write_file(dir.path / "etc" / "m.cfg", "state gone/lib.db\n");
  EXPECT_EQ(failure_of([&] { load_match_rules(match.c_str(), table, kToday); }),
            "\nno directory \"" + (dir.path / "etc" / "gone").string() +
                "/\" for the state file in line 1 of " + match + "\n");
}

TEST(MatchFile, LineNumbersCountEveryLine) {
  Loaded loaded = parse(
      "# spam\r\n\r\nkill from a\r\n   # aside\n\t \nkeep to b # why\nkill from c until "
      "2025-12-31");
  ASSERT_EQ(loaded.failure, "");
  ASSERT_EQ(loaded.table.rules.size(), 3u);
  const MatchRule* r = loaded.table.rules.data();
  EXPECT_EQ(r[0].line, 3u);
  EXPECT_EQ(r[0].text, "kill from a");
  EXPECT_EQ(r[1].line, 6u);
  // A comment behind a rule stays in the kept text, whereas the comment lines above leave no rule
  // at all.
  EXPECT_EQ(r[1].text, "keep to b # why");
  EXPECT_EQ(r[2].line, 7u);
  EXPECT_TRUE(r[2].expired);
  EXPECT_EQ(loaded.table.expired, 1u);
}

// The date after "until" is the last day on which the rule holds. On 20260228 both rules are in
// force; on 20260301 the one until 2026-03-01 still is, and the one until 2026-02-28 has expired.
TEST(MatchFile, ExpiryFollowsTheDayPassedIn) {
  const std::string text = "kill from a until 2026-03-01\nkill from b until 2026-02-28\n";
  Loaded before = parse(text, 20260228);
  Loaded after = parse(text, 20260301);
  ASSERT_EQ(before.failure, "");
  ASSERT_EQ(after.failure, "");
  EXPECT_FALSE(before.table.rules[0].expired);
  EXPECT_FALSE(before.table.rules[1].expired);
  EXPECT_FALSE(after.table.rules[0].expired);
  EXPECT_TRUE(after.table.rules[1].expired);
  // An expired rule stays in the table at its place, flagged and counted, instead of being
  // dropped.
  EXPECT_EQ(after.table.expired, 1u);
  EXPECT_EQ(after.table.rules[1].until, 20260228u);
}

TEST(MatchFile, LongestLine) {
  // The name is padded so that the whole line, keyword and blanks included, is exactly
  // kMaxMatchLine bytes long.
  const std::string rule = "kill from ";
  const std::string fits = rule + std::string(kMaxMatchLine - rule.size(), 'a');
  const std::string comment = "#" + std::string(kMaxMatchLine - 1, '#');
  for (std::string end : {"\n", "\r\n", ""}) {
    // The empty end is meant for the last line alone; between the lines a line feed is still
    // needed, or the three would run together into one.
    const std::string between = end.empty() ? "\n" : end;
    // The line end is not part of the length: the longest comment and the longest rule pass with
    // CR LF just as they do with LF.
    Loaded loaded = parse("# first" + between + comment + between + fits + end);
    ASSERT_EQ(loaded.failure, "") << end.size();
    ASSERT_EQ(loaded.table.rules.size(), 1u);
    EXPECT_EQ(loaded.table.rules[0].text, fits);
    EXPECT_EQ(loaded.table.rules[0].line, 3u);
    // One byte more than fits. The limit applies to comments as well, as the check after this one
    // shows.
    EXPECT_EQ(parse("# first\n" + fits + "a" + end).failure,
              in_line(2, "line longer than 4096 bytes"));
    EXPECT_EQ(parse("# first\n" + comment + "#" + end).failure,
              in_line(2, "line longer than 4096 bytes"));
  }
  // A CR that does not end the line is one of its bytes.
  EXPECT_EQ(parse(fits + "\r\r\n").failure, in_line(1, "line longer than 4096 bytes"));
  // As the text has an LF, the CR in its middle splits nothing: the line runs on to the LF and is
  // the full length, the CR and 11 more bytes long.
  EXPECT_EQ(parse(fits + "\rkill from b\n").failure, in_line(1, "line longer than 4096 bytes"));
}

TEST(MatchFile, MostRules) {
  std::string text;
  for (uint32_t i = 0; i < kMaxMatchRules; ++i) text += "kill from a\n";
  // Comments and blank lines do not count towards the limit, so a full table may still be followed
  // by them.
  Loaded full = parse(text + "# the last\n\n");
  ASSERT_EQ(full.failure, "");
  ASSERT_EQ(full.table.rules.size(), kMaxMatchRules);
  // Each rule takes one line here, so the last rule's line number equals the number of rules.
  EXPECT_EQ(full.table.rules.back().line, kMaxMatchRules);
  EXPECT_EQ(parse(text + "# one more\n\nkill from b\n").failure,
            in_line(65538, "more than 65535 match rules"));
}

// Runs the compiled patterns instead of comparing their text. A wildcard ignores case and must
// cover the whole value, so "a b*" takes "A B c" but not "xa b", and "?\xe4" needs a byte before
// the \xe4. In a regular expression "^" and "$" also hold at a CR, as in "1 X/Y\r2", and case
// matters unless the i flag is given, so /^\x41$/ refuses "a".
TEST(MatchFile, PatternsAreCompiledAsWritten) {
  Loaded loaded = parse(
      "kill subject ~\"a b*\" and body /x\\/y$/i\n"
      "kill from ~?\xe4 and body /^\\x41$/\n");
  ASSERT_EQ(loaded.failure, "");
  struct Case {
    std::size_t rule, condition;
    std::string text;
    bool matches;
  } cases[] = {
      {0, 0, "A B c", true}, {0, 0, "xa b", false}, {0, 1, "1 X/Y\r2", true}, {0, 1, "X/Yz", false},
      {1, 0, "Z\xe4", true}, {1, 0, "\xe4", false}, {1, 1, "B\rA\r", true},   {1, 1, "a", false},
  };
  for (const Case& c : cases) {
    const MatchCondition& condition = loaded.table.rules[c.rule].conditions[c.condition];
    // A condition holds an index into the table's shared list of patterns, not the pattern itself,
    // so the index is checked before it is used below.
    ASSERT_LT(condition.pattern, loaded.table.patterns.size());
    EXPECT_EQ(
        pattern_matches(loaded.table.patterns[condition.pattern], c.text.data(), c.text.size()),
        c.matches)
        << c.rule << " " << c.condition << " " << c.text;
  }
}

// The first text leaves something in each part of the table: a rule, a pattern and an expired
// count of 1. The second reading goes into the same table and must clear all three before it adds
// its own.
TEST(MatchFile, ReadAgainReplacesTheTable) {
  Loaded loaded = parse("kill from ~a* until 2020-01-01\n");
  ASSERT_EQ(loaded.failure, "");
  std::string text = "keep to b\n";
  ASSERT_EQ(failure_of([&] {
              parse_match_rules(text.data(), text.size(), "m.cfg", loaded.table, kToday);
            }),
            "");
  ASSERT_EQ(loaded.table.rules.size(), 1u);
  EXPECT_EQ(describe(loaded.table.rules[0]), "keep: to = \"b\"");
  EXPECT_EQ(loaded.table.expired, 0u);
  // The new rule compares with plain text and needs no pattern, so a pattern found here would be
  // one left over from the first reading.
  EXPECT_TRUE(loaded.table.patterns.empty());
}

TEST(MatchFile, FromDisk) {
  TempDir dir;
  // The full path is kept because messages from load_match_rules name the file by the path it was
  // given.
  const std::string path = (dir.path / "match.cfg").string();
  write_file(path, "# robots\nkill kludge TID ~\"Spam*\" reason \"robot\"\n");
  MatchTable table;
  ASSERT_EQ(failure_of([&] { load_match_rules(path.c_str(), table, kToday); }), "");
  ASSERT_EQ(table.rules.size(), 1u);
  EXPECT_EQ(describe(table.rules[0]), "kill: kludge TID ~ \"Spam*\" | reason \"robot\"");
  EXPECT_EQ(table.rules[0].line, 2u);

  // Overwrites the same file, so the second load meets a bad rule under a path that has just
  // loaded well.
  write_file(path, "kill to\n");
  EXPECT_EQ(failure_of([&] { load_match_rules(path.c_str(), table, kToday); }),
            "\nmissing test after \"to\" in line 1 of " + path + "\n");
  // Nothing is written under this name, so opening it fails; the message is then built from the
  // path and the system error, with no line number.
  const std::string missing = (dir.path / "none.cfg").string();
  EXPECT_EQ(failure_of([&] { load_match_rules(missing.c_str(), table, kToday); }),
            error_of(missing, ENOENT) + "\n");
}

// Works out the day without the code under test, in the same form as kToday. tm_year counts from
// 1900 and tm_mon from 0, so 15 January 2026 is held as 126, 0 and 15 and gives 2026 * 10000 + 1 *
// 100 + 15 = 20260115.
uint32_t c_library_day() {
  std::time_t now = std::time(nullptr);
  // std::localtime returns a pointer to storage that a later call may overwrite, so the fields are
  // used up before this function returns.
  const std::tm* t = std::localtime(&now);
  return static_cast<uint32_t>((t->tm_year + 1900) * 10000 + (t->tm_mon + 1) * 100 + t->tm_mday);
}

TEST(MatchFile, LocalDay) {
  // Read on both sides, for a run that passes midnight.
  uint32_t before = c_library_day();
  // Must stay between the two readings. If midnight falls before this call, before holds the old
  // day while day and after hold the new one, and the check passes through after.
  uint32_t day = local_day();
  uint32_t after = c_library_day();
  EXPECT_TRUE(day == before || day == after) << day;
}

}  // namespace
