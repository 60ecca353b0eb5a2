// Runs the real chaffer in a working directory of its own and collects what
// it leaves: exit status, both streams and the files.
#ifndef CHAFFER_TESTS_RUN_BINARY_H
#define CHAFFER_TESTS_RUN_BINARY_H

#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct RunResult {
  int status;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs binary with argv[0] = binary and args, in cwd, with extra environment
/// entries ("NAME=value") added to the test's own; standard output goes to
/// stdout_to instead of being collected when that is given.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::vector<std::string>& env = {},
                     const char* stdout_to = nullptr);

/// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

/// Names of everything below dir, relative to it, directories with a '/'.
std::set<std::string> list_files(const std::filesystem::path& dir);

/// The report lines with each time stamp replaced by "<TS>"; a stamp of the
/// wrong shape stays and makes the comparison fail.
std::string mask_time_stamps(const std::string& out);

#endif
