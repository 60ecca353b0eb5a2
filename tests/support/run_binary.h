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
  /// The child's largest resident set, as getrusage tells it. A forked child
  /// starts out with the test's own pages counted, so a test that measures
  /// this keeps its own memory small. Under Wine or an emulator it is theirs.
  long peak_rss_kib = 0;
};

/// Runs binary with argv[0] = binary and args, in cwd, with extra environment
/// entries ("NAME=value") added to the test's own; standard output goes to
/// stdout_to instead of being collected when that is given. For a Windows
/// program each CR LF of the collected streams comes back as LF, and a line
/// feed without its CR as "[bare LF]\n", so that a comparison shows it.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::vector<std::string>& env = {},
                     const char* stdout_to = nullptr);

/// The program a test runs: the one named by the environment variable env_var
/// when that is set (e.g. a chaffer.exe, which then runs under Wine), else built.
std::string program_under_test(const char* env_var, const std::string& built);

/// A program that chaffer-inbound runs itself (chaffer, chaffer-recover, the
/// fault build): the one under test where the chaffer-inbound under test is
/// of that build too (CHAFFER_TEST_INBOUND_BINARY set, as the Wine presets
/// do), else the one built beside the tests, which the native chaffer-inbound
/// can run (an ARM build's it could not).
std::string program_run_by_inbound(const char* env_var, const std::string& built);

/// True for a Windows program: run_binary starts it under Wine (the command in
/// CHAFFER_WINE, else "wine") and turns its CR LF line ends back into LF.
bool is_windows_program(const std::string& binary);

/// True where Wine could not start a program: binary itself, or one that
/// binary (a Windows chaffer-inbound) runs. Now and then, on a loaded
/// machine, Wine's process creation fails with "Internal error", the new
/// process gone before it started. For binary Wine says so on the standard
/// output; for a program that chaffer-inbound runs, chaffer-inbound keeps the
/// packet for the next run and says so, as it must. Either way the status
/// is 1, and run_binary makes the run again (at most three times).
bool wine_could_not_start(const std::string& binary, int status, const std::string& out,
                          const std::string& err);

/// How many runs run_binary has made again so far because Wine could not
/// start a program.
int wine_start_retries();

/// True for a program built for another machine than the tests (an ARM build
/// on a PC): run_binary starts it under the emulator that CHAFFER_EMULATOR
/// names, a command and its words separated by blanks (e.g. "qemu-arm -cpu
/// cortex-a7"), else qemu-user's for its machine. What the system sees then
/// is the emulator: a test that watches the process itself (its system
/// calls, its memory) skips such a program.
bool is_emulated_program(const std::string& binary);

/// argv[0] as binary sees it: Wine hands a Windows program its DOS path.
std::string shown_program_name(const std::string& binary);

/// Starts binary the same way without waiting; its streams go to out and err.
/// Returns its process id.
int spawn_binary(const std::string& binary, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::vector<std::string>& env,
                 const std::filesystem::path& out, const std::filesystem::path& err);

/// Waits for a started binary; its exit status, or 128 + signal.
int wait_binary(int pid, long* peak_rss_kib = nullptr);

/// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir();
  explicit TempDir(const std::filesystem::path& base);  ///< the same under base
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

/// A copy of a program that every user may reach, for a test that runs it as
/// another user: the checkout may lie under a home that only its owner may
/// enter (/root is 0700). The copy sits in a fresh directory of mode 0755
/// under the system's temporary directory, removed at the end. unreachable
/// says why another user still could not run it (a directory on the way that
/// others may not search), empty when they can; such a test skips with it.
struct ReachableCopy {
  explicit ReachableCopy(const std::string& binary);
  TempDir dir;
  std::string path;
  std::string unreachable;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

/// Names of everything below dir, relative to it, directories with a '/'.
std::set<std::string> list_files(const std::filesystem::path& dir);

/// The report lines with each time stamp replaced by "<TS>", and the seconds
/// of a summary line ("Killed: 2/4 in 3s") by 0; a stamp of the wrong shape
/// stays and makes the comparison fail.
std::string mask_time_stamps(const std::string& out);

#endif
