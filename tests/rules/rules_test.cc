#include "rules/rules.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace {

struct Loaded {
  RuleTable table;
  std::string failure;
};

Loaded parse(const std::string& text) {
  Loaded loaded;
  loaded.failure =
      failure_of([&] { parse_rules(text.data(), text.size(), "r.cfg", loaded.table); });
  return loaded;
}

std::string first_letter(int line) {
  return "\nFirst letter must be in [ftsFTSNA] in line " + std::to_string(line) + " of r.cfg\n";
}
std::string empty_line(int line) {
  return "\nLine " + std::to_string(line) + " of r.cfg is empty: a blank line needs its ';'\n";
}
std::string no_slash(int line) {
  return "\nNo '/' in line " + std::to_string(line) + " of r.cfg\n";
}

TEST(LoadRules, RuleLines) {
  struct Case {
    std::string line;
    RuleKind kind;
    std::string area, pattern;
  } cases[] = {
      {"fxAREA/A/B", RuleKind::KillFrom, "AREA", "A/B"},
      {"f ECHO/", RuleKind::KillFrom, "ECHO", ""},
      {"f /ALL", RuleKind::KillFrom, "", "ALL"},
      {"f /", RuleKind::KillFrom, "", ""},
      {"f //", RuleKind::KillFrom, "", "/"},
      {"t  ECHO /Sysop ", RuleKind::KillTo, " ECHO ", "SYSOP "},
      {"s echo/hello", RuleKind::KillSubject, "ECHO", "HELLO"},
      {"F */x", RuleKind::KillUnlessFrom, "*", "X"},
      {"T */x", RuleKind::KillUnlessTo, "*", "X"},
      {"S */x", RuleKind::KillUnlessSubject, "*", "X"},
      {"N */sysop", RuleKind::ProtectTo, "*", "SYSOP"},
      {"A ECHO/", RuleKind::ExemptArea, "ECHO", ""},
      {"f\t\xe4r\xe9/\xfc\xdfz", RuleKind::KillFrom, "\xe4R\xe9", "\xfc\xdfZ"},
      {"f/a/b", RuleKind::KillFrom, "A", "B"},
  };
  for (const Case& c : cases) {
    Loaded loaded = parse(c.line + "\n");
    ASSERT_EQ(loaded.failure, "") << c.line;
    ASSERT_EQ(loaded.table.count, 1) << c.line;
    const KillRule& rule = loaded.table.rules[0];
    EXPECT_EQ(rule.kind, c.kind) << c.line;
    EXPECT_EQ(rule.area, c.area) << c.line;
    EXPECT_EQ(rule.pattern, c.pattern) << c.line;
  }
}

TEST(LoadRules, RejectedFiles) {
  std::string l77 = "f " + std::string(70, 'A') + "/" + std::string(4, 'B');
  std::string l78 = l77 + "C";
  struct Case {
    std::string text, failure;
  } cases[] = {
      {"\n", empty_line(1)},
      {"f */a\n\n", empty_line(2)},
      {"f */a\r\n\r\r\n", empty_line(2)},
      {"f */a\n\x1a\n", ""},  // nothing behind the Ctrl-Z is a line
      {" f */a\n", first_letter(1)},
      {"\tf */a\n", first_letter(1)},
      {"n */a\n", first_letter(1)},
      {"a */a\n", first_letter(1)},
      {"x no slash\n", first_letter(1)},
      {"f\n", no_slash(1)},
      {"f/\n", no_slash(1)},
      {"f", no_slash(1)},
      {"f ECHO\n", no_slash(1)},
      {"A ECHO\n", no_slash(1)},
      {";one\n;two\n;three\nbad\n", first_letter(4)},
      {l78 + "\n", empty_line(2)},  // the line feed comes as an empty piece
      {"f */" + std::string(96, 'a') + "\n", first_letter(2)},
      {"; " + std::string(76, 'c') + "x comment remainder\n", first_letter(2)},
      {"f */a\n\x1a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).failure, c.failure) << c.text;
}

TEST(LoadRules, PiecesLineNumbersAndDosText) {
  std::string l77 = "f " + std::string(70, 'A') + "/" + std::string(4, 'B');
  ASSERT_EQ(l77.size(), 77u);
  Loaded whole = parse(l77 + "\n");
  ASSERT_EQ(whole.failure, "");
  EXPECT_EQ(whole.table.rules[0].pattern, std::string(4, 'B'));

  // The same 78 characters as the last line, with no line feed, are one line.
  Loaded last = parse(l77 + "C");
  ASSERT_EQ(last.failure, "");
  EXPECT_EQ(last.table.count, 1);
  EXPECT_EQ(last.table.rules[0].pattern, std::string(4, 'B') + "C");

  // 100 characters: 78, then the remaining 22 as a rule line of its own.
  std::string l100 =
      "f " + std::string(70, 'A') + "/" + std::string(4, 'B') + "C" + "s */" + std::string(18, 'x');
  ASSERT_EQ(l100.size(), 100u);
  Loaded split = parse(";c\n" + l100 + "\n");
  ASSERT_EQ(split.failure, "");
  ASSERT_EQ(split.table.count, 2);
  EXPECT_EQ(split.table.rules[1].kind, RuleKind::KillSubject);
  EXPECT_EQ(split.table.rules[1].pattern, std::string(18, 'X'));
  EXPECT_EQ(split.table.line[1], 3u);

  // CRs vanish wherever they stand and do not count towards a piece.
  std::string crlf = "f\r */a\r\r\ns */\r" + std::string(73, 'q') + "\r\n";
  Loaded dos = parse(crlf);
  ASSERT_EQ(dos.failure, "");
  ASSERT_EQ(dos.table.count, 2);
  EXPECT_EQ(dos.table.rules[0].area, "*");
  EXPECT_EQ(dos.table.rules[1].pattern, std::string(73, 'Q'));

  // A Ctrl-Z ends the file, even before a bad line.
  Loaded z = parse(
      "f */a\n\x1a"
      "bad line\n");
  ASSERT_EQ(z.failure, "");
  EXPECT_EQ(z.table.count, 1);

  // Comment lines count in line numbers, not in rule numbers.
  Loaded comments = parse(";1\n;2\n;3\nf */a\n");
  ASSERT_EQ(comments.table.count, 1);
  EXPECT_EQ(comments.table.line[0], 4u);

  EXPECT_EQ(parse("").table.count, 0);
  EXPECT_EQ(parse(";only\n;comments").table.count, 0);
}

// The text kept for each rule is its piece as read: what a sysop finds in
// his file, less the CRs and the line feed, and nothing else trimmed.
TEST(LoadRules, RuleTextAsWritten) {
  std::string l100 =
      "f " + std::string(70, 'A') + "/" + std::string(4, 'B') + "C" + "s */" + std::string(18, 'x');
  Loaded loaded = parse(";c\r\nt  ECHO /Sysop \r\nf\r */a\n" + l100 + "\n" +
                        std::string("fxAREA/B\0junk\n", 14));
  ASSERT_EQ(loaded.failure, "");
  ASSERT_EQ(loaded.table.count, 5);
  EXPECT_EQ(loaded.table.text[0], "t  ECHO /Sysop ");
  EXPECT_EQ(loaded.table.text[1], "f */a");
  EXPECT_EQ(loaded.table.text[2], l100.substr(0, 78));
  EXPECT_EQ(loaded.table.text[3], l100.substr(78));
  EXPECT_EQ(loaded.table.text[4], "fxAREA/B");
  EXPECT_EQ(loaded.table.line[4], 6u);
}

// Up to 100 rules as ever, and on to the last number that the 16-bit rule
// count holds; one more is refused with the limit in the message.
TEST(LoadRules, UpTo65535RulesAndNoMore) {
  // Rule i has kind code i % 8 ("ftsFTSNA" is in code order).
  auto rule_line = [](int i) {
    return std::string(1, "ftsFTSNA"[i % 8]) + " area." + std::to_string(i % 5000) + "/name" +
           std::to_string(i);
  };
  auto rules = [&](int count) {
    std::string text = ";header\n";
    for (int i = 1; i <= count; ++i) text += rule_line(i) + "\n";
    return text;
  };
  for (int count : {100, 101, 65535}) {
    SCOPED_TRACE(count);
    Loaded loaded = parse(rules(count));
    ASSERT_EQ(loaded.failure, "");
    ASSERT_EQ(loaded.table.count, count);
    for (int i : {1, 100, count}) {
      const std::size_t at = static_cast<std::size_t>(i) - 1;
      EXPECT_EQ(loaded.table.rules[at].kind, static_cast<RuleKind>(i % 8));
      EXPECT_EQ(loaded.table.rules[at].area, "AREA." + std::to_string(i % 5000));
      EXPECT_EQ(loaded.table.rules[at].pattern, "NAME" + std::to_string(i));
      EXPECT_EQ(loaded.table.line[at], static_cast<unsigned>(i) + 1);
      EXPECT_EQ(loaded.table.text[at], rule_line(i));
    }
  }
  EXPECT_EQ(parse(rules(65536)).failure, "\nMore than 65535 rules in line 65537 of r.cfg\n");
  // Comment lines count in the line number, not towards the limit.
  EXPECT_EQ(parse(rules(65535) + ";c\n;c\nf */one too many\n").failure,
            "\nMore than 65535 rules in line 65539 of r.cfg\n");
}

TEST(LoadRules, NulByteEndsTheLineText) {
  Loaded loaded = parse(std::string("fxAREA/B\0junk\nf\0*/x\n", 20));
  EXPECT_EQ(loaded.failure, no_slash(2));
  EXPECT_EQ(loaded.table.count, 1);
  EXPECT_EQ(loaded.table.rules[0].pattern, "B");
}

TEST(LoadRules, FileErrorsNameThePath) {
  RuleTable table;
  EXPECT_EQ(failure_of([&] { load_rules("/nonexistent/r.cfg", table); }),
            "/nonexistent/r.cfg: No such file or directory\n");
  // A directory opens but cannot be read: that is no empty rule file.
  EXPECT_EQ(failure_of([&] { load_rules("/", table); }), "/: Is a directory\n");
}

}  // namespace
