// End to end with rules: what is killed is left out and reported, everything
// else passes byte for byte, and a bad rule file stops before the packet.
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/packet_builder.h"

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);

struct Mail {
  TestMessage message;
  int killed_by;  // 0: kept
};

// The run over these mails: the packet, the report with a killed line for
// each mail that a rule kills, and the packet of the rest.
E2ECase case_of(const std::string& name, const std::vector<Mail>& mails, const std::string& rules) {
  std::vector<TestMessage> all, kept;
  std::string out = processing();
  int kills = 0;
  for (const Mail& m : mails) {
    all.push_back(m.message);
    if (m.killed_by == 0) {
      kept.push_back(m.message);
      continue;
    }
    ++kills;
    std::string area = m.message.body.substr(5, m.message.body.find('\r') - 5);
    out += killed(area, m.message.from, m.message.to, m.message.subject, m.killed_by);
  }
  return {.name = name,
          .packet = build_packet(all),
          .rules = rules,
          .out = out + summary(kills, static_cast<int>(mails.size())),
          .packet_after = build_packet(kept)};
}

TEST(Kill, RealisticPacket) {
  const std::string rules =
      "; rules of a small node\r\n"
      "A FIDO.SYSOP/\r\n"          // 1: this area is never touched
      "N */Sysop\r\n"              // 2: mail to the sysop is kept
      "f */Spam Sender\r\n"        // 3
      "t NET.CHAT/All Robots\r\n"  // 4
      "s */Buy now\r\n"            // 5
      "F LOCAL.ANN/Moderator\r\n"  // 6: only the moderator writes here
      "T LOCAL.QA/Helpdesk\r\n"    // 7
      "S NEWS/Daily news\r\n"      // 8
      "f Mixed.Case/Anyone\r\n";   // 9: the tag compares without regard to case
  auto echo = [](std::string area, std::string from, std::string to, std::string subject,
                 std::string text = "Some text.\r") {
    return TestMessage{to, from, subject,
                       "AREA:" + area + "\r\x01MSGID: 2:5020/1 12345678\r" + text +
                           "--- \r * Origin: a node (2:5020/1)\r",
                       2};
  };
  std::vector<Mail> mails = {
      {echo("NET.CHAT", "John Doe", "All", "Hello"), 0},
      {echo("NET.CHAT", "SPAM sender", "All", "Hi"), 3},
      {echo("NET.CHAT", "Spam Sender", "Sysop", "Buy now"), 0},  // protected by rule 2
      {echo("FIDO.SYSOP", "Spam Sender", "All", "Buy now"), 0},  // exempt area
      {echo("fido.sysop", "Spam Sender", "All", "Buy now"), 0},  // exempt without case
      {{"Jane", "Spam Sender", "Buy now", "A netmail to Jane\r", 2}, 0},
      {echo("NET.CHAT", "Bot", "all robots", "Beep"), 4},
      {echo("OTHER", "Bot", "All Robots", "Beep"), 0},
      {echo("OTHER", "Jim", "All", "buy NOW"), 5},
      {echo("OTHER", "Jim", "All", "Buy now please"), 0},
      {echo("LOCAL.ANN", "moderator", "All", "Rules"), 0},
      {echo("LOCAL.ANN", "Jim", "All", "Question", std::string(70000, 'q')), 6},
      {echo("LOCAL.QA", "Jim", "Helpdesk", "Printer"), 0},
      {echo("LOCAL.QA", "Jim", "Bob", "Printer"), 7},
      {echo("NEWS", "Newsbot", "All", "Daily News"), 0},
      {echo("NEWS", "Newsbot", "All", "Breaking"), 8},
      {echo("Mixed.Case", "Anyone", "All", "x"), 9},  // reported as the message spells it
      {echo("MIXED.CASE", "Anyone", "All", "x"), 9},
      {echo("NET.CHAT", "Ann", "All", "Long", std::string(90000, 'L')), 0},
  };
  check_case(case_of("realistic packet", mails, rules), kBinary);

  // Killing every message leaves header and end; both counts are the same.
  std::vector<TestMessage> spam(3, echo("NET.CHAT", "Spam Sender", "All", "x"));
  std::string every = processing();
  for (int i = 0; i < 3; ++i) every += killed("NET.CHAT", "Spam Sender", "All", "x", 3);
  check_case({.name = "every message killed",
              .packet = build_packet(spam),
              .rules = rules,
              .out = every + summary(3, 3),
              .packet_after = build_packet({})},
             kBinary);
}

// A twit list grown past 100 rules: the killed lines count on, to the last
// rule that a file may have.
TEST(Kill, RuleNumbersBeyondAHundred) {
  std::string rules = "; a long list\r\n";
  for (int i = 1; i <= 65535; ++i) {
    if (i == 101)
      rules += "f */Spam Sender\r\n";
    else if (i == 4321)
      rules += "s NET.CHAT/Buy now\r\n";
    else if (i == 65535)
      rules += "F LOCAL.ANN/Moderator\r\n";
    else
      rules += "f AREA." + std::to_string(i % 700) + "/Gone Quiet " + std::to_string(i) + "\r\n";
  }
  auto echo = [](std::string area, std::string from, std::string subject) {
    return TestMessage{"All", from, subject, "AREA:" + area + "\rSome text.\r", 2};
  };
  std::vector<Mail> mails = {
      {echo("NET.CHAT", "John Doe", "Hello"), 0},    {echo("NET.CHAT", "Spam Sender", "Hi"), 101},
      {echo("net.chat", "Jim", "buy now"), 4321},    {echo("LOCAL.ANN", "Moderator", "Rules"), 0},
      {echo("Local.Ann", "Jim", "Question"), 65535}, {echo("area.9", "Gone Quiet 9", "Back"), 9},
      {echo("AREA.10", "Gone Quiet 9", "Back"), 0},
  };
  check_case(case_of("65535 rules", mails, rules), kBinary);
}

TEST(Kill, RejectedRuleFileLeavesThePacketAlone) {
  std::string packet = build_packet({{}});
  std::string many;
  for (int i = 0; i < 65536; ++i) many += "f */x\n";
  std::vector<E2ECase> cases = {
      {.name = "an empty line",
       .packet = packet,
       .rules = "f */a\n\nf */b\n",
       .status = 1,
       .err = "\nLine 2 of r.cfg is empty: a blank line needs its ';'\n",
       .packet_after = packet},
      {.name = "no slash",
       .packet = packet,
       .rules = ";c\n;c\nf ECHO\n",
       .status = 1,
       .err = "\nNo '/' in line 3 of r.cfg\n",
       .packet_after = packet},
      {.name = "too many rules",
       .packet = packet,
       .rules = many,
       .status = 1,
       .err = "\nMore than 65535 rules in line 65536 of r.cfg\n",
       .packet_after = packet},
      {.name = "rule path is a directory",
       .packet = packet,
       .args = {"in.pkt", "."},
       .status = 1,
       .err = ".: Is a directory\n",
       .packet_after = packet},
  };
  for (const E2ECase& c : cases) check_case(c, kBinary);
}

// The sysop's own files may come through a pipe, as a script that makes them
// gives them ("chaffer PACKET <(make-rules)"); only the packet must be a
// plain file. Run through bash, which makes the pipes.
TEST(Kill, RuleAndMatchFilesFromAPipe) {
  if (is_windows_program(kBinary) || is_emulated_program(kBinary))
    GTEST_SKIP() << "bash runs the program itself, with no emulator between";
  const TestMessage spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
  const std::string packet = build_packet({{}, spam});
  const std::string kept = build_packet({{}});
  auto through_bash = [&](const std::string& script) {
    return std::vector<std::string>{"-c", script, kBinary};
  };
  const std::vector<E2ECase> cases = {
      {.name = "the rule file",
       .packet = packet,
       .args = through_bash("exec \"$0\" in.pkt <(printf 'f */Spammer\\n')"),
       .out = processing() + killed("SPAM", "Spammer", "All", "Buy", 1) + summary(1, 2),
       .packet_after = kept},
      {.name = "the match file",
       .packet = packet,
       .args = through_bash(
           "CHAFFER_MATCH=/dev/fd/3 exec \"$0\" in.pkt r.cfg 3< <(printf 'kill from Spammer\\n')"),
       .out = processing() +
              "\n<TS> CHAFFER Killed SPAM: Spammer to All Subj:Buy by match rule: 1" +
              summary(1, 2),
       .packet_after = kept},
      {.name = "a bad line in a piped rule file names the pipe",
       .packet = packet,
       .args = through_bash("exec \"$0\" in.pkt 3< <(printf 'f */a\\n\\n') /dev/fd/3"),
       .status = 1,
       .err = "\nLine 2 of /dev/fd/3 is empty: a blank line needs its ';'\n",
       .packet_after = packet},
  };
  for (const E2ECase& c : cases) check_case(c, "/bin/bash");
}

}  // namespace
