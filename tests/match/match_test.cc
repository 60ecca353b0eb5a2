// judge_match against the plain matcher: random packets under random match
// rules, read whole from memory and again from a file through a reader of a
// few bytes and a small search window, so that every body comes in pieces
// and its patterns are searched across the window's moves.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "match/match.h"
#include "os/os.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "support/message_record.h"
#include "support/packet_builder.h"
#include "support/plain_match.h"
#include "support/plain_verdict.h"
#include "support/run_binary.h"

namespace {

using Rng = std::mt19937;

// The draw runs over 0 to size() - 1, so from must not be empty: with no entries the upper bound
// would wrap round to the largest std::size_t. The result refers into from, so a caller that
// passes a temporary vector has to copy the entry within the same statement.
template <typename T>
const T& pick(Rng& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}
// The draw is 0 to 99, so a percent of 15 holds for the values 0 to 14; 0 never holds and 100
// always does.
bool chance(Rng& rng, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

// Here and in the lists below some values differ only in case, so that a matcher that folds case
// where the plain one does not, or the other way round, gives itself away.
const std::vector<std::string> kAreas = {"NET.CHAT", "net.chat", "SPAM.ECHO", "R50.SYSOP"};
const std::vector<std::string> kNames = {"John Doe", "All", "Spam Bot", "sysop", "Vasya Pupkin"};
const std::vector<std::string> kSubjects = {"Hello", "MAKE MONEY FAST", "make money fast", "Re: x"};
// Near misses of each other: the same net and node with and without a point, in zone 2 and in zone
// 3, and one address with a domain.
const std::vector<std::string> kAddresses = {"2:5020/1234",      "2:5020/1234.5", "2:5030/1",
                                             "1:123/45@fidonet", "2:5020/99",     "3:5020/1234"};
// The empty word leaves runs of blanks. The two with a bracket put a second address, or an opening
// bracket never closed, into an Origin line ahead of its real address.
const std::vector<std::string> kWords = {"casino", "CASINO",     "http://win.casino.example",
                                         "money",  "hello",      "x",
                                         "",       "(2:5020/7)", "(broken"};

// Returns one line without its CR, which random_message adds. Of the ten values drawn, 0 to 6 each
// pick a special line and the other three fall to plain words, so about 3 lines in 10 are ordinary
// text.
std::string body_line(Rng& rng) {
  switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
    case 0:
      return "\x01MSGID: " + pick(rng, kAddresses) + " 1234abcd";
    case 1:
      return std::string("\x01TID: ") + (chance(rng, 50) ? "SpamBot 1.0" : "GoldED+");
    case 2:
      return "\x01PID:  Robot";
    case 3:
      // A bare 99 takes the net of the address before it, so it stands for 5020/99, which the
      // masks of random_mask can ask for.
      return "\x01PATH: 5020/1234 99 " + std::string(chance(rng, 50) ? "5030/1" : "463/68");
    case 4:
      return "SEEN-BY: 5020/1 2 3 " + std::string(chance(rng, 50) ? "5030/1" : "bad 461/7");
    case 5:
      return " * Origin: Some Node " + pick(rng, kWords) + " (" + pick(rng, kAddresses) + ")";
    case 6:
      // A run of up to 300 letters can be longer than the search window of 200. When the word
      // after it is "x", the body patterns "a{3}x" and "(?<=a)x" have something to find at its
      // end.
      return std::string(std::uniform_int_distribution<std::size_t>(0, 300)(rng), 'a') +
             pick(rng, kWords);
    default: {
      std::string line;
      for (int w = std::uniform_int_distribution<int>(0, 6)(rng); w > 0; --w)
        line += pick(rng, kWords) + " ";
      return line;
    }
  }
}

TestMessage random_message(Rng& rng) {
  TestMessage m;
  m.from = pick(rng, kNames);
  m.to = pick(rng, kNames);
  m.subject = pick(rng, kSubjects);
  m.body = "AREA:" + pick(rng, kAreas) + "\r";
  for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) {
    m.body += body_line(rng);
    // About one line in ten ends in CR LF, so the next line then starts with a stray LF.
    m.body += chance(rng, 10) ? "\r\n" : "\r";
    // Now and then a body past the first chunk, with more lines behind.
    if (chance(rng, 3)) m.body += std::string(31000, 'z') + "\r";
  }
  if (chance(rng, 30)) m.body += body_line(rng);  // a last line without CR
  return m;
}

// With net_only the zone and point stay as AddressMask sets them, since the PATH and SEEN-BY
// entries made here are net/node without either. A domain may be set in both cases.
AddressMask random_mask(Rng& rng, bool net_only) {
  AddressMask m;
  constexpr uint32_t any = AddressMask::kAny;
  const std::vector<uint32_t> zones = {2, 1, any}, nets = {5020, 5030, 463, any},
                              nodes = {1234, 1, 99, 68, any}, points = {0, 5, any};
  if (!net_only) m.zone = pick(rng, zones);
  m.net = pick(rng, nets);
  m.node = pick(rng, nodes);
  if (!net_only) m.point = pick(rng, points);
  if (chance(rng, 10)) m.domain = chance(rng, 50) ? "FidoNet" : "othernet";
  return m;
}

// A wildcard or regex condition also appends its compiled pattern to table.patterns and keeps only
// the index, so the condition is of use with this table alone.
MatchCondition random_condition(Rng& rng, MatchTable& table) {
  MatchCondition c;
  c.negated = chance(rng, 15);
  // The count fields copies and posts are not drawn: plain_match is handed one message at a time,
  // and each field listed here can be judged from that message.
  const std::vector<MatchField> fields = {MatchField::area,    MatchField::from, MatchField::to,
                                          MatchField::subject, MatchField::body, MatchField::origin,
                                          MatchField::msgid,   MatchField::path, MatchField::seenby,
                                          MatchField::kludge,  MatchField::size, MatchField::lines};
  c.field = pick(rng, fields);
  auto pattern = [&](Pattern p) {
    // The index is taken before the push, when size() is still the slot the new pattern will get:
    // 0 for the first one, 1 for the next.
    c.pattern = static_cast<uint32_t>(table.patterns.size());
    table.patterns.push_back(std::move(p));
  };
  auto text_test = [&](const std::vector<std::string>& values,
                       const std::vector<std::string>& globs,
                       const std::vector<std::string>& regexes) {
    int kind = std::uniform_int_distribution<int>(0, 2)(rng);
    if (kind == 0) {
      c.test = MatchTest::equal;
      c.text = pick(rng, values);
    } else if (kind == 1) {
      c.test = MatchTest::wildcard;
      c.text = pick(rng, globs);
      pattern(compile_wildcard(c.text));
    } else {
      c.test = MatchTest::regex;
      c.text = pick(rng, regexes);
      c.caseless = chance(rng, 50);
      Pattern p;
      PatternError e;
      // A regex that does not compile is a mistake in the lists below, so it fails the test with
      // its text and the compiler's message instead of passing as a rule that never matches.
      EXPECT_TRUE(compile_regex(c.text, c.caseless, p, e)) << c.text << ": " << e.message;
      pattern(std::move(p));
    }
  };
  switch (c.field) {
    case MatchField::area:
      text_test(kAreas, {"NET.*", "*.ECHO", "R50.????O*"}, {"^NET", "CHAT$", "SPAM"});
      break;
    case MatchField::from:
    case MatchField::to:
      text_test(kNames, {"*bot", "j*e", "?ll"}, {"Bot", "^s", "o.*o"});
      break;
    case MatchField::subject:
      text_test(kSubjects, {"*money*", "Re:*"}, {"MONEY", "^Re"});
      break;
    case MatchField::kludge:
      // TID and tid differ only in case, and no line of body_line carries XYZ, which tests a
      // kludge that is absent.
      c.name = pick(rng, std::vector<std::string>{"TID", "tid", "PID", "MSGID", "PATH", "XYZ"});
      text_test({"SpamBot 1.0", "Robot", "GoldED+"}, {"Spam*", "*bot*", "*"}, {"Bot", "^Gold"});
      break;
    // The value for equal is the entire body random_message makes for NET.CHAT when it draws no
    // lines and no last one. "z\rSEEN" needs a match across a line end, right after the long run
    // of z.
    case MatchField::body:
      // Matches of a few bytes only: the small window keeps half of itself.
      text_test({"AREA:NET.CHAT\r"}, {"*casino*", "*SpamBot*", "*x\r"},
                {"casino", "^SEEN-BY: 5020/1 ", "\\bx\\b", "z\rSEEN", "a{3}x", "(?<=a)x",
                 "^ \\* Origin:.*\\)$", "money\\s*$"});
      break;
    case MatchField::origin:
    case MatchField::msgid:
      c.test = MatchTest::address;
      c.mask = random_mask(rng, false);
      break;
    case MatchField::path:
    case MatchField::seenby:
      c.test = MatchTest::address;
      c.mask = random_mask(rng, true);
      break;
    case MatchField::size:
    case MatchField::lines:
      c.test = chance(rng, 50) ? MatchTest::more : MatchTest::less;
      // Both ranges cover what random_message makes: one long run of z takes a body past 31000
      // bytes, and it draws up to 12 lines, so more and less each come out both ways.
      c.number = c.field == MatchField::size
                     ? std::uniform_int_distribution<uint64_t>(0, 40000)(rng)
                     : std::uniform_int_distribution<uint64_t>(0, 12)(rng);
      break;
    case MatchField::copies:
    case MatchField::posts:
      c.test = MatchTest::count;
      c.window = 3600;
      break;
  }
  return c;
}

MatchTable random_table(Rng& rng, int rules) {
  MatchTable table;
  for (int r = 0; r < rules; ++r) {
    MatchRule rule;
    // Kill is listed twice, so half of the rules kill and a quarter each keep or audit.
    rule.action = pick(rng, std::vector<MatchAction>{MatchAction::kill, MatchAction::kill,
                                                     MatchAction::keep, MatchAction::audit});
    for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n)
      rule.conditions.push_back(random_condition(rng, table));
    rule.expired = chance(rng, 5);
    rule.line = static_cast<unsigned>(r + 1);
    table.rules.push_back(std::move(rule));
  }
  // The index is built from the finished rules and patterns, so it has to come after the last push
  // into either.
  index_match_rules(table);
  return table;
}

// Equality takes in every member, and the audits in their order, so the right verdict by the wrong
// rule still fails the test.
struct Outcome {
  bool kill;
  uint32_t rule;
  std::vector<uint32_t> audits;
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome in words when a comparison fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << (o.kill ? "kill" : "keep") << " by " << o.rule << ", audits";
  for (uint32_t a : o.audits) os << ' ' << a;
  return os;
}

// Every message of the packet as judge_match sees it through reader in.
std::vector<Outcome> judge_all(Reader& in, const MatchTable& table, MatchScratch& scratch) {
  // An empty table gives judge_message no rule to apply, and whatever it decides is not looked at;
  // the outcome comes from judge_match alone.
  RuleTable no_rules;
  MessageRecord message;
  std::vector<Outcome> outcomes;
  skip_packet_header(in);
  while (read_message(in, message)) {
    judge_message(message, no_rules);
    MatchVerdict v = judge_match(message, in, table, scratch);
    // The audits are copied out here because the same scratch serves the next message. Sharing it
    // also means that anything left over from one message would show in the next.
    outcomes.push_back({v.kill, v.rule_number, scratch.audits});
    // judge_match may have read on into the body through in, so the rest has to be passed over
    // before read_message can find the next message.
    skip_message(in, message);
  }
  return outcomes;
}

TEST(JudgeMatch, AgreesWithThePlainMatcherOnRandomPacketsWholeAndInPieces) {
  TempDir dir;
  // The seed is fixed, so a failure comes back in the same round on every run of the same build.
  Rng rng(20261224);
  for (int round = 0; round < 60; ++round) {
    MatchTable table = random_table(rng, std::uniform_int_distribution<int>(1, 40)(rng));
    std::vector<TestMessage> messages;
    for (int n = std::uniform_int_distribution<int>(1, 25)(rng); n > 0; --n)
      messages.push_back(random_message(rng));
    std::vector<Outcome> expected;
    for (const TestMessage& m : messages) {
      // The expected outcome comes from the strings of the message, not from the packet, so a
      // fault in reading the packet shows as well.
      PlainMatch p = plain_match(table, plain_area_tag(m.body), m.from, m.to, m.subject, m.body);
      expected.push_back({p.kill, p.rule, p.audits});
    }
    const std::string packet = build_packet(messages);

    MatchScratch whole;
    Reader memory = memory_reader(packet.data(), packet.size());
    EXPECT_EQ(judge_all(memory, table, whole), expected) << "round " << round;

    const std::string path = (dir.path / "p.pkt").string();
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before it is opened for reading. Each round overwrites the file of the last.
    std::ofstream(path, std::ios::binary) << packet;
    os::Handle handle = os::open_read(path.c_str());
    ASSERT_NE(handle, os::kNoHandle);
    unsigned char buffer[97];
    Reader pieces = make_reader(handle, buffer, sizeof buffer);
    MatchScratch small;
    small.window = 200;
    EXPECT_EQ(judge_all(pieces, table, small), expected) << "round " << round << " in pieces";
    os::close(handle);
  }
}

}  // namespace

namespace {

// Builds a table of one rule with one case-sensitive regex on the body. The action is left as
// MatchRule sets it, and the tests below count on that being a kill.
MatchTable body_rule(const std::string& regex) {
  MatchTable table;
  MatchRule rule;
  MatchCondition c;
  c.field = MatchField::body;
  c.test = MatchTest::regex;
  c.text = regex;
  Pattern p;
  PatternError e;
  EXPECT_TRUE(compile_regex(regex, false, p, e)) << e.message;
  table.patterns.push_back(std::move(p));
  rule.conditions.push_back(c);
  table.rules.push_back(std::move(rule));
  index_match_rules(table);
  return table;
}

// Each body judged through a reader of a few bytes and a window of 200: a
// body longer than the first chunk then comes in many pieces.
bool kills_in_pieces(const MatchTable& table, const std::string& body) {
  TempDir dir;
  TestMessage m;
  m.body = body;
  const std::string path = (dir.path / "p.pkt").string();
  std::ofstream(path, std::ios::binary) << build_packet({m});
  os::Handle handle = os::open_read(path.c_str());
  unsigned char buffer[61];
  Reader in = make_reader(handle, buffer, sizeof buffer);
  MatchScratch scratch;
  scratch.window = 200;
  std::vector<Outcome> outcomes = judge_all(in, table, scratch);
  os::close(handle);
  return outcomes.size() == 1 && outcomes[0].kill;
}

TEST(JudgeMatch, FindsAMatchWhereverTheWindowsMovesCutIt) {
  struct Case {
    std::string regex, match;
    bool kills;
  } cases[] = {
      {"casino", "casino", true},
      {"(?<=ab)cd", "abcd", true},        // the bytes before stay for a look-behind
      {"^SEEN-BY:", "\rSEEN-BY:", true},  // "^" after a CR in the window before
      {"\\bword\\b", " word ", true},
      {"\\Aword", " word", false},  // the body's start is not the window's
      {"word$", "word\r", true},
      {"word$", "wordy", false},      // the window's end is not the line's
      {"word(?!y)", "wordy", false},  // nor is it for a look-ahead
      {"z{5}", "zzzzz", true},
      // Not cut short at its NUL: the empty branch after it holds anywhere.
      {std::string("casi\0n|", 7), "x", true},
  };
  for (const Case& c : cases) {
    MatchTable table = body_rule(c.regex);
    // The 260 offsets are more than the window of 200, so the match meets the moves of the window
    // at every place within it. The 300 dots behind keep the match away from the end of the body.
    for (std::size_t at = 0; at < 260; ++at) {
      // Past the first chunk, so that the body comes in pieces.
      std::string body =
          "AREA:NET.CHAT\r" + std::string(kChunkLimit + at, '.') + c.match + std::string(300, '.');
      EXPECT_EQ(kills_in_pieces(table, body), c.kills) << c.regex << " at " << at;
    }
  }
}

// A body in one piece, with the match at every place in it: the scan for
// all patterns at once must not lose one past its first vector of bytes.
TEST(JudgeMatch, FindsAMatchAnywhereInAWholeBody) {
  // Each regex has exactly one hit in the body, and the dots give none. With at = 0 the area line
  // takes 14 bytes, so "!" matches at 14, "$5" at 16, "casino" at 19 and "YbZ" at 26; each step of
  // at moves them all by one.
  for (const std::string regex : {"!", "\\$\\d", "Y[a-c]Z", "casino"}) {
    MatchTable table = body_rule(regex);
    for (std::size_t at = 0; at < 300; ++at) {
      TestMessage m;
      m.body = "AREA:NET.CHAT\r" + std::string(at, '.') + "! $5 casino YbZ" + std::string(40, '.');
      const std::string packet = build_packet({m});
      Reader memory = memory_reader(packet.data(), packet.size());
      MatchScratch scratch;
      std::vector<Outcome> outcomes = judge_all(memory, table, scratch);
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_TRUE(outcomes[0].kill) << regex << " at " << at;
    }
  }
}

}  // namespace

namespace {

MatchTable rules_of(const std::string& text) {
  MatchTable table;
  parse_match_rules(text.data(), text.size(), "m.match", table, 20270104);
  return table;
}

// The message judged whole from memory and, with a body past the first
// chunk, through a reader of a few bytes: the two ways a body is read.
std::vector<Outcome> judged_both_ways(const MatchTable& table, TestMessage m) {
  std::vector<Outcome> outcomes;
  const std::string packet = build_packet({m});
  Reader memory = memory_reader(packet.data(), packet.size());
  MatchScratch whole;
  for (const Outcome& o : judge_all(memory, table, whole)) outcomes.push_back(o);
  TempDir dir;
  m.body += std::string(kChunkLimit + 100, '.') + "\r";
  const std::string path = (dir.path / "p.pkt").string();
  std::ofstream(path, std::ios::binary) << build_packet({m});
  os::Handle handle = os::open_read(path.c_str());
  unsigned char buffer[61];
  Reader in = make_reader(handle, buffer, sizeof buffer);
  MatchScratch pieces;
  for (const Outcome& o : judge_all(in, table, pieces)) outcomes.push_back(o);
  os::close(handle);
  return outcomes;
}

// A kludge's name ends at ":" or a blank (a tab too), and it compares
// without regard to case wherever it is read: by "kludge NAME", by msgid,
// by origin through the MSGID, by path.
TEST(JudgeMatch, ReadsAKludgeNameOneWayEverywhere) {
  struct Case {
    const char* line;
    const char* rule;
    bool kills;
  } cases[] = {
      {"\x01msgid: 2:5020/1 abcd", "kill kludge MSGID ~\"2:5020/1 *\"", true},
      {"\x01msgid: 2:5020/1 abcd", "kill msgid 2:5020/1", true},
      {"\x01msgid: 2:5020/1 abcd", "kill origin 2:5020/1", true},
      {"\x01MsgId 2:5020/1 abcd", "kill msgid 2:5020/1", true},
      {"\x01MSGID\t2:5020/1 abcd", "kill origin 2:5020/1", true},
      {"\x01MSGIDS: 2:5020/1 abcd", "kill msgid 2:5020/1", false},
      {"\x01path: 5020/1 463/68", "kill path 463/68", true},
      {"\x01Path: 5020/1 463/68", "kill kludge PATH \"5020/1 463/68\"", true},
      {"\x01TID\tSpamBot", "kill kludge TID SpamBot", true},
      {"\x01TID\tSpamBot", "kill kludge tid ~\"spam*\"", true},
      {"\x01TID\t \tSpamBot 2.1", "kill kludge TID \"SpamBot 2.1\"", true},
      {"\x01tid SpamBot", "kill kludge TID SpamBot", true},
      {"\x01TIDE: SpamBot", "kill kludge TID ~*", false},
      {"\x01TID:SpamBot", "kill kludge TID SpamBot", true},
  };
  for (const Case& c : cases) {
    MatchTable table = rules_of(std::string(c.rule) + "\n");
    TestMessage m;
    m.body = std::string("AREA:NET.CHAT\r") + c.line + "\rHello.\r";
    PlainMatch plain = plain_match(table, "NET.CHAT", m.from, m.to, m.subject, m.body);
    EXPECT_EQ(plain.kill, c.kills) << c.rule << " on " << c.line << ", plain";
    const Outcome want{c.kills, c.kills ? 1u : 0u, {}};
    EXPECT_EQ(judged_both_ways(table, m), (std::vector<Outcome>{want, want}))
        << c.rule << " on " << c.line;
  }
}

}  // namespace

namespace {

// A match of up to half the window is found wherever it stands in a body
// of any length: the greedy regex, the lazy wildcard and one that ends at a
// line end, each spanning a body from its "Buy now" to its "visit", at
// places that fall everywhere across the window's moves.
struct Span {
  std::size_t at, length;  ///< body offset of "Buy now#NN#", bytes to the end of "visit#NN#"
};

std::string tag(std::size_t n) {
  return "#" + std::string(1, static_cast<char>('0' + n / 10 % 10)) +
         static_cast<char>('0' + n % 10) + "#";
}

// The rules for each span, three audits each, and for one more tag whose
// "visit" is missing, which no rule may find; then the body holding the
// spans in x's.
std::vector<Outcome> judge_spans(std::size_t body_size, const std::vector<Span>& spans,
                                 std::size_t window) {
  std::string rules;
  std::vector<uint32_t> want;
  for (std::size_t n = 0; n <= spans.size(); ++n) {
    const std::string b = "Buy now" + tag(n), v = "visit" + tag(n);
    rules += "audit body /" + b + "[\\s\\S]*" + v + "/\n";
    rules += "audit body ~\"*" + b + "*" + v + "*\"\n";
    rules += "audit body /" + b + "[^\\r]*" + v + "$/\n";
    if (n < spans.size())
      for (uint32_t k = 1; k <= 3; ++k) want.push_back(static_cast<uint32_t>(3 * n + k));
  }
  MatchTable table = rules_of(rules);
  TestMessage m;
  m.body = "AREA:BIG\r";
  m.body.resize(body_size, 'x');
  for (std::size_t n = 0; n < spans.size(); ++n) {
    const std::string b = "Buy now" + tag(n), v = "visit" + tag(n) + "\r";
    const Span& s = spans[n];
    m.body.replace(s.at, b.size(), b);
    m.body.replace(s.at + s.length - v.size() + 1, v.size(), v);
  }
  m.body.replace(body_size / 3, 11, "Buy now" + tag(spans.size()));
  EXPECT_EQ(m.body.size(), body_size);

  TempDir dir;
  const std::string path = (dir.path / "p.pkt").string();
  std::ofstream(path, std::ios::binary) << build_packet({m});
  os::Handle handle = os::open_read(path.c_str());
  unsigned char buffer[61];
  Reader in = make_reader(handle, buffer, sizeof buffer);
  MatchScratch scratch;
  scratch.window = window;
  std::vector<Outcome> outcomes = judge_all(in, table, scratch);
  os::close(handle);
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{false, 0, want}}));
  return outcomes;
}

TEST(JudgeMatch, FindsAMatchOfUpToHalfTheWindowWhereverItStands) {
  constexpr std::size_t kWindow = 4096;
  constexpr std::size_t kMiB = 1024 * 1024;
  for (std::size_t mib : {1u, 2u, 3u, 5u, 8u}) {
    const std::size_t size = mib * kMiB;
    std::vector<Span> spans;
    // Near the start, at places a little apart across many moves of the
    // window, and ending at the body's last line.
    const std::size_t lengths[] = {21, 777, 1500, kWindow / 2 - 1, kWindow / 2};
    for (std::size_t l : lengths) spans.push_back({12 + spans.size() * 2100, l});
    for (std::size_t i = 0; i < 20; ++i)
      spans.push_back({size / 2 + i * (2 * kWindow + kWindow / 16 + 37 * mib), lengths[i % 5]});
    spans.push_back({size - kWindow / 2 - 1, kWindow / 2});
    judge_spans(size, spans, kWindow);
  }
}

// The same at the real window's size, among them the body of 1,049,000
// bytes with a match of 330,000 that a window once lost, and a match of a
// whole half megabyte.
TEST(JudgeMatch, FindsAMatchOfHalfAMegabyteInAnyBody) {
  judge_spans(1049000, {{200000, 330000}}, 0);
  judge_spans(2200000, {{262000, 262289}}, 0);
  constexpr std::size_t kHalf = 512 * 1024;
  judge_spans(8 * 1024 * 1024,
              {{1000, kHalf},
               {1000000, kHalf},
               {2100000, kHalf - 1},
               {3000001, kHalf},
               {4200000, 300000},
               {5000000, kHalf},
               {6000000, 100},
               {8 * 1024 * 1024 - kHalf - 1, kHalf}},
              0);
}

}  // namespace

namespace {

// Rules of wildcards and regular expressions on the text fields, made of
// the words the messages are made of, so that many of them hold: the
// literals through which the index reaches such rules must never leave
// one out. The regular expressions mix what the literals are read through
// (quantifiers, groups, classes, branches, escapes) with what they are not
// (\Q, extended mode, quantifiers that only some versions of PCRE2 know).
const std::vector<std::string> kFieldWords = {
    "casino", "Money",    "FREE",      "SpamBot", "hello",        "x",        "a.b", "2.1",
    "Re:",    "never 12", "NoSuchBot", "12",      "\xC2\xE0\xF1", "\xE2\xE0", "n",   "Sys op",
    "$$$",    "{x}",      "(1)",       "a+b",     "coool",        "!!!",      "zz",  "Sysop"};

std::string field_value(Rng& rng) {
  const std::vector<std::string> separators = {" ", "", ".", "-", "  ", "\t"};
  std::string value;
  for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
    if (!value.empty()) value += pick(rng, separators);
    value += pick(rng, kFieldWords);
  }
  return value;
}

std::string recased(Rng& rng, std::string text) {
  for (char& c : text)
    if (chance(rng, 30))
      c = c >= 'a' && c <= 'z'   ? static_cast<char>(c - 32)
          : c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32)
                                 : c;
  return text;
}

std::string random_wildcard(Rng& rng) {
  std::string out = chance(rng, 50) ? "*" : "";
  for (char c : recased(rng, field_value(rng))) {
    if (chance(rng, 8)) out += '*';
    out += chance(rng, 8) ? '?' : c;
  }
  if (chance(rng, 50)) out += '*';
  return out;
}

std::string escaped(const std::string& word) {
  std::string out;
  for (char c : word) {
    if (std::string_view("\\^$.[]|()?*+{}/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string random_regex(Rng& rng) {
  auto word = [&] { return escaped(recased(rng, pick(rng, kFieldWords))); };
  auto quantified = [&] {
    const std::vector<std::string> q = {"?",    "*",  "+",  "{2}",  "{0,2}", "{1}",
                                        "{1,}", "??", "*+", "{,2}", "{ 1}",  "{x"};
    std::string w = word();
    if (w.size() > 1 && w[w.size() - 2] == '\\') return w;
    return w + pick(rng, q);
  };
  auto token = [&]() -> std::string {
    switch (std::uniform_int_distribution<int>(0, 22)(rng)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return word();
      case 4:
        return quantified();
      case 5:
        return pick(rng, std::vector<std::string>{"\\s*", "\\s+", " ", ".", ".*", "\\d+", "\\b"});
      case 6:
        return pick(rng,
                    std::vector<std::string>{"^", "$", "[a-z]+", "[^ ]*", "[]a]", "[[:alpha:]]+"});
      case 7:
        return "(?:" + word() + ")?";
      case 8:
        return "(" + word() + "|" + word() + ")";
      case 9:
        return "\\Q" + pick(rng, kFieldWords) + "\\E";
      case 10:
        return pick(rng, std::vector<std::string>{"(?i)", "(?x)", "(?#c)", "(?-i)", "(?i:a)"});
      case 11:
        return pick(rng, std::vector<std::string>{"\\x41", "\\x{61}", "\\e", "\\t", "\\.", "\\-",
                                                  "\\cA", "\\101", "\\p{L}", "\\K"});
      case 12:
        return "(?=" + word() + ")";
      case 13:
        return "(?<=" + word() + ")";
      case 14:
        return "(?!" + word() + ")";
      case 15:
        return "[" + word() + "]";
      case 16:
        return "(" + word() + ")+";
      case 17:
        return pick(rng, std::vector<std::string>{"{", "co+l", "cO{2,}l", "!+", "z{2}", "co*l!"});
      case 18:
        return "}";
      case 19:
        return "(?:" + word() + "|)";
      default:
        return word() + pick(rng, std::vector<std::string>{"", " ", "\\s", "."});
    }
  };
  std::string regex;
  for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; --n) regex += token();
  if (chance(rng, 20)) {
    regex += "|";
    for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) regex += token();
  }
  return regex;
}

MatchCondition random_text_condition(Rng& rng, MatchTable& table) {
  MatchCondition c;
  c.negated = chance(rng, 10);
  c.field = pick(
      rng, std::vector<MatchField>{MatchField::area, MatchField::from, MatchField::to,
                                   MatchField::subject, MatchField::kludge, MatchField::kludge});
  if (c.field == MatchField::kludge)
    c.name = pick(rng, std::vector<std::string>{"TID", "pid", "CHRS", "X", "XY"});
  for (;;) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (kind == 0) {
      c.test = MatchTest::equal;
      c.text = recased(rng, field_value(rng));
      return c;
    }
    Pattern p;
    if (kind < 5) {
      c.test = MatchTest::wildcard;
      c.text = random_wildcard(rng);
      p = compile_wildcard(c.text);
    } else {
      c.test = MatchTest::regex;
      c.text = random_regex(rng);
      c.caseless = chance(rng, 50);
      PatternError e;
      if (!compile_regex(c.text, c.caseless, p, e)) continue;
    }
    c.pattern = static_cast<uint32_t>(table.patterns.size());
    table.patterns.push_back(std::move(p));
    return c;
  }
}

TestMessage random_field_message(Rng& rng) {
  TestMessage m;
  m.from = field_value(rng).substr(0, kNameLimit - 2);
  m.to = field_value(rng).substr(0, kNameLimit - 2);
  m.subject = field_value(rng).substr(0, kSubjectLimit - 2);
  m.body = "AREA:" + pick(rng, std::vector<std::string>{"NET.CHAT", "Never.12", "X", "a.b"}) + "\r";
  for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n) {
    m.body += "\x01" + pick(rng, std::vector<std::string>{"TID", "tid", "PID", "CHRS", "X", "XYZ"});
    m.body += pick(rng, std::vector<std::string>{": ", ":", " ", "\t"}) + field_value(rng) + "\r";
  }
  if (chance(rng, 50)) m.body += "\x01MSGID: " + pick(rng, kAddresses) + " 1234abcd\r";
  m.body += field_value(rng) + "\r";
  if (chance(rng, 5)) m.body += std::string(kChunkLimit + 50, 'z') + "\r";
  return m;
}

TEST(JudgeMatch, ReachesEveryRuleThatTheLiteralsOfItsPatternsCouldHold) {
  TempDir dir;
  Rng rng(20270104);
  for (int round = 0; round < 150; ++round) {
    MatchTable table;
    const int rules = std::uniform_int_distribution<int>(1, 150)(rng);
    for (int r = 0; r < rules; ++r) {
      MatchRule rule;
      rule.action = pick(rng, std::vector<MatchAction>{MatchAction::kill, MatchAction::keep,
                                                       MatchAction::audit, MatchAction::audit});
      for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n)
        rule.conditions.push_back(chance(rng, 85) ? random_text_condition(rng, table)
                                                  : random_condition(rng, table));
      rule.line = static_cast<unsigned>(r + 1);
      table.rules.push_back(std::move(rule));
    }
    index_match_rules(table);
    std::vector<TestMessage> messages;
    for (int n = 0; n < 40; ++n) messages.push_back(random_field_message(rng));
    std::vector<Outcome> expected;
    for (const TestMessage& m : messages) {
      PlainMatch p = plain_match(table, plain_area_tag(m.body), m.from, m.to, m.subject, m.body);
      expected.push_back({p.kill, p.rule, p.audits});
    }
    const std::string packet = build_packet(messages);
    MatchScratch whole;
    Reader memory = memory_reader(packet.data(), packet.size());
    ASSERT_EQ(judge_all(memory, table, whole), expected) << "round " << round;
  }
}

}  // namespace
