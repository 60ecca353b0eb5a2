#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rules/rules.h"
#include "support/failure.h"
#include "support/message_record.h"
#include "support/plain_verdict.h"

namespace {

struct Judged {
  Verdict verdict;
  std::string tag;
};

struct Message {
  std::string from = "John Doe", to = "All", subject = "Hello";
  std::string body = "AREA:NET.CHAT\rtext\r";
};

Judged judge(const std::string& rules, const Message& m) {
  RuleTable table;
  std::string failure = failure_of([&] { parse_rules(rules.data(), rules.size(), "r", table); });
  EXPECT_EQ(failure, "") << rules;
  MessageRecord message;
  message.set({.to = m.to, .from = m.from, .subject = m.subject, .body = m.body});
  std::strcpy(message.area_tag, "stale");
  Verdict v = judge_message(message, table);
  return Judged{v, message.area_tag};
}

constexpr int kKeep = 0;

// The rule number that kills, or kKeep.
int outcome(const std::string& rules, const Message& m) {
  Judged j = judge(rules, m);
  return j.verdict.keep ? kKeep : j.verdict.rule_number;
}

Message in(const std::string& area) {
  Message m;
  m.body = "AREA:" + area + "\rtext\r";
  return m;
}
Message with(Message m, const std::string& field, const std::string& value) {
  (field == "from" ? m.from : field == "to" ? m.to : m.subject) = value;
  return m;
}

// The message the tables of kinds judge: every field one that a rule names.
Message spam_to_sysop() {
  Message m = in("NET.CHAT");
  m.from = "Spam Sender";
  m.to = "Sysop";
  m.subject = "Buy now";
  return m;
}

TEST(JudgeMessage, KindsOnEqualAndDifferentFields) {
  const Message m = spam_to_sysop();
  struct Case {
    std::string rules;
    int expected;
  } cases[] = {
      {"", kKeep},
      {"f */spam sender\n", 1},
      {"f */other\n", kKeep},
      {"t */SYSOP\n", 1},
      {"t */all\n", kKeep},
      {"s */buy NOW\n", 1},
      {"s */buy\n", kKeep},  // whole fields only
      {"F */spam sender\n", kKeep},
      {"F */other\n", 1},
      {"T */sysop\n", kKeep},
      {"T */all\n", 1},
      {"S */buy now\n", kKeep},
      {"S */other\n", 1},
      {"N */sysop\n", kKeep},
      {"A NET.CHAT/\n", kKeep},
      // An unless-rule that holds spares the message from itself only.
      {"F */spam sender\ns */buy now\n", 2},
      // Protection stops later rules, never earlier ones.
      {"N */sysop\ns */buy now\n", kKeep},
      {"s */buy now\nN */sysop\n", 1},
      {"N */somebody else\ns */buy now\n", 2},
      // The first killing rule decides and is reported.
      {"f */nobody\nt */sysop\ns */buy now\n", 2},
      // Exemption wins wherever it stands.
      {"f NET.CHAT/spam sender\nA NET.CHAT/\n", kKeep},
      {"A net.chat/\nf */spam sender\n", kKeep},
      // Rule numbers count every stored rule, other areas and exemptions too.
      {"A OTHER/\nf OTHER/spam sender\nf NET.CHAT/spam sender\n", 3},
      // A rule with an empty area text never applies.
      {"f /spam sender\n", kKeep},
      // Patterns are whole fields.
      {"f */spam\n", kKeep},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.rules, m), c.expected) << c.rules;
}

// Kept and protected (an N or A rule kept it) against kept for want of a
// rule that kills: only the latter are left for a later look.
TEST(JudgeMessage, SaysWhetherAnNOrARuleKeptTheMessage) {
  const Message m = spam_to_sysop();
  struct Case {
    std::string rules;
    int expected;
    bool is_protected;
  } cases[] = {
      // Killed.
      {"f */spam sender\n", 1, false},
      {"s */buy now\nN */sysop\n", 1, false},  // killed before the N rule is met
      {"F */other\nA OTHER/\n", 1, false},
      // Protected by an N rule.
      {"N */sysop\n", kKeep, true},
      {"N net.chat/SYSOP\ns */buy now\n", kKeep, true},
      {"F */spam sender\nN */sysop\nf */spam sender\n", kKeep, true},
      // Protected by an A rule, wherever it stands.
      {"A NET.CHAT/\n", kKeep, true},
      {"f */spam sender\nA net.chat/\n", kKeep, true},
      // Neither: no rule decided.
      {"", kKeep, false},
      {"f */other\n", kKeep, false},
      {"F */spam sender\n", kKeep, false},  // an unless-rule that holds only spares
      {"N */somebody else\n", kKeep, false},
      {"N OTHER/sysop\nA OTHER/\nA */\n", kKeep, false},
  };
  for (const Case& c : cases) {
    const Verdict v = judge(c.rules, m).verdict;
    EXPECT_EQ(v.keep ? kKeep : v.rule_number, c.expected) << c.rules;
    EXPECT_EQ(v.is_protected, c.is_protected) << c.rules;
  }
  // A message without an area tag meets no rule, so none protects it.
  Message netmail = m;
  netmail.body = "Hello\r";
  const Verdict v = judge("N */sysop\nA */\n", netmail).verdict;
  EXPECT_TRUE(v.keep);
  EXPECT_FALSE(v.is_protected);
}

TEST(JudgeMessage, AreaMatching) {
  struct Case {
    std::string rules;
    std::string area;
    int expected;
  } cases[] = {
      {"f NET.CHAT/john doe\n", "NET.CHAT", 1},
      {"f net.chat/john doe\n", "NET.CHAT", 1},  // the rule's area is upper-cased
      {"f NET.CHAT/john doe\n", "Net.Chat", 1},  // and the tag compares as if it were
      {"f */john doe\n", "Net.Chat", 1},
      {"A net.chat/\nf */john doe\n", "Net.Chat", kKeep},
      {"A */\nf */john doe\n", "NET.CHAT", 2},  // "*" exempts only the tag "*"
      {"A */\nf */john doe\n", "*", kKeep},
      {"f OTHER/john doe\n", "NET.CHAT", kKeep},
      {"f NET.CHA/john doe\n", "NET.CHAT", kKeep},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.rules, in(c.area)), c.expected) << c.rules << " in " << c.area;
}

// A tag in small or mixed letters meets the rules of its area as its
// capitals would: tossers file AREA:net.chat in NET.CHAT. Only a to z fold.
TEST(JudgeMessage, TagsInSmallLettersMeetTheirAreasRules) {
  const std::string rules =
      "A SAFE.AREA/\n"           // 1
      "f NET.CHAT/john doe\n"    // 2
      "F LOCAL.ANN/moderator\n"  // 3
      "N Net.Sysop/sysop\n"      // 4
      "t NET.SYSOP/sysop\n"      // 5
      "f \xe4REA/john doe\n"     // 6
      "f */john doe\n";          // 7
  struct Case {
    std::string area, to;
    int expected;
  } cases[] = {
      {"NET.CHAT", "All", 2},
      {"net.chat", "All", 2},
      {"Net.Chat", "All", 2},
      {"nEt.cHaT", "All", 2},
      {"NET.CHAT.X", "All", 7},  // another area: the "*" rule
      {"net.cha", "All", 7},
      {"local.ann", "All", 3},  // F rules too
      {"Local.Ann", "All", 3},
      {"safe.area", "All", kKeep},  // A rules already did
      {"Safe.Area", "All", kKeep},
      {"net.sysop", "sysop", kKeep},  // N protects from the later rules
      {"NET.SYSOP", "SYSOP", kKeep},
      {"net.sysop", "All", 7},
      {"\xe4rea", "All", 6},  // a byte from 0x80 on compares exactly
      {"\xc4rea", "All", 7},
      {"\xe4REA", "All", 6},
      {"other", "All", 7},
  };
  for (const Case& c : cases) {
    Message m = with(in(c.area), "to", c.to);
    Judged j = judge(rules, m);
    EXPECT_EQ(j.verdict.keep ? kKeep : j.verdict.rule_number, c.expected) << c.area;
    EXPECT_EQ(j.tag, c.area) << "the tag is kept as the message has it";
  }
}

// A field finds its rule whatever its length and wherever a byte stands in
// it, with exactly a to z taken as A to Z: a byte next to the letters, or
// one from 0x80 on, that differs in its 0x20 bit is another byte.
TEST(JudgeMessage, EveryByteComparesAsTheRulesSay) {
  for (std::size_t length : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 23u, 36u}) {
    for (unsigned byte = 1; byte < 256; ++byte) {
      const std::size_t at = byte % length;
      std::string pattern(length, 'k');
      pattern[at] = static_cast<char>(byte);
      if (byte == '\n' || byte == '\r' || byte == 0x1a) continue;  // they end a rule line
      const std::string rules = "f */" + pattern + "\n";
      const char other = static_cast<char>(byte ^ 0x20);
      const bool letter = (byte | 0x20) >= 'a' && (byte | 0x20) <= 'z';
      std::string swapped = pattern;
      for (char& c : swapped) c = c == 'k' ? 'K' : c;
      swapped[at] = other;
      SCOPED_TRACE(testing::Message() << "length " << length << " byte " << byte);
      EXPECT_EQ(outcome(rules, with(in("A"), "from", pattern)), 1);
      if (other != '\0') {
        EXPECT_EQ(outcome(rules, with(in("A"), "from", swapped)), letter ? 1 : kKeep);
      }
    }
  }
}

// The number of the killing rule counts on past 100, to the last one.
TEST(JudgeMessage, RuleNumbersBeyondAHundred) {
  struct Case {
    int count, killer;
    std::string rule;
  } cases[] = {
      {101, 101, "f net.chat/JOHN DOE"},
      {10000, 4321, "t */all"},
      {65535, 65535, "F NET.CHAT/nobody"},
      {65535, 65535, "s Net.Chat/hello"},
  };
  for (const Case& c : cases) {
    std::string rules;
    for (int i = 1; i <= c.count; ++i)
      rules += i == c.killer ? c.rule + "\n" : "f AREA." + std::to_string(i % 3000) + "/John Doe\n";
    EXPECT_EQ(outcome(rules, in("NET.CHAT")), c.killer) << c.rule;
  }
}

TEST(JudgeMessage, EmptyPatternsAndEightBitBytes) {
  EXPECT_EQ(outcome("s */\n", with(in("A"), "subject", "")), 1);
  EXPECT_EQ(outcome("s */\n", with(in("A"), "subject", "x")), kKeep);
  EXPECT_EQ(outcome("S */\n", with(in("A"), "subject", "x")), 1);
  EXPECT_EQ(outcome("S */\n", with(in("A"), "subject", "")), kKeep);
  // Only a to z fold; bytes from 0x80 on compare as they stand.
  EXPECT_EQ(outcome("f */j\xc4rg\n", with(in("A"), "from", "j\xc4RG")), 1);
  EXPECT_EQ(outcome("f */j\xc4rg\n", with(in("A"), "from", "j\xe4rg")), kKeep);
  EXPECT_EQ(outcome("f \xe4/x\n", with(in("\xe4"), "from", "x")), 1);
}

TEST(JudgeMessage, AreaTagScan) {
  std::string long_line = "AREA:" + std::string(300, 'L');
  struct Case {
    std::string body;
    std::string tag;
  } cases[] = {
      {"AREA:NET.CHAT\rtext", "NET.CHAT"},
      {"AREA:  NET.CHAT more words\r", "NET.CHAT"},
      {"AREA:NET.CHAT\x01MSGID", "NET.CHAT"},
      {"AREA:\nNET\r", "NET"},
      {"AREA:\t\v\fNET", "NET"},
      {"AREA:Mixed.Case\r", "Mixed.Case"},
      {"AREA:\xe4\xff\r", "\xe4\xff"},
      {"AREA:", ""},
      {"AREA:   \rNET", ""},
      {"area:NET.CHAT\r", ""},
      {" AREA:NET.CHAT\r", ""},
      {"\x01"
       "AREA:NET.CHAT\r",
       ""},
      {"netmail text\r", ""},
      {"", ""},
      {"AREA:" + std::string(79, 'T') + "\r", std::string(79, 'T')},
      {"AREA:" + std::string(80, 'T') + "\r", ""},  // too long: no tag, not a cut one
      {long_line, ""},
      {"AREA:" + std::string(240, ' ') + "NET", "NET"},
      {"AREA:" + std::string(250, ' ') + "NET", ""},  // beyond the 255 bytes looked at
      {"AREA:BIG\r" + std::string(40000, 'x'), "BIG"},
      {"AREA:" + std::string(40000, 'x'), ""},
  };
  for (const Case& c : cases) {
    Message m;
    m.body = c.body;
    EXPECT_EQ(judge("f */john doe\n", m).tag, c.tag) << c.body.substr(0, 40);
  }
}

TEST(JudgeMessage, NoTagMeansNoRuleIsTried) {
  Message netmail;
  netmail.body = "Hello\r";
  EXPECT_EQ(outcome("f */john doe\nF */nobody\nT */nobody\n", netmail), kKeep);
  Message small = netmail;
  small.body = "area:NET.CHAT\r";
  EXPECT_EQ(outcome("F */nobody\n", small), kKeep);
}

}  // namespace

namespace {

// The plain verdict's outcome: the rule number that kills, or kKeep.
int plain_outcome(const RuleTable& table, const std::string& tag, const Message& m) {
  const PlainVerdict v = plain_verdict(table, tag, m.from, m.to, m.subject);
  return v.keep ? kKeep : static_cast<int>(v.rule);
}

Verdict indexed(const RuleTable& table, const Message& m) {
  MessageRecord message;
  message.set({.to = m.to, .from = m.from, .subject = m.subject, .body = m.body});
  return judge_message(message, table);
}

int indexed_verdict(const RuleTable& table, const Message& m) {
  Verdict v = indexed(table, m);
  return v.keep ? kKeep : v.rule_number;
}

TEST(JudgeMessage, AgreesWithThePlainReadingOfTheRules) {
  std::mt19937 random(1996);
  const std::vector<std::string> areas = {"*",     "NET.CHAT", "net.chat", "Net.Chat",
                                          "LOCAL", "",         "\xe4X"};
  const std::vector<std::string> names = {"",
                                          "a",
                                          "A",
                                          "Sysop",
                                          "sysop",
                                          "SYSOP ",
                                          "John Doe",
                                          "john doe",
                                          "J\xe4rg",
                                          "j\xc4rg",
                                          "Bob",
                                          "Boa",
                                          std::string(37, 'z'),
                                          std::string(73, 'q')};
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string rules;
    int count = static_cast<int>(random() % 12);
    for (int r = 0; r < count; ++r)
      rules += std::string(1, "ftsFTSNA"[random() % 8]) + " " + pick(areas) + "/" +
               pick(names).substr(0, 60) + "\n";  // one rule a line, below 78 characters
    Message m;
    m.from = pick(names).substr(0, 37);
    m.to = pick(names).substr(0, 37);
    m.subject = pick(names);
    std::string tag = pick(areas);
    m.body = "AREA:" + tag + "\rtext";
    RuleTable table;
    parse_rules(rules.data(), rules.size(), "r", table);
    EXPECT_EQ(outcome(rules, m), plain_outcome(table, tag, m)) << rules << "tag " << tag;
    EXPECT_EQ(indexed(table, m).is_protected,
              plain_verdict(table, tag, m.from, m.to, m.subject).is_protected)
        << rules << "tag " << tag;
  }
}

// The same over tables of thousands of rules, as a sysop's twit list grows:
// many areas, the same name in several of them and in "*", repeated rules,
// and letters in either case on both sides.
TEST(JudgeMessage, AgreesWithThePlainReadingOfLargeTables) {
  std::mt19937 random(2026);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto mixed_case = [&](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z' && random() % 3 == 0) c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::vector<std::string> areas = {"*", "*", "*", "NET.CHAT", "", "\xe4X"};
  for (int i = 0; i < 300; ++i) areas.push_back("AREA." + std::to_string(i));
  std::vector<std::string> names = {
      "", "Sysop", "John Doe", "J\xe4rg", std::string(37, 'z'), std::string(73, 'q')};
  for (int i = 0; i < 400; ++i) names.push_back("NAME " + std::to_string(i));
  // Half the picks from the first few, so that fields meet patterns and tags
  // meet areas often.
  auto pick = [&](const std::vector<std::string>& from) {
    return mixed_case(from[below(random() % 2 ? 10 : from.size())]);
  };
  // Unless-rules kill nearly everything they meet; a few keep the walk long.
  const std::string kinds = "fffffffttttsssssNNAAFTS";
  for (int round = 0; round < 8; ++round) {
    std::string rules;
    const int count = 2000 + static_cast<int>(below(2000));
    for (int r = 0; r < count; ++r) {
      const char kind = kinds[below(kinds.size())];
      std::string area = pick(areas);
      // Unless-rules in "*" would decide about almost every message.
      if (std::string("FTS").find(kind) != std::string::npos && area == "*") area = "AREA.7";
      rules += std::string(1, kind) + " " + area + "/" + pick(names).substr(0, 60) + "\n";
    }
    RuleTable table;
    ASSERT_EQ(failure_of([&] { parse_rules(rules.data(), rules.size(), "r", table); }), "");
    ASSERT_EQ(table.count, count);
    int killed = 0;
    for (int k = 0; k < 2000; ++k) {
      Message m;
      m.from = pick(names).substr(0, 37);
      m.to = pick(names).substr(0, 37);
      m.subject = pick(names);
      std::string tag = pick(areas);
      m.body = "AREA:" + tag + "\rtext";
      const int want = plain_outcome(table, tag, m);
      killed += want != kKeep;
      ASSERT_EQ(indexed_verdict(table, m), want)
          << "round " << round << " tag " << tag << " from " << m.from << " to " << m.to << " subj "
          << m.subject;
      ASSERT_EQ(indexed(table, m).is_protected,
                plain_verdict(table, tag, m.from, m.to, m.subject).is_protected)
          << "round " << round << " tag " << tag << " to " << m.to;
    }
    // Both verdicts are met often, or the agreement says little.
    EXPECT_GT(killed, 200);
    EXPECT_LT(killed, 1800);
  }
}

}  // namespace
