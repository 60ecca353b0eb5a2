// The many-pattern scan as this build has it: the library built in must find
// every match of the patterns it has been seen to miss, at every place around
// its vectors (CI fails on a target whose library misses, rather than let the
// run refuse it quietly), and the file that keeps its compiled database
// between runs is used only while it is whole and of the same set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "match/pattern.h"
#include "support/run_binary.h"

namespace {

namespace fs = std::filesystem;

Pattern regex(const std::string& source, bool caseless = false) {
  Pattern p;
  PatternError error;
  EXPECT_TRUE(compile_regex(source, caseless, p, error)) << source << ": " << error.message;
  return p;
}

bool names(const PatternSet& set, const std::string& text, uint32_t pattern) {
  std::vector<uint32_t> maybe;
  patterns_that_may_match(set, text.data(), text.size(), maybe);
  return std::find(maybe.begin(), maybe.end(), pattern) != maybe.end();
}

TEST(PatternSetLibrary, WhatIsBuiltInPassesItsProbeHere) {
  const PatternSetLibrary library = pattern_set_library();
  switch (library.state) {
    case PatternSetLibrary::State::none:
      GTEST_SKIP() << library.reason;
    case PatternSetLibrary::State::missing:
      GTEST_SKIP() << library.reason << " (it is loaded, not linked, in this build)";
    case PatternSetLibrary::State::refused:
      FAIL() << library.reason << ": on this processor every body pattern would be asked one "
             << "by one; build with libhyperscan-dev (x86-64)";
    case PatternSetLibrary::State::used:
      break;
  }
#if defined(CHAFFER_HS_LINKED)
  EXPECT_TRUE(library.linked);
  EXPECT_EQ(library.name.rfind("Hyperscan 5.", 0), 0u) << library.name;
#endif
}

// Beyond the probe: the patterns that Vectorscan 5.4.9 missed on a processor
// with AVX-512 past a scan's first 64 bytes, and others that are looked for
// by a literal, each placed at every byte of a 300-byte text. Where the
// library is not used, every pattern is named anyway.
TEST(PatternSetLibrary, NamesAPatternWhereverItsMatchLies) {
  struct Case {
    const char* regex;
    std::string match;
  };
  const std::vector<Case> cases = {{"!", "!"},
                                   {"\\$\\d", "$5"},
                                   {"Y.*Z", "Y-Z"},
                                   {"buy now", "buy now"},
                                   {"(?i)casino", "CaSiNo"},
                                   {"a[0-9]{3}b", "a123b"},
                                   {"x\\r\\ny", "x\r\ny"}};
  std::vector<Pattern> patterns;
  for (const Case& c : cases) patterns.push_back(regex(c.regex));
  const PatternSet set = make_pattern_set(patterns);
  for (std::size_t p = 0; p < cases.size(); ++p) {
    const std::string& m = cases[p].match;
    for (std::size_t at = 0; at + m.size() <= 300; ++at) {
      std::string text(300, '.');
      text.replace(at, m.size(), m);
      ASSERT_TRUE(names(set, text, static_cast<uint32_t>(p)))
          << cases[p].regex << " at " << at << " (" << pattern_set_library().name << ")";
    }
  }
}

// --- The kept database -----------------------------------------------------

const std::string kKey(16, 'k');

KeptPatternSet sample() { return {{0, 2, 5}, {1}, std::string("database\0bytes", 14)}; }

std::string bytes_of(const fs::path& path) { return read_file(path); }

TEST(KeptPatternSet, ReadsBackWhatWasWritten) {
  TempDir dir;
  const std::string path = (dir.path / "m.compiled").string();
  ASSERT_TRUE(write_kept_pattern_set(path, kKey, sample()));
  KeptPatternSet back;
  ASSERT_TRUE(read_kept_pattern_set(path, kKey, back));
  EXPECT_EQ(back.ids, sample().ids);
  EXPECT_EQ(back.refused, sample().refused);
  EXPECT_EQ(back.database, sample().database);
  // Only its own user may write it, and no name of the writing is left.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // Another key is another set, library or processor.
  EXPECT_FALSE(read_kept_pattern_set(path, std::string(16, 'K'), back));
}

TEST(KeptPatternSet, RefusesEveryDamage) {
  TempDir dir;
  const fs::path good = dir.path / "good";
  ASSERT_TRUE(write_kept_pattern_set(good.string(), kKey, sample()));
  const std::string whole = bytes_of(good);
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"empty", ""},
      {"cut short by one byte", whole.substr(0, whole.size() - 1)},
      {"cut short to half", whole.substr(0, whole.size() / 2)},
      {"one byte more", whole + "x"},
      {"twice over", whole + whole},
  };
  // Every byte, flipped in turn: the magic, the key, the counts, the ids,
  // the database and the hash itself.
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    damaged.push_back({"byte " + std::to_string(at) + " flipped", flipped});
  }
  for (const auto& [what, bytes] : damaged) {
    const fs::path path = dir.path / "damaged";
    write_file(path, bytes);
    ::chmod(path.c_str(), 0600);
    KeptPatternSet back;
    EXPECT_FALSE(read_kept_pattern_set(path.string(), kKey, back)) << what;
  }
}

TEST(KeptPatternSet, ReadsOnlyAPlainFileOfItsOwnThatNoOneElseMayWrite) {
  TempDir dir;
  const fs::path good = dir.path / "good";
  ASSERT_TRUE(write_kept_pattern_set(good.string(), kKey, sample()));
  KeptPatternSet back;
  // A link to a good file is not followed: whoever may write the directory
  // could point it anywhere.
  fs::create_symlink(good, dir.path / "link");
  EXPECT_FALSE(read_kept_pattern_set((dir.path / "link").string(), kKey, back));
  for (unsigned mode : {0620u, 0602u, 0666u}) {
    ASSERT_EQ(::chmod(good.c_str(), mode), 0);
    EXPECT_FALSE(read_kept_pattern_set(good.string(), kKey, back)) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
  EXPECT_TRUE(read_kept_pattern_set(good.string(), kKey, back));
  // A FIFO would hold the run for ever, a directory is no file.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_kept_pattern_set((dir.path / "fifo").string(), kKey, back));
  fs::create_directory(dir.path / "dir");
  EXPECT_FALSE(read_kept_pattern_set((dir.path / "dir").string(), kKey, back));
  EXPECT_FALSE(read_kept_pattern_set((dir.path / "missing").string(), kKey, back));
  // In place of a link or a FIFO, the writing puts a file of its own: the
  // name is replaced, never what it pointed at.
  ASSERT_TRUE(write_kept_pattern_set((dir.path / "link").string(), kKey, sample()));
  EXPECT_FALSE(fs::is_symlink(dir.path / "link"));
  EXPECT_TRUE(read_kept_pattern_set((dir.path / "link").string(), kKey, back));
  ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
  EXPECT_TRUE(read_kept_pattern_set(good.string(), kKey, back));
}

// make_pattern_set with a file: the first set writes it, the same set again
// takes it as it is, and a damaged or another set's file is replaced by what
// compiling makes; the answers are the same every time.
TEST(KeptPatternSet, TheSameSetIsCompiledOnce) {
  if (pattern_set_library().state != PatternSetLibrary::State::used)
    GTEST_SKIP() << pattern_set_library().reason;
  TempDir dir;
  const std::string kept = (dir.path / "m.compiled").string();
  std::vector<Pattern> patterns;
  for (int i = 0; i < 100; ++i) patterns.push_back(regex("offer" + std::to_string(i) + "\\b"));
  // One that the prefilter or the library does not take: asked every time.
  patterns.push_back(regex("(?<=x)y"));
  auto check = [&](const PatternSet& set) {
    EXPECT_TRUE(names(set, "a good offer17 here", 17));
    EXPECT_FALSE(names(set, "a good offer17 here", 18));
    EXPECT_TRUE(names(set, "xy", 100));
  };
  auto inode = [&] {
    struct stat st;
    EXPECT_EQ(::stat(kept.c_str(), &st), 0);
    return st.st_ino;
  };

  check(make_pattern_set(patterns, kept));
  ASSERT_TRUE(fs::is_regular_file(kept));
  const std::string first = bytes_of(kept);
  const ino_t written = inode();
  check(make_pattern_set(patterns, kept));
  EXPECT_EQ(inode(), written) << "compiled and written again";

  std::string damaged = first;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  write_file(kept, damaged);
  ::chmod(kept.c_str(), 0600);
  check(make_pattern_set(patterns, kept));
  EXPECT_EQ(bytes_of(kept), first);

  // Another set (one pattern caseless now) is another key.
  std::vector<Pattern> other = patterns;
  other[3] = regex("offer3\\b", true);
  const PatternSet changed = make_pattern_set(other, kept);
  EXPECT_TRUE(names(changed, "OFFER3", 3));
  EXPECT_NE(bytes_of(kept), first);
  check(make_pattern_set(patterns, kept));
  EXPECT_EQ(bytes_of(kept), first);

  // A few patterns compile in milliseconds: no file for them.
  const std::string small = (dir.path / "small.compiled").string();
  make_pattern_set({regex("a"), regex("b")}, small);
  EXPECT_FALSE(fs::exists(small));
}

}  // namespace
