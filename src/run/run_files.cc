#include "run/run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fail/fail.h"

namespace {

// The run an interruption undoes, and an interruption that came while the
// commit could not be stopped any more.
std::atomic<RunFiles*> g_run{nullptr};
std::atomic<int> g_pending{0};

void put_error(const char* text) { os::write_error(text); }

// Only calls that are safe in a signal handler: an interruption runs this.
// Claims the undo first, so that the failure path and an interruption never
// both do it.
bool undo_on_disk(RunFiles& files, bool close_output) {
  int expected = RunFiles::writing;
  if (!files.phase.compare_exchange_strong(expected, RunFiles::undone)) return true;
  if (close_output && files.output != os::kNoHandle) {
    os::close(files.output);
    files.output = os::kNoHandle;
  }
  if (files.linked) os::remove(files.packet_path.c_str());
  if (!os::move_noreplace(files.temp_name.c_str(), files.packet_path.c_str())) {
    // The new packet stays: its name is the one link left between the
    // original and its packet path.
    int err = errno;
    put_error("cannot move ");
    put_error(files.temp_name.c_str());
    put_error(" back to ");
    put_error(files.packet_path.c_str());
    put_error(": ");
    put_error(os::error_text(err));
    put_error("\n");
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
  put_error("interrupted by ");
  put_error(os::signal_name(sig));
  if (files && files->phase.load() == RunFiles::writing) {
    put_error(": putting ");
    put_error(files->packet_path.c_str());
    put_error(" back as it was\n");
    undo_on_disk(*files, false);
  } else {
    put_error("\n");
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

}  // namespace

bool next_temp_name(std::string& name) {
  // Count up with the last letter fastest, skipping the dot.
  int i = 6;
  while (i > 0 && name[i] == 'Z') {
    name[i] = 'A';
    i -= (i == 4) ? 2 : 1;
  }
  if (i == 0) {
    name = "TZZ.ZZZ";
    return false;
  }
  ++name[i];
  return true;
}

bool is_temp_name(const std::string& name) {
  if (name.size() != 7 || name[0] != 'T' || name[3] != '.') return false;
  for (int i : {1, 2, 4, 5, 6})
    if (name[i] < 'A' || name[i] > 'Z') return false;
  return true;
}

std::string choose_temp_name(bool (*exists)(const char*), std::string name) {
  while (exists(name.c_str()))
    if (!next_temp_name(name)) break;
  return name;
}

void watch_interrupts(RunFiles& files) {
  g_run.store(&files);
  os::on_interrupt(interrupted);
}

os::Handle move_original_aside(RunFiles& files, const char* packet_path,
                               const os::FileInfo& original) {
  files.packet_path = packet_path;
  std::string name = "TAA.AAA";
  for (;;) {
    name = choose_temp_name(name_taken, name);
    files.temp_name = name;
    files.output_name = files.packet_path + "." + name + kOutputSuffix;
    // Held back from the create to the change of phase: an interruption in
    // between would find a new file and not know whether the original moved.
    os::hold_interrupts(true);
    files.output = os::create_new(files.output_name.c_str(), original.mode);
    int err = errno;
    if (files.output != os::kNoHandle) {
      if (os::move_noreplace(packet_path, name.c_str())) break;
      err = errno;
      os::close(files.output);
      files.output = os::kNoHandle;
      os::remove(files.output_name.c_str());
    }
    // Another run took the name between the test and here.
    if (err == EEXIST && next_temp_name(name)) {
      os::hold_interrupts(false);
      continue;
    }
    fail_errno(packet_path, err);
  }
  files.phase.store(RunFiles::writing);
  set_fail_undo(undo_on_failure, &files);
  os::hold_interrupts(false);
  // A packet that the tosser's user owns stays readable to it when root runs
  // this from cron.
  if (!os::copy_owner(files.output, original)) fail_errno(packet_path);
  return files.output;
}

void finish_output(RunFiles& files) {
  // The original may only go once the new packet is on the disk: a full disk
  // or a power cut must never cost the only complete copy.
  if (!os::sync(files.output)) fail_errno("pkt-sync");
  // A close gives the handle up even when it fails, so the undo must not
  // close it a second time (by then the number may be another file's).
  os::Handle output = files.output;
  files.output = os::kNoHandle;
  if (!os::close(output)) fail_errno("pkt-close");
}

void commit(RunFiles& files) {
  const char* output = files.output_name.c_str();
  const char* packet = files.packet_path.c_str();
  // A second name first, so that until the original is gone both names of
  // the new packet stand and tell what it is; where the file system has no
  // such links, a plain move.
  os::hold_interrupts(true);
  bool moved = false;
  if (os::link_noreplace(output, packet)) {
    files.linked = true;
  } else if (errno == ENOSYS && os::move_noreplace(output, packet)) {
    moved = true;
  } else {
    fail_errno("pkt-move");
  }
  files.phase.store(RunFiles::committed);
  os::hold_interrupts(false);
  if (!os::sync_parent_dir(packet)) {
    // Not yet on the disk: the undo must still find the original.
    files.phase.store(RunFiles::writing);
    if (moved) {
      // The packet path is the new packet's only name now.
      files.linked = true;
      files.output_name.clear();
    }
    fail_errno("pkt-dirsync");
  }
  set_fail_undo(nullptr, nullptr);
  if (os::remove(files.temp_name.c_str()) && files.linked) os::remove(output);
  if (int sig = g_pending.load()) os::end_by_signal(sig);
}

void undo_run_files(RunFiles& files) {
  os::hold_interrupts(true);
  undo_on_disk(files, true);
  os::hold_interrupts(false);
}
