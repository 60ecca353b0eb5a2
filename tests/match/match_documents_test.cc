// Every match rule that the manual pages, the READMEs and the example match
// file show is one that the reader takes. The documents are read here as
// they stand, so that an example is tested the day it is written: a sysop
// copies them into a match file, and a match file that is refused leaves
// every packet unfiltered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "match/match.h"
#include "support/failure.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = fs::path(CHAFFER_SOURCE_DIR);

struct Shown {
  unsigned line = 0;
  std::string rule;     ///< as the reader gets it, the document's own escapes undone
  std::string problem;  ///< where the line could not be made into the rule's bytes
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << shown.line << ": " << shown.rule << (shown.problem.empty() ? "" : " ")
             << shown.problem;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view without_indent(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return text;
}

// A rule's shape: an action, or "state", then a blank; not the manual's
// grammar, where "state :=" is what the word stands for.
bool starts_a_rule(std::string_view text) {
  for (std::string_view word : {"kill", "keep", "audit", "state"})
    if (text.size() > word.size() && text.substr(0, word.size()) == word &&
        blank(text[word.size()]))
      return without_indent(text.substr(word.size())).substr(0, 2) != ":=";
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A match file: its rules, and the rules put out of use with a "#" in
// front, which its notes tell the sysop to take in.
std::vector<Shown> rules_of_match_file(const std::string& text) {
  std::vector<Shown> found;
  std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = without_indent(lines[i]);
    if (!line.empty() && line.front() == '#') line.remove_prefix(1);
    if (starts_a_rule(line)) found.push_back({static_cast<unsigned>(i + 1), std::string(line), {}});
  }
  return found;
}

// Markdown: the lines of code blocks, fenced or indented by four.
std::vector<Shown> rules_of_markdown(const std::string& text) {
  std::vector<Shown> found;
  std::vector<std::string> lines = lines_of(text);
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string_view code = without_indent(line);
    if (code.substr(0, 3) == "```" || code.substr(0, 3) == "~~~") {
      fenced = !fenced;
      continue;
    }
    bool indented = line.substr(0, 4) == "    " || (!line.empty() && line[0] == '\t');
    if ((fenced || indented) && starts_a_rule(code))
      found.push_back({static_cast<unsigned>(i + 1), std::string(code), {}});
  }
  return found;
}

// Plain text shows what is typed indented, prose starting in the first
// column.
std::vector<Shown> rules_of_plain_text(const std::string& text) {
  std::vector<Shown> found;
  std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view code = without_indent(lines[i]);
    if (code.size() < lines[i].size() && starts_a_rule(code))
      found.push_back({static_cast<unsigned>(i + 1), std::string(code), {}});
  }
  return found;
}

// The escapes that a manual page writes in a literal display; false at any
// other, which this test would otherwise read wrong.
bool undo_roff(std::string_view text, std::string& out) {
  static const struct {
    const char *escape, *bytes;
  } kEscapes[] = {{"\\e", "\\"},  {"\\\\", "\\"}, {"\\(rs", "\\"}, {"\\(dq", "\""},
                  {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\(ti", "~"},  {"\\(ha", "^"},
                  {"\\-", "-"},   {"\\&", ""},    {"\\ ", " "}};
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& e : kEscapes)
      if (text.substr(i, std::strlen(e.escape)) == e.escape) {
        out += e.bytes;
        i += std::strlen(e.escape);
        known = true;
        break;
      }
    if (!known) return false;
  }
  return true;
}

// A manual page: the lines of its literal displays (.Bd -literal ... .Ed).
// Rules quoted within the text (.Ql) are left out: the manual quotes lines
// there that are wrong on purpose, to say why.
std::vector<Shown> rules_of_manual(const std::string& text) {
  std::vector<Shown> found;
  std::vector<std::string> lines = lines_of(text);
  bool literal = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".Bd", 0) == 0) {
      literal = line.find("-literal") != std::string::npos;
      continue;
    }
    if (line.rfind(".Ed", 0) == 0) {
      literal = false;
      continue;
    }
    if (!literal || line.empty() || line[0] == '.' || line[0] == '\'') continue;
    std::string undone;
    bool ok = undo_roff(line, undone);
    std::string_view code = without_indent(ok ? undone : line);
    if (starts_a_rule(code) || starts_a_rule(without_indent(line)))
      found.push_back({static_cast<unsigned>(i + 1), std::string(code),
                       ok ? "" : "(an escape that this test does not know)"});
  }
  return found;
}

std::vector<Shown> rules_of(const fs::path& path) {
  const std::string text = read_file(path);
  if (path.parent_path().filename() == "man") return rules_of_manual(text);
  if (path.extension() == ".md") return rules_of_markdown(text);
  if (path.extension() == ".match") return rules_of_match_file(text);
  return rules_of_plain_text(text);
}

// Every document a sysop reads rules in.
std::vector<fs::path> documents() {
  std::vector<fs::path> paths = {kSource / "README.md", kSource / "README-windows.txt",
                                 kSource / "examples" / "chaffer.match"};
  for (const fs::directory_entry& entry : fs::directory_iterator(kSource / "man"))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The reader's message for the rule read alone, as a match file would hold
// it: at the document's line number, so that the message names the
// document's line, after a state line for the counting rules.
std::string refusal(const fs::path& document, const Shown& shown) {
  const std::string label = document.string();
  std::string text;
  bool state = shown.rule.rfind("state", 0) == 0;
  unsigned next = 1;
  if (!state && shown.line > 1) {
    text = "state s.db\n";
    next = 2;
  }
  for (; next < shown.line; ++next) text += "\n";
  text += shown.rule + "\n";
  MatchTable table;
  std::string failure =
      failure_of([&] { parse_match_rules(text.data(), text.size(), label.c_str(), table, 0); });
  // The documents name a state file where a node keeps it; whether its
  // directory is on this machine is no matter of the line.
  if (state && failure.rfind("\nno directory ", 0) == 0) return "";
  return failure;
}

TEST(MatchDocuments, EveryRuleShownIsOneTheReaderTakes) {
  for (const fs::path& document : documents()) {
    for (const Shown& shown : rules_of(document)) {
      if (!shown.problem.empty()) {
        ADD_FAILURE() << document.string() << ":" << shown.line << ": " << shown.problem;
        continue;
      }
      std::string failure = refusal(document, shown);
      EXPECT_EQ(failure, "") << document.string() << ":" << shown.line << ": the reader refuses\n  "
                             << shown.rule;
    }
  }
  // A change to how the documents show rules must not leave this test
  // looking at nothing.
  for (const char* shows : {"README.md", "examples/chaffer.match", "man/chaffer-match.5"})
    EXPECT_FALSE(rules_of(kSource / shows).empty()) << shows << ": no rule found in it";
}

// The example file is a match file as it stands, the lines that a sysop
// takes in one by one aside.
TEST(MatchDocuments, TheExampleMatchFileIsReadWhole) {
  const std::string path = (kSource / "examples" / "chaffer.match").string();
  MatchTable table;
  EXPECT_EQ(failure_of([&] { load_match_rules(path.c_str(), table, 0); }), "");
  EXPECT_FALSE(table.rules.empty());
}

// The shapes the documents show rules in, and what is no rule there.
TEST(MatchDocuments, RulesAreFoundByTheirShape) {
  TempDir dir;
  fs::create_directory(dir.path / "man");
  struct Case {
    fs::path name;
    std::string text;
    std::vector<Shown> rules;
  } cases[] = {
      {dir.path / "man" / "x.5",
       ".Sh EXAMPLES\nkill from prose\n.Ql kill from quoted\n"
       ".Bd -literal -offset indent\n# a comment\nkill body /a\\e/b/ reason \\(dqr\\(dq\n"
       "  \\&keep to x\n.Cm kill\nstate := \"state\" WORD\n$ kill -9 1\n.Ed\nkill from after\n"
       ".Bd -filled\nkill from filled\n.Ed\n.Bd -literal\naudit from \\fBx\\fR\n.Ed\n",
       {{6, "kill body /a\\/b/ reason \"r\"", ""},
        {7, "keep to x", ""},
        {17, "audit from \\fBx\\fR", "(an escape that this test does not know)"}}},
      {dir.path / "x.md",
       "kill from prose\n    kill from indented\n\tkeep to tab\n  kill from list\n"
       "```\nstate s.db\naudit size > 1\n```\n`kill from inline`\n    killjoy x\n"
       "    ; kill from x\r\n    kill from crlf\r\n",
       {{2, "kill from indented", ""},
        {3, "keep to tab", ""},
        {6, "state s.db", ""},
        {7, "audit size > 1", ""},
        {12, "kill from crlf", ""}}},
      {dir.path / "x.match",
       "# kill|keep|audit FIELD TEST\n#   kill from comment\nkill from x\n  keep to y # z\n"
       "#state s.db\n#kill posts > 1 within 1d\n",
       {{3, "kill from x", ""},
        {4, "keep to y # z", ""},
        {5, "state s.db", ""},
        {6, "kill posts > 1 within 1d", ""}}},
      {dir.path / "x.txt",
       "kill from prose\n  kill from indented\n",
       {{2, "kill from indented", ""}}},
  };
  for (const Case& c : cases) {
    write_file(c.name, c.text);
    EXPECT_EQ(rules_of(c.name), c.rules) << c.name;
  }
}

}  // namespace
