// End to end: a release into an inbound, then a round of the real
// chaffer-inbound over it with the quarantine: the released packet passes as
// chaffer-release wrote it, and nothing is killed into the quarantine again.
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

// Runs two real binaries in turn over one temporary directory, where the inbound "in" and the
// quarantine "q" carry the state from step to step. The first round moves the killed message into
// q, the release puts it back into in, and the second round, with the same rules and environment,
// has to leave it there.
const std::string kInbound = CHAFFER_INBOUND_BINARY;
const std::string kRelease = CHAFFER_RELEASE_BINARY;

TestMessage echo(const std::string& from, const std::string& subject) {
  return {"All", from, subject, "AREA:TALK\r\x01MSGID: 2:5020/1 1\rSome text.\r", 2};
}

// The files of dir by name, one level.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no specified order, so sort to let callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReleaseInbound, ReleasedPacketPassesARound) {
  const TestMessage hello = echo("John Doe", "Hello"), spam = echo("Spam Sender", "Buy now");
  TempDir top;
  const fs::path in = top.path / "in", q = top.path / "q";
  fs::create_directory(in);
  fs::create_directory(q);
  write_file(top.path / "r.cfg", "f */Spam Sender\n");
  // The message to be killed sits between two that stay, so the packet should end as {hello,
  // hello}.
  write_file(in / "00000002.pkt", build_packet({hello, spam, hello}));
  const std::vector<std::string> env = {"CHAFFER_RECOVER=true", "CHAFFER_QUARANTINE=" + q.string()};

  RunResult round = run_binary(kInbound, {"in", "r.cfg"}, top.path, env);
  ASSERT_EQ(round.status, 0) << round.err;
  std::vector<std::string> quarantined = names_in(q);
  // Fatal, since quarantined[0] is used below.
  ASSERT_EQ(quarantined.size(), 1u);

  RunResult release = run_binary(kRelease, {"q/" + quarantined[0], "in"}, top.path);
  ASSERT_EQ(release.status, 0) << release.err;
  std::smatch m;
  // m holds iterators into this string, so it must stay alive and unchanged until name is copied
  // out.
  const std::string said = release.out;
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(in/([0-9a-f]{8}\.pkt), none left)")));
  const std::string name = m[1];
  const std::string released = build_packet({spam});
  ASSERT_TRUE(same_bytes(read_file(in / name), released));

  round = run_binary(kInbound, {"in", "r.cfg"}, top.path, env);
  EXPECT_EQ(round.status, 0) << round.err;
  EXPECT_EQ(round.err, "");
  EXPECT_NE(mask_time_stamps(round.out).find("\n<TS> CHAFFER Released " + name +
                                             ": passed unfiltered, as chaffer-release wrote it"),
            std::string::npos)
      << round.out;
  // Same bytes as before the round, although r.cfg still matches the sender.
  EXPECT_TRUE(same_bytes(read_file(in / name), released));
  EXPECT_TRUE(same_bytes(read_file(in / "00000002.pkt"), build_packet({hello, hello})));
  // Releasing every message deleted the quarantine packet, so only the ticket remains; a second
  // kill would add a file here.
  EXPECT_EQ(names_in(q), std::vector<std::string>{name + ".released"});
}

}  // namespace
