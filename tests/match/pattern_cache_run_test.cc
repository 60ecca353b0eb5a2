// End to end: a match file's body patterns are compiled once. The first run
// leaves their compiled form beside the match file (beside the state file
// where there is one), the next runs take it as it is, and one that is
// damaged, or a link put in its place, is compiled again and replaced; every
// run kills exactly what the rules say.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "match/pattern.h"
#include "support/e2e.h"
#include "support/packet_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = program_under_test("CHAFFER_TEST_BINARY", CHAFFER_BINARY);

TestMessage echo(const std::string& from, const std::string& text) {
  return TestMessage{"All", from, "Hi",
                     "AREA:NET.CHAT\r\x01MSGID: 2:5020/1 1234abcd\r" + text +
                         "--- \r * Origin: a node (2:5020/1)\rSEEN-BY: 5020/1 2\r",
                     2};
}

// Whether the binary under test keeps compiled sets: the build's own, with
// its library in use (as this process finds it on the same machine).
bool keeps_sets() {
  return kBinary == CHAFFER_BINARY && pattern_set_library().state == PatternSetLibrary::State::used;
}

ino_t inode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

struct Place {
  const char* name;
  std::string state_line;  ///< the match file's first line
  std::string kept;        ///< where the compiled form goes, from the directory
};

TEST(PatternCacheRun, ASecondRunTakesTheCompiledPatternsAndADamagedFileIsReplaced) {
  std::vector<Place> places = {{"beside the match file", "", "m.cfg.compiled"}};
#if defined(CHAFFER_HAVE_SQLITE)
  places.push_back({"beside the state file", "state spool/counts.state\n", "spool/m.cfg.compiled"});
#endif
  const TestMessage spam = echo("Anna", "a good offer17 for you\r");
  const TestMessage other = echo("Boris", "no offer here\r");
  std::string match;
  for (int i = 0; i < 100; ++i)
    match += "kill body /offer" + std::to_string(i) + "\\b/ reason \"offer " + std::to_string(i) +
             "\"\n";
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    TempDir dir;
    fs::create_directory(dir.path / "spool");
    write_file(dir.path / "r.cfg", "");
    write_file(dir.path / "m.cfg", place.state_line + match);
    const fs::path kept = dir.path / place.kept;
    auto run = [&](const char* what) {
      SCOPED_TRACE(what);
      write_file(dir.path / "in.pkt", build_packet({spam, other}));
      RunResult r = run_binary(kBinary, {"in.pkt", "r.cfg"}, dir.path, {"CHAFFER_MATCH=m.cfg"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(mask_time_stamps(r.out),
                processing() + "\n<TS> CHAFFER Killed NET.CHAT: Anna to All Subj:Hi " +
                    "by match rule: 18 (offer 17)" + summary(1, 2));
      EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), build_packet({other})));
    };
    // What the counting leaves beside its state file is the state module's.
    auto files = [&] {
      std::set<std::string> names;
      for (const std::string& name : list_files(dir.path))
        if (name.rfind("spool/counts.state", 0) != 0) names.insert(name);
      return names;
    };
    std::set<std::string> left = {"in.pkt", "r.cfg", "m.cfg", "spool/"};

    run("the first run");
    if (!keeps_sets()) {
      // Nothing kept where nothing is compiled.
      EXPECT_FALSE(fs::exists(kept));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(kept));
    left.insert(place.kept);
    EXPECT_EQ(files(), left);
    const std::string first = read_file(kept);
    const ino_t written = inode_of(kept);

    run("the second run");
    EXPECT_EQ(inode_of(kept), written) << "compiled and written again";
    EXPECT_EQ(read_file(kept), first);

    std::string damaged = first;
    damaged[damaged.size() - 40] = static_cast<char>(damaged[damaged.size() - 40] ^ 1);
    write_file(kept, damaged);
    run("a damaged file");
    EXPECT_EQ(read_file(kept), first);

    // A link in its place is not followed, and what it names is not touched.
    write_file(dir.path / "target", first);
    fs::remove(kept);
    fs::create_symlink(dir.path / "target", kept);
    run("a link");
    EXPECT_FALSE(fs::is_symlink(kept));
    EXPECT_EQ(read_file(kept), first);
    EXPECT_EQ(read_file(dir.path / "target"), first);
    fs::remove(dir.path / "target");
    EXPECT_EQ(files(), left);
  }
}

}  // namespace
