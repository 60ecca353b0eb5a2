#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "run/run_files.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Runs choose_temp_name with the working directory set to dir.
std::string temp_name_in(const fs::path& dir) {
  fs::path here = fs::current_path();
  fs::current_path(dir);
  std::string name = choose_temp_name([](const char* n) { return os::name_state(n) != os::NameState::free; });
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
