#include "run/run_files.h"

#include <cerrno>
#include <cstdio>

#include "fail/fail.h"

namespace {

void undo_on_failure(void* files) { undo_run_files(*static_cast<RunFiles*>(files)); }

}  // namespace

std::string choose_temp_name(bool (*exists)(const char*)) {
  std::string name = "TAA.AAA";
  for (;;) {
    if (!exists(name.c_str())) return name;
    // Count up with the last letter fastest, skipping the dot.
    int i = 6;
    while (i > 0 && name[i] == 'Z') {
      name[i] = 'A';
      i -= (i == 4) ? 2 : 1;
    }
    if (i == 0) return "TZZ.ZZZ";
    ++name[i];
  }
}

void move_original_aside(RunFiles& files, const char* packet_path) {
  files.packet_path = packet_path;
  files.temp_name = choose_temp_name(os::exists);
  if (!os::move_noreplace(packet_path, files.temp_name.c_str())) fail_errno(packet_path);
  set_fail_undo(undo_on_failure, &files);
}

os::Handle create_output(RunFiles& files, unsigned mode) {
  files.output = os::create_new(files.packet_path.c_str(), mode);
  if (files.output == os::kNoHandle) fail_errno(files.packet_path);
  files.output_created = true;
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
  if (!os::sync_parent_dir(files.packet_path.c_str())) fail_errno("pkt-dirsync");
}

void commit(RunFiles& files) {
  set_fail_undo(nullptr, nullptr);
  os::remove(files.temp_name.c_str());
}

void undo_run_files(RunFiles& files) {
  if (files.output != os::kNoHandle) {
    os::close(files.output);
    files.output = os::kNoHandle;
  }
  if (files.output_created) os::remove(files.packet_path.c_str());
  if (!os::move_noreplace(files.temp_name.c_str(), files.packet_path.c_str())) {
    int err = errno;
    std::fprintf(stderr, "cannot move %s back to %s: %s\n", files.temp_name.c_str(),
                 files.packet_path.c_str(), os::error_text(err));
    std::fflush(stderr);
  }
}
