#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "program/run_names.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Runs choose_temp_name with the working directory set to dir.
std::string temp_name_in(const fs::path& dir) {
  fs::path here = fs::current_path();
  fs::current_path(dir);
  std::string name =
      choose_temp_name([](const char* n) { return os::name_state(n) != os::NameState::free; });
  fs::current_path(here);
  return name;
}

TEST(TempName, FirstFreeInOrder) {
  TempDir dir;
  EXPECT_EQ(temp_name_in(dir.path), "TAA.AAA");
  write_file(dir.path / "TAA.AAA", "x");
  EXPECT_EQ(temp_name_in(dir.path), "TAA.AAB");
  fs::create_directory(dir.path / "TAA.AAB");
  EXPECT_EQ(temp_name_in(dir.path), "TAA.AAC");
  // A dangling link is taken too: the move must not go through it.
  fs::create_symlink("nowhere", dir.path / "TAA.AAC");
  EXPECT_EQ(temp_name_in(dir.path), "TAA.AAD");
  for (char c = 'D'; c <= 'Z'; ++c) write_file(dir.path / (std::string("TAA.AA") + c), "");
  EXPECT_EQ(temp_name_in(dir.path), "TAA.ABA");
}

// A directory in which every name that comes before first_free is taken. The
// names count up as their letters do, so a plain comparison tells which; the
// fake notes every name it is asked about, to show that none is skipped,
// asked twice or of another shape.
struct FakeDirectory {
  static inline const char* first_free = "";
  static inline long asked = 0;
  static inline char last[8] = "";
  static inline bool in_order = true;

  static bool exists(const char* name) {
    ++asked;
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    bool shape = name[0] == 'T' && letter(name[1]) && letter(name[2]) && name[3] == '.' &&
                 letter(name[4]) && letter(name[5]) && letter(name[6]) && name[7] == '\0';
    if (!shape || std::memcmp(last, name, 8) >= 0) in_order = false;
    if (shape) std::memcpy(last, name, 8);
    return std::strcmp(name, first_free) < 0;
  }
};

// Where a name stands in the order, counted from 0 at TAA.AAA.
long place(const std::string& name) {
  long n = 0;
  for (std::size_t i : {1u, 2u, 4u, 5u, 6u}) n = n * 26 + (name[i] - 'A');
  return n;
}

TEST(TempName, CountsThroughEveryNameInOrder) {
  const long all_names = 26L * 26 * 26 * 26 * 26;
  struct Case {
    const char* first_free;
    std::string name;
    long asked;
  } cases[] = {
      {"TAA.AAA", "TAA.AAA", 1},
      {"TAA.AAB", "TAA.AAB", 2},
      {"TAA.ABA", "TAA.ABA", place("TAA.ABA") + 1},  // TAA.AAZ, then a carry
      {"TAA.BAA", "TAA.BAA", place("TAA.BAA") + 1},  // TAA.AZZ: a carry over two letters
      {"TAB.AAA", "TAB.AAA", place("TAB.AAA") + 1},  // TAA.ZZZ: the carry over the dot
      {"TBA.AAA", "TBA.AAA", place("TBA.AAA") + 1},  // TAZ.ZZZ: over every letter and the dot
      {"U", "TZZ.ZZZ", all_names},                   // every name taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_free);
    FakeDirectory::first_free = c.first_free;
    FakeDirectory::asked = 0;
    FakeDirectory::last[0] = '\0';
    FakeDirectory::in_order = true;
    EXPECT_EQ(choose_temp_name(FakeDirectory::exists), c.name);
    EXPECT_EQ(FakeDirectory::asked, c.asked);
    EXPECT_TRUE(FakeDirectory::in_order) << "after " << FakeDirectory::last;
  }
}

// chaffer-recover knows a run's files by this shape alone: every name a run
// may choose must have it, and nothing near it may.
TEST(TempName, ShapeOfEveryCandidate) {
  std::string name = "TAA.AAA";
  long count = 1;
  EXPECT_TRUE(is_temp_name(name));
  while (next_temp_name(name)) {
    ++count;
    if (!is_temp_name(name)) FAIL() << name;
  }
  EXPECT_EQ(count, 26L * 26 * 26 * 26 * 26);
  for (const char* near : {"TAA.AA", "TAA.AAAA", "tAA.AAA", "UAA.AAA", "TAa.AAA", "TAA.AA@",
                           "TAA.AA[", "TAAAAAA", "TAA_AAA", "T1A.AAA", ""})
    EXPECT_FALSE(is_temp_name(near)) << near;
}

}  // namespace
