// --help and --version, the same on every program: the usage that a wrong
// call prints, but on standard output and with status 0; the version on a
// line of its own. Either among other arguments is no such request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace {

struct Program {
  const char* name;
  std::string binary;
};

std::vector<Program> programs() {
  std::vector<Program> all = {
      {"chaffer", CHAFFER_BINARY},
      {"chaffer-check", CHAFFER_CHECK_BINARY},
      {"chaffer-recover", CHAFFER_RECOVER_BINARY},
      {"chaffer-release", CHAFFER_RELEASE_BINARY},
  };
#ifdef CHAFFER_INBOUND_BINARY
  all.push_back({"chaffer-inbound", CHAFFER_INBOUND_BINARY});
#endif
  return all;
}

TEST(Help, EveryProgramAnswersHelpAndVersion) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const std::string shown = shown_program_name(p.binary);
    RunResult wrong = run_binary(p.binary, {}, dir.path);
    ASSERT_EQ(wrong.status, 1);
    ASSERT_EQ(wrong.err.rfind("Usage: " + shown + " ", 0), 0u) << wrong.err;
    EXPECT_TRUE(wrong.err.ends_with("\n       " + shown + " --help | --version\n")) << wrong.err;

    RunResult help = run_binary(p.binary, {"--help"}, dir.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, wrong.err);
    EXPECT_EQ(help.err, "");

    RunResult version = run_binary(p.binary, {"--version"}, dir.path);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " + CHAFFER_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    // Nothing was read or made for either.
    EXPECT_TRUE(list_files(dir.path).empty());

    // A help that cannot be printed is no success.
    RunResult full = run_binary(p.binary, {"--help"}, dir.path, {}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "stdout: No space left on device\n");
  }
}

}  // namespace
