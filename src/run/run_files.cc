#include "run/run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fail/fail.h"
#include "program/program.h"

namespace {

// The run an interruption undoes, and an interruption that came while the
// commit could not be stopped any more.
std::atomic<RunFiles*> g_run{nullptr};
std::atomic<int> g_pending{0};

void remove_said(const char* name) {
  if (!os::remove(name)) warn_in_handler({"cannot remove ", name}, errno);
}

// Only calls that are safe in a signal handler: an interruption runs this.
// Claims the undo first, so that the failure path and an interruption never
// both do it.
bool undo_on_disk(RunFiles& files, bool close_output) {
  int expected = RunFiles::writing;
  if (!files.phase.compare_exchange_strong(expected, RunFiles::undone)) return true;
  if (close_output) {
    os::close_taken(files.output);
    os::close_taken(files.quarantine);
  }
  // While the packet path holds the new packet, the names say that the run
  // committed, and chaffer-recover would keep the quarantine packet: so it
  // stays until that name is gone. Then it goes first, since every killed
  // message is still in the original, wherever that stands.
  bool freed = !files.linked || os::remove(files.packet_path.c_str());
  if (freed && !files.quarantine_name.empty()) {
    if (files.quarantine_named != RunFiles::unnamed) remove_said(files.quarantine_final.c_str());
    if (files.quarantine_named != RunFiles::only_name) remove_said(files.quarantine_name.c_str());
  }
  if (!os::move_noreplace(files.temp_name.c_str(), files.packet_path.c_str())) {
    // The new packet stays: its name is the one link left between the
    // original and its packet path.
    warn_in_handler(
        {"cannot move ", files.temp_name.c_str(), " back to ", files.packet_path.c_str()}, errno);
    return false;
  }
  if (!files.output_name.empty()) os::remove(files.output_name.c_str());
  return true;
}

void undo_on_failure(void* files) { undo_run_files(*static_cast<RunFiles*>(files)); }

void interrupted(int sig) {
  RunFiles* files = g_run.load();
  if (files && files->phase.load() == RunFiles::committed) {
    g_pending.store(sig);
    return;
  }
  if (files && files->phase.load() == RunFiles::writing) {
    warn_in_handler({"interrupted by ", os::signal_name(sig), ": putting ",
                     files->packet_path.c_str(), " back as it was"});
    undo_on_disk(*files, false);
  } else {
    warn_in_handler({"interrupted by ", os::signal_name(sig)});
  }
  os::end_by_signal(sig);
}

bool name_taken(const char* name) {
  switch (os::name_state(name)) {
    case os::NameState::free:
      return false;
    case os::NameState::taken:
      return true;
    case os::NameState::unknown:
      break;
  }
  // A working directory that cannot be searched would make every name look
  // taken, and trying them all would take seconds to say nothing.
  fail_errno(name);
}

// The directory part of a path with "." after it, so that a link to a
// directory is looked at as the directory: "inbound/." for "inbound/x.pkt".
std::string directory_itself(const char* path) {
  std::string dir(path, static_cast<std::size_t>(os::last_component(path) - path));
  if (dir.empty()) return ".";
  return dir + ".";
}

// A failure in the commit before the undo ends: until the directory entries
// are on the disk, the undo must still find the original.
[[noreturn]] void fail_committing(RunFiles& files, bool moved, const char* label) {
  int err = errno;
  files.phase.store(RunFiles::writing);
  if (moved) {
    // The packet path is the new packet's only name now.
    files.linked = true;
    files.output_name.clear();
  }
  fail_errno(label, err);
}

}  // namespace

void watch_interrupts(RunFiles& files) {
  g_run.store(&files);
  os::on_interrupt(interrupted);
}

os::Handle move_original_aside(RunFiles& files, const char* packet_path,
                               const os::FileInfo& original) {
  files.packet_path = packet_path;
  std::string name = kFirstTempName;
  for (;;) {
    name = choose_temp_name(name_taken, name);
    files.temp_name = name;
    files.output_name = output_name(files.packet_path, name);
    // Held back from the create to the change of phase: an interruption in
    // between would find a new file and not know whether the original moved.
    os::hold_interrupts(true);
    files.output = os::create_new(files.output_name.c_str(), original.mode);
    int err = errno;
    if (files.output != os::kNoHandle) {
      if (os::move_noreplace(packet_path, name.c_str())) break;
      err = errno;
      os::close_taken(files.output);
      os::remove(files.output_name.c_str());
    }
    // Another run took the name between the test and here.
    if (err == EEXIST && next_temp_name(name)) {
      os::hold_interrupts(false);
      continue;
    }
    // The original is moved, never copied: a copy could be cut short.
    if (err == EXDEV)
      fail_message(error_of(shown_name(packet_path), err) +
                   " (chaffer must run from a directory on the packet's file system)\n");
    fail_errno(shown_name(packet_path), err);
  }
  files.phase.store(RunFiles::writing);
  set_fail_undo(undo_on_failure, &files);
  os::hold_interrupts(false);
  // A packet that the tosser's user owns stays readable to it when root runs
  // this from cron.
  if (!os::copy_owner(files.output, original)) fail_errno(packet_path);
  return files.output;
}

void require_quarantine_dir(const char* dir, const char* packet_path) {
  // Named by its variable: the sysop set it in a script, not on this command.
  const std::string shown = "CHAFFER_QUARANTINE=" + shown_name(dir);
  if (!os::usable_directory(dir)) fail_errno(shown);
  bool same = false;
  // One that cannot be compared is no packet directory: the packet's own
  // test says what is wrong with its path.
  if (os::same_file((std::string(dir) + "/.").c_str(), directory_itself(packet_path).c_str(),
                    same) &&
      same) {
    fail_message(shown +
                 ": the quarantine directory is the packet's own; the tosser would take the "
                 "killed mail from it\n");
  }
}

os::Handle create_quarantine(RunFiles& files, const char* dir, const os::FileInfo& original) {
  std::string prefix = dir;
  if (prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
  const os::LocalTime now = os::utc_time();
  for (int attempt = 1;; ++attempt) {
    std::string final = prefix + quarantine_file_name(now, files.packet_path.c_str(), attempt);
    std::string path = quarantine_run_name(final, files.temp_name);
    // Runs on packets of one name in the same second, as a tosser that
    // names its packets by the time makes them: the commit would not
    // replace the one that stands under the final name.
    int err = EEXIST;
    os::NameState state = os::name_state(final.c_str());
    if (state == os::NameState::unknown) fail_errno(final);
    if (state == os::NameState::free) {
      // Held from the create until the name is recorded, so that an
      // interruption in between cannot leave the file behind.
      os::hold_interrupts(true);
      os::Handle made = os::create_new(path.c_str(), original.mode);
      err = errno;
      if (made != os::kNoHandle) {
        files.quarantine = made;
        files.quarantine_name = path;
        files.quarantine_final = final;
        os::hold_interrupts(false);
        break;
      }
      os::hold_interrupts(false);
    }
    if (err == EEXIST && attempt < 1000) continue;
    fail_errno(state == os::NameState::free ? path : final, err);
  }
  if (!os::copy_owner(files.quarantine, original)) fail_errno(files.quarantine_name);
  return files.quarantine;
}

void finish_output(RunFiles& files) {
  // The original may only go once the new packet is on the disk: a full disk
  // or a power cut must never cost the only complete copy.
  if (!os::sync(files.output)) fail_errno("pkt-sync");
  if (!os::close_taken(files.output)) fail_errno("pkt-close");
  if (files.quarantine_name.empty()) return;
  // The same for the quarantine packet, which is then the only copy of the
  // killed messages; its name, too, must be on the disk.
  if (!os::sync(files.quarantine)) fail_errno("quarantine-sync");
  if (!os::close_taken(files.quarantine)) fail_errno("quarantine-close");
  if (!os::sync_parent_dir(files.quarantine_name.c_str())) fail_errno("quarantine-dirsync");
}

void commit(RunFiles& files) {
  const char* output = files.output_name.c_str();
  const char* packet = files.packet_path.c_str();
  // A second name first, so that until the original is gone both names of
  // the new packet stand and tell what it is; where the file system has no
  // such links, a plain move.
  os::hold_interrupts(true);
  const Named named = name_noreplace(output, packet);
  if (named == Named::failed) fail_errno("pkt-move");
  files.linked = named == Named::second_name;
  const bool moved = named == Named::moved;
  files.phase.store(RunFiles::committed);
  os::hold_interrupts(false);
  if (!os::sync_parent_dir(packet)) fail_committing(files, moved, "pkt-dirsync");
  if (!files.quarantine_name.empty()) {
    // Only now that the packet path holds the rewrite on the disk: a
    // quarantine packet under its final name is one whose kills took effect.
    const char* partial = files.quarantine_name.c_str();
    const char* final = files.quarantine_final.c_str();
    const Named quarantined = name_noreplace(partial, final);
    if (quarantined == Named::failed) fail_committing(files, moved, "quarantine-move");
    files.quarantine_named =
        quarantined == Named::second_name ? RunFiles::second_name : RunFiles::only_name;
    if (!os::sync_parent_dir(final)) fail_committing(files, moved, "quarantine-dirsync");
  }
  set_fail_undo(nullptr, nullptr);
  if (os::remove(files.temp_name.c_str()) && files.linked) os::remove(output);
  if (files.quarantine_named == RunFiles::second_name) os::remove(files.quarantine_name.c_str());
  if (int sig = g_pending.load()) os::end_by_signal(sig);
}

void undo_run_files(RunFiles& files) {
  os::hold_interrupts(true);
  undo_on_disk(files, true);
  os::hold_interrupts(false);
}
