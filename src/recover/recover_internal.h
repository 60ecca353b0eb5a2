// What the parts of chaffer-recover share: the directories given, what it
// has found in them, and the few steps that both chaffer's leftovers
// (recover_run.cc) and chaffer-release's (recover_release.cc) take. For
// chaffer-recover's files alone.
#ifndef CHAFFER_RECOVER_RECOVER_INTERNAL_H
#define CHAFFER_RECOVER_RECOVER_INTERNAL_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace recover {

struct Dir {
  std::string path;
  std::vector<std::string> names;  ///< sorted, so that the lines come in one order
};

// A quarantine packet that its run has not given its final name: "FINAL.T.quarantine".
struct Quarantined {
  std::string dir, name, final_name, temp;
};

struct Recovery {
  std::vector<Dir> dirs;
  std::set<std::string> named;  ///< the temporary names that some new packet names
  /// Every name of a new packet's shape (anything but a directory) by the
  /// temporary name in it: one original claimed twice is acted on for none.
  std::map<std::string, std::vector<std::string>> claims;
  std::set<std::string> told;  ///< the temporary names whose claims the sysop has been told of
  std::vector<Quarantined> quarantined;
  std::set<std::string> claimed;  ///< the quarantine packets that some new packet's run made
  bool all_listed = true;         ///< every directory given could be read
  int status = 0;
};

enum class Found { no, yes, unknown };

void say(const std::string& line);

// A line for the sysop on the error stream, after the lines on standard
// output; the exit status becomes 1.
void tell_sysop(Recovery& r, const std::string& text);
void tell_error(Recovery& r, const std::string& label, int err);

// Whether something is there under path; only a plain file when plain is set,
// as chaffer makes nothing else. Unknown, with errno set, when the test itself
// failed.
Found look(const std::string& path, bool plain);

// The first size bytes of a file, or fewer where it is shorter; never
// through a link, and only a plain file.
bool read_start(const std::string& path, unsigned char* buffer, std::size_t size, std::size_t& got);

// The packet path must be on the disk before the name that would undo it goes.
bool synced(Recovery& r, const std::string& packet);

// What runs of chaffer left, in every directory given: each new packet with
// its original and its quarantine packet, put right as their names and
// files tell (recover_run.cc).
void recover_runs(Recovery& r);

// What no new packet names: originals and quarantine packets, told to the
// sysop, or a quarantine packet's second name deleted (recover_run.cc).
void report_run_leftovers(Recovery& r);

// What releases left, each directory on its own, then the release tickets
// whose packet is gone (recover_release.cc).
void recover_releases(Recovery& r);

}  // namespace recover

#endif
