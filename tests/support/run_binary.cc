/*
 * Runs a program as a child process in a given directory and brings back its exit status, output
 * and peak memory. run_binary has spawn_binary start the child with its streams sent to files,
 * waits with wait_binary and reads the files back. A program for Windows or for another machine
 * goes through the launcher that launcher_for picks, and a Windows program's line ends are turned
 * into plain ones. The rest prepares and inspects what a run works on: temporary directories,
 * files, listings and output with its times masked.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// A Windows console writes "\n" as "\r\n"; anything else is a fault to see.
std::string from_windows_lines(const std::string& text) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR without an LF after it stays as it is, and a lone LF is marked: "a\r\nb\n" becomes
    // "a\nb[bare LF]\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines += '\n';
      ++i;
    } else if (text[i] == '\n') {
      lines += "[bare LF]\n";
    } else {
      lines += text[i];
    }
  }
  return lines;
}

// The machine an ELF file is built for (its e_machine field), or 0 for a
// file that is no ELF file or cannot be read.
unsigned elf_machine(const std::string& path) {
  unsigned char h[20];
  std::ifstream f(path, std::ios::binary);
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return 0;
  // Byte 5 gives the byte order, 2 for big-endian. A little-endian file with b7 00 at bytes 18 and
  // 19 gives 183.
  bool big_endian = h[5] == 2;
  return big_endian ? (unsigned{h[18]} << 8 | h[19]) : (unsigned{h[19]} << 8 | h[18]);
}

// Splits at blanks and tabs with no regard for quotes, so a path with a blank in it comes apart.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    std::size_t end = text.find_first_of(" \t", at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The command that binary runs under, words first; empty for a program of
// this machine.
std::vector<std::string> launcher_for(const std::string& binary) {
  if (is_windows_program(binary)) {
    const char* wine = std::getenv("CHAFFER_WINE");
    // The whole variable is one word here, so a path to Wine may contain blanks; CHAFFER_EMULATOR
    // below is split and may carry options.
    return {wine && *wine ? wine : "wine"};
  }
  if (!is_emulated_program(binary)) return {};
  const char* chosen = std::getenv("CHAFFER_EMULATOR");
  if (chosen && *chosen) return split_words(chosen);
  constexpr unsigned kArm = 40, kAarch64 = 183;
  switch (elf_machine(binary)) {
    case kArm:
      return {"qemu-arm"};
    case kAarch64:
      return {"qemu-aarch64"};
  }
  throw std::runtime_error(binary + " is built for machine " + std::to_string(elf_machine(binary)) +
                           "; name its emulator in CHAFFER_EMULATOR");
}

}  // namespace

std::string program_under_test(const char* env_var, const std::string& built) {
  const char* chosen = std::getenv(env_var);
  if (!chosen || !*chosen) return built;
  // Made absolute because the child changes to the directory of the run before it executes the
  // program.
  return fs::absolute(chosen).string();
}

std::string program_run_by_inbound(const char* env_var, const std::string& built) {
  const char* inbound = std::getenv("CHAFFER_TEST_INBOUND_BINARY");
  return inbound && *inbound ? program_under_test(env_var, built) : built;
}

bool is_windows_program(const std::string& binary) {
  return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

bool wine_could_not_start(const std::string& binary, int status, const std::string& out,
                          const std::string& err) {
  if (!is_windows_program(binary) || status != 1) return false;
  if (out.find("ShellExecuteEx failed: Internal error") != std::string::npos) return true;
  return err.find(": cannot run ") != std::string::npos &&
         err.find(": Internal error") != std::string::npos;
}

namespace {
int g_wine_start_retries = 0;
}

int wine_start_retries() { return g_wine_start_retries; }

bool is_emulated_program(const std::string& binary) {
  static const unsigned here = elf_machine("/proc/self/exe");
  unsigned machine = elf_machine(binary);
  // A machine of 0 on either side counts as not emulated, so scripts and Windows programs come out
  // false.
  return machine != 0 && here != 0 && machine != here;
}

std::string shown_program_name(const std::string& binary) {
  if (!is_windows_program(binary)) return binary;
  // Wine's drive Z: is the Unix root.
  std::string name = "Z:" + binary;
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

int spawn_binary(const std::string& binary, const std::vector<std::string>& args,
                 const fs::path& cwd, const std::vector<std::string>& env, const fs::path& out_path,
                 const fs::path& err_path) {
  // Chosen before the fork so that an unknown machine throws in the parent.
  std::vector<std::string> launcher = launcher_for(binary);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    // The streams are opened before chdir, so relative paths for them start at the caller's
    // directory. _exit leaves without running the exit handlers or flushing the stdio buffers
    // copied from the parent.
    if (out < 0 || err < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer instead of a copy; the strings live until exec replaces the
    // process.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (std::string& word : launcher) argv.push_back(word.data());
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!launcher.empty())
      execvp(argv[0], argv.data());
    else
      execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int wait_binary(int pid, long* peak_rss_kib) {
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  if (peak_rss_kib) *peak_rss_kib = usage.ru_maxrss;
  // A death by signal is shown as a shell shows it: signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const fs::path& cwd, const std::vector<std::string>& env,
                     const char* stdout_to) {
  // The captured streams get a directory of their own, so they do not turn up in a listing of cwd.
  TempDir streams;
  fs::path out_path = streams.path / "out", err_path = streams.path / "err";
  RunResult r;
  // At most four runs: only a start that Wine failed is repeated, and the fourth returns whatever
  // came. Each run truncates the stream files, so the result holds the last run alone.
  for (int tries = 0;; ++tries) {
    int pid =
        spawn_binary(binary, args, cwd, env, stdout_to ? fs::path(stdout_to) : out_path, err_path);
    r.status = wait_binary(pid, &r.peak_rss_kib);
    r.out = stdout_to ? "" : read_file(out_path);
    r.err = read_file(err_path);
    if (is_windows_program(binary)) {
      r.out = from_windows_lines(r.out);
      r.err = from_windows_lines(r.err);
    }
    // What a run that Wine could not start left is for the next run, as a
    // sysop's next run would take it.
    if (tries == 3 || !wine_could_not_start(binary, r.status, r.out, r.err)) return r;
    ++g_wine_start_retries;
  }
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
  std::string pattern = (base / "chaffer-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports instead of throwing; an exception leaving the destructor would
  // end the tests.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

ReachableCopy::ReachableCopy(const std::string& binary) {
  path = (dir.path / fs::path(binary).filename()).string();
  fs::copy_file(binary, path);
  fs::permissions(path, fs::perms(0755));
  // mkdtemp makes the directory for its owner alone, and other users must be able to search it to
  // reach the copy.
  fs::permissions(dir.path, fs::perms(0755));
  // The same holds for each directory above it, short of the root; the nearest one that lacks the
  // permission is named in unreachable.
  for (fs::path p = fs::absolute(dir.path); p.has_relative_path(); p = p.parent_path()) {
    const fs::perms perms = fs::status(p).permissions();
    if ((perms & fs::perms::others_exec) == fs::perms::none) {
      unreachable = p.string() + " may not be searched by other users";
      break;
    }
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> list_files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    names.insert(name);
  }
  return names;
}

std::string mask_time_stamps(const std::string& out) {
  static const std::regex stamp(
      "\n(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{4} CHAFFER ");
  // The seconds a run took depend on the machine (a sanitizer build, an
  // emulator) and on where a second begins: any count is taken as 0.
  static const std::regex took("( CHAFFER (Killed: [0-9]+/[0-9]+|Round: [^\n]*) in )[0-9]+s");
  // $01 is group 1 written with two digits and the 0 after it is text; "$10s" could be read as
  // group 10. So "in 3s" becomes "in 0s".
  return std::regex_replace(std::regex_replace(out, stamp, "\n<TS> CHAFFER "), took, "$010s");
}
