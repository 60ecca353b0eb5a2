// The match file's verdicts made by the thread ahead of the run against the
// same judging done in the run: every message judged alike, more of them
// than the thread can hold at once, and the failures that stop the thread
// met by the run where they were always met.
#include "filter/judge_ahead.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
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
// after_each runs after each message is judged, where the run prints its
// lines.
std::vector<Judged> judge_file(const std::string& path, const Tables& t, bool ahead,
                               std::string& failure, std::size_t stop_after = 0,
                               FloodState* floods = nullptr,
                               const std::function<void()>& after_each = nullptr) {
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
      if (after_each) after_each();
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

namespace {

// The error stream into a file for as long as it lives.
class ErrorsToFile {
 public:
  explicit ErrorsToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~ErrorsToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  ErrorsToFile(const ErrorsToFile&) = delete;
  ErrorsToFile& operator=(const ErrorsToFile&) = delete;
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int saved_;
};

// Overwrites the pages of the table that keeps arrivals by their MSGID, and
// of its indexes: a file that opens as it should and fails at the first
// lookup of a MSGID. The earlier run kept few, so that each is its root
// page alone.
void damage_msgid_table(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT page_size FROM pragma_page_size), rootpage "
                               "FROM sqlite_schema WHERE tbl_name = 'seen' AND rootpage > 1",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::pair<long long, long long>> pages;
  while (sqlite3_step(s) == SQLITE_ROW)
    pages.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  sqlite3_close(db);
  ASSERT_FALSE(pages.empty()) << "the state file has no table \"seen\" to damage";
  std::string bytes = read_file(file);
  for (const auto& [size, page] : pages)
    for (long long i = (page - 1) * size; i < page * size; ++i)
      bytes.at(static_cast<std::size_t>(i)) = static_cast<char>(i * 7 + 3);
  write_file(file, bytes);
}

// A state file that fails part of the way through a run, where the thread
// ahead (and the workers' lookups before it) meet it: the thread says
// nothing itself, and the run prints the line once, whole, as it takes the
// verdict of the message where it would have met it alone, before that
// message's report. Meanwhile the run tells the report's line state as its
// report lines do, which is what ThreadSanitizer's preset holds against
// the thread. Also where the thread stops at that message or after it (a
// pattern that gives up), and where the run stops before it.
TEST(JudgeAhead, AStateFileThatFailsPartWayIsSaidOnceByTheRun) {
  constexpr std::size_t kFails = 1800;  // the first message with a MSGID
  const std::string kSaid = "STATE: database disk image is malformed; no count holds in this run\n";
  const std::string counting = std::string("state s.state\n") + kMatch +
                               "kill copies > 0 within 1d\n"
                               "kill body /(a+)+$/\n";
  std::vector<TestMessage> messages = mixed_messages(3000);
  messages[kFails].body = "AREA:TALK0\r\x01MSGID: 2:5020/1 77\rJust once.\r";
  std::vector<TestMessage> gives_up_next = messages, gives_up_later = messages;
  gives_up_next[kFails + 1].body = "AREA:X\r" + std::string(40, 'a') + "!";
  gives_up_later[kFails + 300].body = gives_up_next[kFails + 1].body;
  std::vector<TestMessage> earlier;
  for (int i = 0; i < 20; ++i)
    earlier.push_back({"All", "Anna", "Hi",
                       "AREA:OLD\r\x01MSGID: 2:5020/1 " + std::to_string(i) + "\rOld news.\r", 1});
  struct Case {
    const char* name;
    const std::vector<TestMessage>& messages;
    std::size_t stop_after;
    bool fails;
  };
  for (const Case& c : {Case{"whole", messages, 0, false},
                        Case{"a pattern gives up in the next message", gives_up_next, 0, true},
                        Case{"a pattern gives up later", gives_up_later, 0, true},
                        Case{"the run stops before it", messages, kFails - 3, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<Judged> judged[2];
    std::string failure[2], said[2];
    // After which message the line was there: SIZE_MAX for none.
    std::size_t said_at[2] = {SIZE_MAX, SIZE_MAX};
    for (int ahead = 0; ahead < 2; ++ahead) {
      TempDir dir;
      Tables t;
      load(t, dir, kRules, counting);
      const std::string state = (dir.path / "s.state").string();
      const std::string path = (dir.path / "in.pkt").string();
      write_file(path, build_packet(earlier));
      {
        FloodState floods;
        MatchScratch opened;
        open_floods(t.match, floods, opened);
        ASSERT_NE(opened.floods, nullptr);
        judge_file(path, t, false, failure[ahead], 0, &floods);
        flood_commit(floods);
      }
      damage_msgid_table(state);
      write_file(path, build_packet(c.messages));
      FloodState floods;
      MatchScratch opened;
      {
        const ErrorsToFile errors((dir.path / "errors").string());
        open_floods(t.match, floods, opened);
        ASSERT_NE(opened.floods, nullptr) << errors.text();
        std::size_t n = 0;
        judged[ahead] = judge_file(path, t, ahead != 0, failure[ahead], c.stop_after, &floods, [&] {
          stdout_line_open(true);
          if (said_at[ahead] == SIZE_MAX && !errors.text().empty()) said_at[ahead] = n;
          ++n;
        });
        said[ahead] = errors.text();
        if (said[ahead].starts_with(state)) said[ahead].replace(0, state.size(), "STATE");
        stdout_line_unknown();
      }
    }
    EXPECT_EQ(failure[1], failure[0]);
    EXPECT_EQ(failure[0].empty(), !c.fails) << failure[0];
    EXPECT_TRUE(judged[1] == judged[0]);
    if (c.stop_after) {
      EXPECT_EQ(said[0], "");
      // What the thread met past the run's stop it says as it stops, or
      // nothing where it had not come to it yet: never a piece, never twice.
      if (!said[1].empty()) {
        EXPECT_EQ(said[1], kSaid);
        EXPECT_EQ(said_at[1], SIZE_MAX);
      }
      continue;
    }
    EXPECT_EQ(said[0], kSaid);
    EXPECT_EQ(said[1], said[0]);
    EXPECT_EQ(said_at[0], kFails);
    EXPECT_EQ(said_at[1], said_at[0]);
    // The counts held up to that message and none after it.
    constexpr uint32_t kCopiesRule = 7;
    std::size_t by_count_before = 0, by_count_after = 0;
    for (std::size_t i = 0; i < judged[0].size(); ++i)
      (i < kFails ? by_count_before : by_count_after) += judged[0][i].by_match == kCopiesRule;
    EXPECT_GT(by_count_before, 100u);
    EXPECT_EQ(by_count_after, 0u);
  }
}

}  // namespace
