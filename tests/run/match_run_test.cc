// End to end with CHAFFER_MATCH: the match file decides what the rule file
// left open, each kill and audit is reported with its match rule and
// reason, killed messages go to the quarantine as rule kills do, and a run
// without a match file, or with an empty one, is the run it always was.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/kill_record.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);

// Builds one echomail body around the text. The origin goes both into the MSGID kludge at the top
// and into the Origin line near the end, so one argument sets the address the origin rules look
// at. The text has to end with its own CR, or the "---" line that follows would run on from its
// last line.
TestMessage echo(const std::string& area, const std::string& from, const std::string& subject,
                 const std::string& text, const std::string& origin = "2:5020/1") {
  return TestMessage{"All", from, subject,
                     "AREA:" + area + "\r\x01MSGID: " + origin + " 1234abcd\r" + text +
                         "--- \r * Origin: a node (" + origin +
                         ")\rSEEN-BY: 5020/1 2\r"
                         "\x01PATH: 5020/1\r",
                     2};
}

// Skips the five characters of "AREA:" and stops at the first CR: for "AREA:LOCAL\r..." the CR is
// at 10, so it takes 10 - 5 = 5 characters, "LOCAL". It does not check the prefix, so it fits the
// messages of echo() and not the netmail below.
std::string area_of(const TestMessage& m) { return m.body.substr(5, m.body.find('\r') - 5); }

// The line break comes first and none follows, so an audit and a kill of one message can simply be
// joined with +. The "<TS>" stands where mask_time_stamps puts it in the real output.
std::string line(const std::string& what, const TestMessage& m, const std::string& by) {
  return "\n<TS> CHAFFER " + what + " " + area_of(m) + ": " + m.from + " to " + m.to +
         " Subj:" + m.subject + " " + by;
}

struct Mail {
  TestMessage message;
  std::string report;  // its lines, audits and kill; empty when kept silently
  // Set apart from the report because an audited message has a report line and still stays in the
  // packet. This flag alone decides the kill count and whether the message is expected back.
  bool killed;
};

struct MatchRun {
  std::string name;
  std::string rules;  // the rule file
  std::string match;  // the match file
  std::vector<Mail> mails;
};

// Works out the expected report and the expected packet from the same list in one pass, so the
// order of the mails is both the packet order and the order of the report lines. The default
// environment names m.cfg without a directory, which works because the program is run in dir.path.
void check_run(const MatchRun& run, const std::vector<std::string>& env = {"CHAFFER_MATCH=m.cfg"}) {
  SCOPED_TRACE(run.name);
  TempDir dir;
  std::vector<TestMessage> all, kept;
  std::string out = processing();
  int kills = 0;
  for (const Mail& m : run.mails) {
    all.push_back(m.message);
    out += m.report;
    if (m.killed)
      ++kills;
    else
      kept.push_back(m.message);
  }
  out += summary(kills, static_cast<int>(run.mails.size()));
  write_file(dir.path / "in.pkt", build_packet(all));
  write_file(dir.path / "r.cfg", run.rules);
  // Written even for runs whose environment does not name it, so the list of files expected at the
  // end is the same for each run.
  write_file(dir.path / "m.cfg", run.match);
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mask_time_stamps(r.out), out);
  // Compares with a packet built anew from the kept messages alone, so a changed header or a
  // message out of order fails here too, not just a wrong choice of messages.
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet(kept)));
  // Nothing but the three inputs may remain: a working file left in the directory fails the run.
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg", "m.cfg"}));
}

TEST(MatchRun, KillsKeepsAndAuditsOfTheCommonCases) {
  const TestMessage plain = echo("NET.CHAT", "John Doe", "Hello", "Hello there.\r");
  const TestMessage node = echo("NET.CHAT", "Anna", "Hi", "text\r", "2:5020/1234");
  const TestMessage net = echo("R50.SYSOP", "Boris", "Hi", "text\r", "2:5030/77.1");
  const TestMessage robot = echo("NET.CHAT", "Robot", "Post", "\x01TID: SpamBot 2.1\rbuy\r");
  // The scheme is in capitals, so the pattern needs its i flag; "lucky." is what its [a-z0-9.-]*
  // runs over before "casino".
  const TestMessage url =
      echo("NET.CHAT", "Ivan", "Look", "see HTTPS://lucky.casino.example now\r");
  // Matched by two rules: the audit of rule 2 reports it and lets the search go on, and rule 7
  // then kills it. Both compare without regard to case, "mass*" with "Mass Mailer" and "make money
  // fast" with the capitals.
  const TestMessage flood = echo("SPAM.ECHO", "Mass Mailer", "MAKE MONEY FAST", "$$$\r");
  // The same mail in the area that rule 7 excepts: the audit is reported, the kill is not.
  const TestMessage flood_local = echo("LOCAL", "Mass Mailer", "MAKE MONEY FAST", "$$$\r");
  // Rule 4 would kill this address too; the keep of rule 1 comes before it and ends the matter
  // without a report line.
  const TestMessage friendly = echo("NET.CHAT", "Friend", "Hi", "text\r", "2:5030/5");
  // Has no AREA line, and is kept though its MSGID carries the very address that rule 3 kills.
  const TestMessage netmail{"Sysop", "Anna", "Netmail", "\x01MSGID: 2:5020/1234 1\rhi\r", 2};
  // The lines end in CR LF here, while the other tests use a bare LF, so both endings are read.
  // Slashes inside the body pattern are escaped because a slash closes it.
  const std::string match =
      "# a node's match file\r\n"
      "keep origin 2:5030/5                        # a friend in a net we kill\r\n"
      "audit from ~\"mass*\" reason \"watching\"\r\n"
      "kill origin 2:5020/1234 reason \"spam node\"\r\n"
      "kill origin 2:5030/*\r\n"
      "\r\n"
      "kill kludge TID ~\"*SpamBot*\" reason robot\r\n"
      "kill body /https?:\\/\\/[a-z0-9.-]*casino/i reason \"casino links\"\r\n"
      "kill subject \"make money fast\" and not area LOCAL\r\n"
      "kill from \"John Doe\" until 2000-01-01\r\n";
  check_run({"common cases",
             "",
             match,
             {
                 {plain, "", false},  // rule 9 expired long ago
                 {node, line("Killed", node, "by match rule: 3 (spam node)"), true},
                 {net, line("Killed", net, "by match rule: 4"), true},
                 {robot, line("Killed", robot, "by match rule: 5 (robot)"), true},
                 {url, line("Killed", url, "by match rule: 6 (casino links)"), true},
                 {flood,
                  line("Audit", flood, "by match rule: 2 (watching)") +
                      line("Killed", flood, "by match rule: 7"),
                  true},
                 {flood_local, line("Audit", flood_local, "by match rule: 2 (watching)"), false},
                 {friendly, "", false},
                 {netmail, "", false},
             }});
}

// All four messages come from the address that both match rules name. Where no audit line appears,
// the rule file has therefore settled the message before the match file was asked: an exemption
// silences the audit as well, and a kill by rule 3 is reported alone.
TEST(MatchRun, TheRuleFileIsAskedFirst) {
  // Addressed to "All", as echo() makes it, so no line of the rule file applies and both match
  // rules get their turn. The copy below differs only in its addressee.
  const TestMessage to_sysop = echo("NET.CHAT", "Anna", "Hi", "text\r", "2:5020/1234");
  TestMessage protected_mail = to_sysop;
  protected_mail.to = "Sysop";
  const TestMessage exempt = echo("FIDO.SYSOP", "Anna", "Hi", "text\r", "2:5020/1234");
  const TestMessage by_rule = echo("NET.CHAT", "Spammer", "Hi", "text\r", "2:5020/1234");
  check_run({"rule file first",
             "N */Sysop\nA FIDO.SYSOP/\nf */Spammer\n",
             "audit origin 2:5020/1234\nkill origin 2:5020/1234\n",
             {
                 {protected_mail, "", false},
                 {exempt, "", false},
                 {by_rule, line("Killed", by_rule, "by rule: 3"), true},
                 {to_sysop,
                  line("Audit", to_sysop, "by match rule: 1") +
                      line("Killed", to_sysop, "by match rule: 2"),
                  true},
             }});
}

TEST(MatchRun, FieldsBeyondTheFirstChunkAndTheWindow) {
  // An Origin line and a URL a chunk and a mapping window behind the start.
  const std::string far(1024 * 1024 + 5000, 'x');
  const TestMessage origin = echo("NET.CHAT", "Anna", "Hi", far + "\r", "2:5020/1234");
  // The address is the default one, which rule 1 does not match, so only the text behind the long
  // line can kill this message.
  const TestMessage url = echo("NET.CHAT", "Anna", "Hi", far + "\rcasino.example\r");
  // The filler has no CR in it and counts as one long line, so the body stays well under the 20
  // lines of the third rule in spite of its 1,053,576 bytes of filler.
  const TestMessage clean = echo("NET.CHAT", "Anna", "Hi", far + "\r");
  check_run({"long bodies",
             "",
             "kill origin 2:5020/1234\nkill body /casino\\.example/\nkill lines > 20\n",
             {
                 {origin, line("Killed", origin, "by match rule: 1"), true},
                 {url, line("Killed", url, "by match rule: 2"), true},
                 {clean, "", false},
             }});
}

TEST(MatchRun, WithoutAMatchFileOrWithAnEmptyOneNothingChanges) {
  const TestMessage spam = echo("NET.CHAT", "Spammer", "Hi", "text\r");
  const TestMessage other = echo("NET.CHAT", "Anna", "Hi", "text\r");
  const MatchRun run{"empty match file",
                     "f */Spammer\n",
                     "# nothing yet\n\n",
                     {{spam, line("Killed", spam, "by rule: 1"), true}, {other, "", false}}};
  check_run(run);
  check_run(run, {"CHAFFER_MATCH="});
  // The empty braces are an empty list, not the default argument: this run gets no CHAFFER_MATCH
  // at all, where the one before gets an empty value.
  check_run(run, {});
}

// Vectorscan, where it is installed, is loaded for body patterns alone: a
// match file without one pays nothing of the dynamic loader's work for it.
TEST(MatchRun, NoBodyPatternLoadsNoVectorscan) {
  TempDir dir;
  write_file(dir.path / "in.pkt", build_packet({echo("NET.CHAT", "Anna", "Hi", "text\r")}));
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "kill from Spammer\nkill subject ~\"*offer*\"\n");
  // LD_DEBUG=files has the dynamic loader write each library it loads to standard error. That
  // output is why this test searches r.err for a name and does not expect it to be empty.
  RunResult r =
      run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg", "LD_DEBUG=files"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("libhs"), std::string::npos) << r.err;
}

TEST(MatchRun, MatchKillsGoToTheQuarantine) {
  TempDir dir;
  fs::create_directory(dir.path / "q");
  const TestMessage spam = echo("NET.CHAT", "Anna", "Hi", "text\r", "2:5020/1234");
  const TestMessage other = echo("NET.CHAT", "Anna", "Hi", "text\r");
  write_file(dir.path / "in.pkt", build_packet({spam, other}));
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "kill origin 2:5020/1234\n");
  RunResult r =
      run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path,
                 {"CHAFFER_MATCH=m.cfg", "CHAFFER_QUARANTINE=" + (dir.path / "q").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet({other})));
  std::vector<fs::path> held;
  for (const auto& entry : fs::directory_iterator(dir.path / "q"))
    if (entry.path().extension() == ".pkt") held.push_back(entry.path());
  // Stops the test here if the count is wrong, since held[0] is used from here on.
  ASSERT_EQ(held.size(), 1u);
  // The copy says which rule of which file killed it; released, it is the
  // message as it came.
  const std::string record = kill_record("m1", 1, "m.cfg", "kill origin 2:5020/1234");
  // Only the time of the kill is masked; the rest of the copy, with its record put in, has to
  // agree byte for byte.
  EXPECT_TRUE(
      same_bytes(mask_kill_stamps(read_file(held[0])), build_packet({with_record(spam, record)})));

  // Released, the message passes the match file as it passes the rule file.
  fs::create_directory(dir.path / "inbound");
  RunResult released = run_binary(CHAFFER_RELEASE_BINARY,
                                  {held[0].string(), (dir.path / "inbound").string()}, dir.path);
  ASSERT_EQ(released.status, 0) << released.err;
  // The release chooses the packet's name, so the test has to look for it in the directory.
  std::vector<fs::path> back;
  for (const auto& entry : fs::directory_iterator(dir.path / "inbound"))
    back.push_back(entry.path());
  ASSERT_EQ(back.size(), 1u);
  // The match file still holds the rule that killed this message. The same quarantine directory is
  // given again because the release ticket is looked for there; it is what lets the packet through
  // unfiltered.
  RunResult again =
      run_binary(kBinary, {back[0].string(), "r.cfg"}, dir.path,
                 {"CHAFFER_MATCH=m.cfg", "CHAFFER_QUARANTINE=" + (dir.path / "q").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(" CHAFFER Released "), std::string::npos) << again.out;
  EXPECT_TRUE(same_bytes(read_file(back[0]), build_packet({spam})));
}

}  // namespace

namespace {

TEST(MatchRun, ABadMatchFileStopsTheRunBeforeThePacketIsTouched) {
  const std::string packet = build_packet({echo("NET.CHAT", "Anna", "Hi", "text\r")});
  struct Case {
    std::string name, match, err;
  } cases[] = {
      {"unknown field", "kill origin 2:5020/1\n\nkill frm x\n",
       "unknown field \"frm\" in line 3 of m.cfg\n"},
      {"a regular expression refused", "kill body /a(/\n",
       "regular expression: missing closing parenthesis in line 1, column 14 of m.cfg\n"},
      {"bad mask", "kill origin 2:50x0/1\n", "bad address mask \"2:50x0/1\" in line 1 of m.cfg\n"},
      {"bad date", "kill from x until 2026-02-30\n",
       "bad date \"2026-02-30\" in line 1 of m.cfg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "in.pkt", packet);
    write_file(dir.path / "r.cfg", "");
    write_file(dir.path / "m.cfg", c.match);
    RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg"});
    EXPECT_EQ(r.status, 1);
    // Not even the processing line is out yet: the match file is read in full before the report
    // begins.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n" + c.err);
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
    EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg", "m.cfg"}));
  }
  // A match file that is named but does not exist is an error, unlike an empty variable, and its
  // message has no line break in front.
  TempDir dir;
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=gone.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "CHAFFER_MATCH=gone.cfg: No such file or directory\n");
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
}

}  // namespace

namespace {

// A pattern that the engine gives up on leaves the message neither matched
// nor unmatched: the run stops with the packet as it was, not passing it.
TEST(MatchRun, APatternThatGivesUpStopsTheRun) {
  TempDir dir;
  // The "!" keeps $ from matching after the letters, so the engine tries the ways to split 40 of
  // them between the two nested repeats, 2^39 from the first place alone, and meets its limit.
  const std::string packet =
      build_packet({{"All", "Anna", "Hi", "AREA:X\r" + std::string(40, 'a') + "!", 2}});
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  // The first rule matches nothing and is there so that the error has to name rule 2, the one that
  // gave up.
  write_file(dir.path / "m.cfg", "kill from nobody\nkill body /(a+)+$/\n");
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_time_stamps(r.out), processing());
  // Offset 58 is the first message: a type 2 packet header is 58 bytes long.
  EXPECT_EQ(r.err,
            "in.pkt: message at offset 58: match rule 2 gave up on it: match limit exceeded\n");
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg", "m.cfg"}));
}

// A body made so that every place takes the engine just under its limit
// (4,096 lines that ran for minutes) stops the run the same way, once the
// message has had its processor time.
TEST(MatchRun, AMessageThatOutrunsTheBudgetStopsTheRun) {
  TempDir dir;
  std::string body = "AREA:X\r";
  // With 22 letters there are 2^21, about two million, splits from the first place of a line,
  // against 2^39 in the test before. No single try has to fail, but the work adds up over 4,096
  // lines, which is why the time is limited for the message as a whole.
  for (int i = 0; i < 4096; ++i) body += std::string(22, 'a') + "!\r";
  const std::string packet = build_packet({{"All", "Anna", "Hi", body, 2}});
  write_file(dir.path / "in.pkt", packet);
  write_file(dir.path / "r.cfg", "");
  write_file(dir.path / "m.cfg", "kill from nobody\nkill body /(a+)+$/\n");
  RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_time_stamps(r.out), processing());
  EXPECT_EQ(r.err,
            "in.pkt: message at offset 58: match rule 2 gave up on it: matching it took more than "
            "5 seconds of processor time\n");
  EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
  EXPECT_EQ(list_files(dir.path), (std::set<std::string>{"in.pkt", "r.cfg", "m.cfg"}));
}

}  // namespace
