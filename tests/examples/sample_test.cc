// The files in examples/ are what the README and the manual pages show: the
// sample packet is made here, and the example rules are run over it.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/packet_builder.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

const fs::path kExamples = fs::path(CHAFFER_SOURCE_DIR) / "examples";

std::string echo_text(const std::string& area, const std::string& text, int serial) {
  return "AREA:" + area + "\r\x01MSGID: 2:5020/1 " + std::to_string(1000 + serial) + "\r" + text +
         "\r--- \r * Origin: a small node (2:5020/1)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r";
}

const TestMessage kHello{"All", "John Doe", "Hello", echo_text("NET.CHAT", "Hello, everybody.", 1)};
const TestMessage kSpam{"All", "Spam Sender", "Buy now",
                        echo_text("NET.CHAT", "Cheap watches!", 2)};
const TestMessage kQuestion{"All", "Jim", "Question",
                            echo_text("LOCAL.ANN", "Where is the meeting?", 3)};
const TestMessage kNetmail{"Sysop", "Spam Sender", "Buy now",
                           "\x01INTL 2:5020/2 2:5020/1\rSorry for the noise.\r"};
// The month counts from 0 in a packet header, so this is the 3rd of April,
// the date the messages carry.
const TestDate kDate{1996, 3, 3, 9, 5, 0};

// The builder fills the header's last 20 bytes with a pattern, for the
// tests that see them pass unchanged; a sysop's tosser reads the 2+
// fields there (crashmail took them for zone 43432), so the sample's are
// zero, as a plain type-2 header has them.
std::string sample_packet(const std::vector<TestMessage>& messages = {kHello, kSpam, kQuestion,
                                                                      kNetmail}) {
  std::string packet = build_packet(messages, kDate);
  packet.replace(38, 20, 20, '\0');
  return packet;
}

// CHAFFER_WRITE_SAMPLE=1 writes the packet anew after a change here.
TEST(Examples, SamplePacketIsTheOneBuiltHere) {
  if (std::getenv("CHAFFER_WRITE_SAMPLE")) write_file(kExamples / "sample.pkt", sample_packet());
  EXPECT_TRUE(same_bytes(read_file(kExamples / "sample.pkt"), sample_packet()));
}

TEST(Examples, ExampleRulesOverTheSamplePacket) {
  TempDir dir;
  write_file(dir.path / "0000abcd.pkt", sample_packet());
  const std::string rules = (kExamples / "chaffer.rules").string();

  RunResult check = run_binary(CHAFFER_CHECK_BINARY, {"0000abcd.pkt", rules}, dir.path);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out,
            "1 area NET.CHAT from \"John Doe\" to \"All\" subj \"Hello\": keep\n"
            "2 area NET.CHAT from \"Spam Sender\" to \"All\" subj \"Buy now\": kill by rule 3"
            " (line 25) \"f */Spam Sender\"\n"
            "3 area LOCAL.ANN from \"Jim\" to \"All\" subj \"Question\": kill by rule 5"
            " (line 28) \"F LOCAL.ANN/Moderator\"\n"
            "4 netmail from \"Spam Sender\" to \"Sysop\" subj \"Buy now\": keep\n"
            "4 messages: 2 kept, 2 killed\n");

  RunResult run = run_binary(CHAFFER_BINARY, {"0000abcd.pkt", rules}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(mask_time_stamps(run.out),
            "\n<TS> CHAFFER Processing packet  : 0000abcd.pkt, 03.03.1996 09:05:00"
            "\n<TS> CHAFFER Killed NET.CHAT: Spam Sender to All Subj:Buy now by rule: 3"
            "\n<TS> CHAFFER Killed LOCAL.ANN: Jim to All Subj:Question by rule: 5"
            "\n<TS> CHAFFER Killed: 2/4 in 0s");
  EXPECT_TRUE(same_bytes(read_file(dir.path / "0000abcd.pkt"), sample_packet({kHello, kNetmail})));
}

}  // namespace
