#include "recover/recover.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "os/os.h"
#include "program/program.h"
#include "recover/recover_internal.h"

namespace recover {

// Paths as chaffer prints them: a name in the current directory stands alone.
void say(const std::string& line) { print(line + "\n"); }

// After the lines on standard output, so that a shared log reads in order.
void tell_sysop(Recovery& r, const std::string& text) {
  warn(text);
  r.status = 1;
}

void tell_error(Recovery& r, const std::string& label, int err) {
  tell_sysop(r, error_of(label, err));
}

// Whether something is there under path; only a plain file when plain is set,
// as chaffer makes nothing else. Unknown, with errno set, when the test itself
// failed.
Found look(const std::string& path, bool plain) {
  os::FileInfo info;
  if (os::stat_name(path.c_str(), info)) return !plain || info.regular ? Found::yes : Found::no;
  return errno == ENOENT || errno == ENOTDIR ? Found::no : Found::unknown;
}

// The first size bytes of a file, or fewer where it is shorter.
bool read_start(const std::string& path, unsigned char* buffer, std::size_t size,
                std::size_t& got) {
  os::Handle h = os::open_read_nofollow(path.c_str());
  if (h == os::kNoHandle) return false;
  got = 0;
  long n = 1;
  while (got < size && (n = os::read(h, buffer + got, size - got)) > 0)
    got += static_cast<std::size_t>(n);
  int err = errno;
  os::close(h);
  errno = err;
  return n >= 0;
}

// The packet path must be on the disk before the name that would undo it goes.
bool synced(Recovery& r, const std::string& packet) {
  if (os::sync_parent_dir(packet.c_str())) return true;
  tell_error(r, packet + ": cannot sync its directory", errno);
  return false;
}

}  // namespace recover

using namespace recover;

int run_recover(int argc, char** argv) {
  static constexpr Usage kUsage{"chaffer-recover", "dir ..."};
  if (answered_help(kUsage, argc, argv)) return 0;
  if (argc < 2) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();

  Recovery r;
  for (int i = 1; i < argc; ++i) {
    // A directory given twice under two names would hold each original twice.
    bool again = false;
    for (const Dir& d : r.dirs) {
      bool same = false;
      if (os::same_file(argv[i], d.path.c_str(), same) && same) again = true;
    }
    if (again) continue;
    if (!*argv[i]) {
      tell_error(r, argv[i], ENOENT);  // as opendir says, and no name to join paths to
      r.all_listed = false;
      continue;
    }
    Dir dir{argv[i], {}};
    if (!os::list_dir(argv[i], dir.names)) {
      // Still searched for originals: a directory may be searchable and not
      // readable.
      tell_error(r, argv[i], errno);
      dir.names.clear();
      r.all_listed = false;
    }
    std::sort(dir.names.begin(), dir.names.end());
    r.dirs.push_back(dir);
  }
  recover_runs(r);
  recover_releases(r);
  report_run_leftovers(r);
  stdout_written();
  return r.status;
}
