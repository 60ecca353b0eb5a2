// The match file's verdicts made by the thread ahead of the run against the
// same judging done in the run: every message judged alike, more of them
// than the thread can hold at once, and the failures that stop the thread
// met by the run where they were always met.
#include "filter/judge_ahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "match/match.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "state/state.h"
#include "stream/stream.h"
#include "support/failure.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace {

constexpr uint32_t kToday = 20260115;

struct Judged {
  uint64_t start;
  bool keep;
  uint32_t by_match;
  std::vector<uint32_t> audits;
  bool operator==(const Judged&) const = default;
};

struct Tables {
  RuleTable rules;
  MatchTable match;
};

void load(Tables& t, const TempDir& dir, const std::string& rules, const std::string& match) {
  parse_rules(rules.data(), rules.size(), "r", t.rules);
  const std::string path = (dir.path / "m.cfg").string();
  write_file(path, match);
  ASSERT_EQ(failure_of([&] { load_match_rules(path.c_str(), t.match, kToday); }), "");
}

// Judges the packet in the file as chaffer's run does, with the thread ahead
// of it or without one; stops after `stop_after` messages when that is set.
// The failure that ends the judging, if one does, goes into failure.
std::vector<Judged> judge_file(const std::string& path, const Tables& t, bool ahead,
                               std::string& failure, std::size_t stop_after = 0,
                               FloodState* floods = nullptr) {
  std::vector<Judged> judged;
  os::Handle h = os::open_read(path.c_str());
  EXPECT_NE(h, os::kNoHandle);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kStreamBuffer]);
  Reader in = make_mapped_reader(h, buffer.get(), kStreamBuffer);
  std::unique_ptr<char[]> msgbuffer(new char[kMsgBufferSize]);
  MessageFields message{};
  message.msgbuffer = msgbuffer.get();
  MatchScratch scratch;
  scratch.floods = floods;
  JudgeAhead* a = nullptr;
  failure = failure_of([&] {
    skip_packet_header(in);
    if (ahead) {
      a = start_judging_ahead(in, t.rules, t.match, floods);
      EXPECT_NE(a, nullptr);
    }
    while (read_message(in, message)) {
      const Judgement j = judge_next(a, message, in, t.rules, t.match, scratch);
      judged.push_back({message.start, j.verdict.keep, j.by_match.rule_number, scratch.audits});
      if (stop_after && judged.size() == stop_after) break;
      skip_message(in, message);
    }
  });
  stop_judging_ahead(a);
  release_reader(in);
  os::close(h);
  return judged;
}

// Netmail and exempt messages that the match file is never
// asked about, kills and keeps of either file, audits, and bodies longer
// than a chunk, in turn, for more messages than the thread holds.
std::vector<TestMessage> mixed_messages(std::size_t count) {
  std::vector<TestMessage> messages;
  for (std::size_t i = 0; i < count; ++i) {
    TestMessage m;
    m.from = "Node " + std::to_string(i % 7);
    m.subject = i % 5 == 0 ? "Buy now" : "Hello " + std::to_string(i);
    switch (i % 9) {
      case 0:
        m.body = "Netmail has no area.\r";
        break;
      case 1:
        m.body = "AREA:SYSOP\rExempt by the rule file.\r";
        break;
      case 2:
        m.body = echo_body("BIG", kChunkLimit * 2 + 17) + "\rSpam spam spam\r";
        break;
      case 3:
        m.body = "AREA:FREE\r\x01TID: Bot 1\rSee www.spam.example now\r";
        break;
      default:
        m.body = "AREA:TALK" + std::to_string(i % 3) + "\rJust talk.\r * Origin: x (2:5020/" +
                 std::to_string(i % 11) + ")\r";
        break;
    }
    messages.push_back(m);
  }
  return messages;
}

const char* const kRules = "A SYSOP/\nf */Node 6\n";
const char* const kMatch =
    "audit subject \"Buy now\" reason offer\n"
    "kill body /spam spam/i\n"
    "keep area TALK1\n"
    "kill kludge TID ~\"Bot*\"\n"
    "audit origin 2:5020/3\n"
    "kill origin 2:5020/4\n";

TEST(JudgeAhead, JudgesEveryMessageAsTheRunDoes) {
  TempDir dir;
  Tables t;
  load(t, dir, kRules, kMatch);
  const std::string path = (dir.path / "in.pkt").string();
  write_file(path, build_packet(mixed_messages(3000)));

  std::string inline_failure, ahead_failure;
  const std::vector<Judged> in_run = judge_file(path, t, false, inline_failure);
  const std::vector<Judged> ahead = judge_file(path, t, true, ahead_failure);
  EXPECT_EQ(inline_failure, "");
  EXPECT_EQ(ahead_failure, "");
  ASSERT_EQ(in_run.size(), 3000u);
  EXPECT_TRUE(ahead == in_run);
  // The table is no stand-in: each kind of verdict occurs.
  std::size_t killed = 0, kept_by_rule = 0, audited = 0;
  for (const Judged& j : in_run) {
    killed += !j.keep && j.by_match;
    kept_by_rule += j.keep && j.by_match;
    audited += !j.audits.empty();
  }
  EXPECT_GT(killed, 0u);
  EXPECT_GT(kept_by_rule, 0u);
  EXPECT_GT(audited, 0u);
}

// The run may stop at any message (a failed write): the thread, waiting for
// room or judging, is stopped and waited for.
TEST(JudgeAhead, StopsWhereTheRunStops) {
  TempDir dir;
  Tables t;
  load(t, dir, kRules, kMatch);
  const std::string path = (dir.path / "in.pkt").string();
  write_file(path, build_packet(mixed_messages(5000)));
  for (std::size_t stop : {1u, 10u, 2500u}) {
    std::string failure;
    EXPECT_EQ(judge_file(path, t, true, failure, stop).size(), stop);
    EXPECT_EQ(failure, "");
  }
}

// What stops the thread (a pattern the engine gives up on, a damaged
// packet) stops the run at the same message with the same message.
TEST(JudgeAhead, FailuresAreTheRunsWhereTheyWere) {
  std::vector<TestMessage> messages = mixed_messages(2000);
  messages[1500].body = "AREA:X\r" + std::string(40, 'a') + "!";
  const std::string gives_up = build_packet(messages);
  std::string damaged = build_packet(mixed_messages(2000));
  damaged.resize(damaged.size() - 2);
  damaged += packed_message({"All", "Anna", "Hi", "AREA:X\rtext\r", 7}) + std::string(2, '\0');

  struct Case {
    const char* name;
    const std::string& packet;
    const char* match;
    std::size_t judged;
  };
  const std::string match_gives_up = std::string(kMatch) + "kill body /(a+)+$/\n";
  for (const Case& c : {Case{"gives up", gives_up, match_gives_up.c_str(), 1500},
                        Case{"damaged", damaged, kMatch, 2000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Tables t;
    load(t, dir, kRules, c.match);
    const std::string path = (dir.path / "in.pkt").string();
    write_file(path, c.packet);
    std::string inline_failure, ahead_failure;
    const std::vector<Judged> in_run = judge_file(path, t, false, inline_failure);
    const std::vector<Judged> ahead = judge_file(path, t, true, ahead_failure);
    EXPECT_NE(inline_failure, "");
    EXPECT_EQ(ahead_failure, inline_failure);
    EXPECT_EQ(in_run.size(), c.judged);
    EXPECT_TRUE(ahead == in_run);
  }
}

// A match file that counts: every echomail message is counted by the
// thread in the packet's order, a hold it starts kills the origin's later
// messages, and where the thread stops (a pattern that gives up) the run
// counts on from the first message it did not hand over. The packet is
// large enough to be read and looked up ahead by the workers, against a
// state file that an earlier run of it filled (every MSGID arrives again).
// Verdicts and the counts written are those of the run that judges alone.
TEST(JudgeAhead, CountsEveryMessageAsTheRunDoes) {
  // Thresholds that the second run crosses part of the way through, so
  // that a count one off anywhere moves a verdict.
  const std::string counting = std::string("state s.state\n") + kMatch +
                               "audit copies > 2500 within 1d\n"
                               "audit posts > 220 within 1d\n"
                               "kill posts > 80 within 1d area reason rate hold 1h\n";
  std::vector<TestMessage> messages = mixed_messages(3000);
  // Every fourth message of the talk areas has a MSGID, which has arrived
  // in the earlier run.
  for (std::size_t i = 0; i < messages.size(); i += 4)
    if (std::string& body = messages[i].body; body.starts_with("AREA:TALK"))
      body.insert(body.find('\r') + 1, "\x01MSGID: 2:5020/1 " + std::to_string(i) + "\r");
  messages[2500].body = "AREA:X\r" + std::string(40, 'a') + "!";
  const std::string match_gives_up = counting + "kill body /(a+)+$/\n";
  for (const std::string* match : {&counting, &match_gives_up}) {
    SCOPED_TRACE(match == &counting ? "whole" : "the thread stops");
    std::vector<Judged> judged[2];
    std::vector<FloodCount> counts[2];
    std::vector<FloodHold> holds[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      TempDir dir;
      Tables t;
      load(t, dir, kRules, *match);
      const std::string path = (dir.path / "in.pkt").string();
      write_file(path, build_packet(messages));
      std::string failure;
      {
        FloodState earlier;
        MatchScratch opened;
        open_floods(t.match, earlier, opened);
        judge_file(path, t, false, failure, 0, &earlier);
        flood_commit(earlier);
      }
      FloodState floods;
      MatchScratch opened;
      open_floods(t.match, floods, opened);
      ASSERT_NE(opened.floods, nullptr);
      judged[ahead] = judge_file(path, t, ahead != 0, failure, 0, &floods);
      EXPECT_EQ(failure.empty(), match == &counting) << failure;
      flood_commit(floods);
      FloodState after = open_flood_state((dir.path / "s.state").string(), "s.state", 86400);
      counts[ahead] = flood_largest(after, 20);
      holds[ahead] = flood_holds(after);
    }
    EXPECT_TRUE(judged[1] == judged[0]);
    ASSERT_FALSE(counts[0].empty());
    EXPECT_FALSE(holds[0].empty());
    EXPECT_EQ(counts[1].size(), counts[0].size());
    for (std::size_t i = 0; i < std::min(counts[0].size(), counts[1].size()); ++i)
      EXPECT_TRUE(counts[1][i].kind == counts[0][i].kind && counts[1][i].key == counts[0][i].key &&
                  counts[1][i].count == counts[0][i].count)
          << i << ": " << counts[0][i].key << " " << counts[0][i].count;
    EXPECT_EQ(holds[1].size(), holds[0].size());
  }
}

}  // namespace
