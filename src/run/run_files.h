// The one owner of what a run does on disk. The original packet is moved
// aside to a temporary name, a new packet is written under the packet's own
// path, and only commit ends the undo: until then any failure of the run puts
// the original back and leaves nothing of the run behind.
//
//   move_original_aside -> create_output -> (write) -> finish_output ->
//   (report) -> commit
//
// Every step either completes or ends the run through fail.h, and from the
// move on the failure path runs undo_run_files.
#ifndef CHAFFER_RUN_RUN_FILES_H
#define CHAFFER_RUN_RUN_FILES_H

#include <string>

#include "os/os.h"

struct RunFiles {
  std::string packet_path;
  std::string temp_name;              ///< where the original is while the run holds it
  os::Handle output = os::kNoHandle;  ///< the new packet, while it is open
  bool output_created = false;        ///< a file of the run's own stands under packet_path
};

/// The first name of the shape TAA.AAA, TAA.AAB, ... TZZ.ZZZ (the last letter
/// counting fastest) for which exists says false; TZZ.ZZZ when none is free.
std::string choose_temp_name(bool (*exists)(const char* name));

/// Moves the packet at packet_path to a free temporary name in the working
/// directory; a failed move ends the run with the packet path as its label.
/// From here on a failure puts the original back.
void move_original_aside(RunFiles& files, const char* packet_path);

/// Creates the new packet under the packet path, never over a file that
/// stands there, with no wider permission bits than mode.
os::Handle create_output(RunFiles& files, unsigned mode);

/// Makes the new packet complete on the disk: its data synced ("pkt-sync"),
/// closed ("pkt-close"), its directory entry synced ("pkt-dirsync").
void finish_output(RunFiles& files);

/// Ends the undo and deletes the original; a temporary file that cannot be
/// deleted stays, and the run stands.
void commit(RunFiles& files);

/// Puts the original back under the packet path: the new packet, partial or
/// not, is removed first, and the move back never replaces a file. A move that
/// fails is reported ("cannot move T back to P: text") and leaves the original
/// under its temporary name.
void undo_run_files(RunFiles& files);

#endif
