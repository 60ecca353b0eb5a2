// The one owner of what a run does on disk. The new packet is written under a
// name of its own beside the packet, the original is moved aside to a
// temporary name in the working directory, and the new packet goes in under
// the packet's path only once it is whole on the disk: the packet path holds
// the original, nothing, or the complete rewrite, never a part of one.
//
//   move_original_aside -> (write) -> finish_output -> (report) -> commit
//
// Until the commit any failure, and any interruption (watch_interrupts), puts
// the original back and leaves nothing of the run behind. From the commit on
// an interruption waits until the run is complete. Every step either
// completes or ends the run through fail.h.
//
// The names tell which packet each file belongs to, so that what a SIGKILL or
// a power cut leaves can be put right: the new packet is "P.TAA.AAA.chaffer"
// for the packet P whose original is TAA.AAA. It is made before the original
// moves and goes only after the original is back or deleted, so an original
// without it is never left by a run that ran to its end or was interrupted.
//
// With a quarantine directory, the killed messages also go into a quarantine
// packet there, made at the first kill. It is one more file of the run and
// follows the new packet's rule: it is written under "Q.TAA.AAA.quarantine",
// Q its final name and TAA.AAA the run's original, and the commit gives it
// the name Q, once the new packet has the packet path and before the
// original goes. The undo removes it; its messages are all in the original
// as well, so it goes first, as soon as the packet path no longer holds the
// new packet.
#ifndef CHAFFER_RUN_RUN_FILES_H
#define CHAFFER_RUN_RUN_FILES_H

#include <atomic>
#include <string>

#include "os/os.h"
#include "program/run_names.h"

struct RunFiles {
  std::string packet_path;
  std::string temp_name;              ///< where the original is while the run holds it
  std::string output_name;            ///< the new packet until the commit
  os::Handle output = os::kNoHandle;  ///< the new packet, while it is open
  /// What an undo has to do: nothing (idle), put the original back
  /// (writing), or nothing any more (committed, undone).
  enum Phase { idle, writing, committed, undone };
  std::atomic<int> phase{idle};
  bool linked = false;  ///< the new packet has the packet path as a second name
  /// The quarantine packet once the run has made it, empty before: its name
  /// of the run's own, and the final name that the commit gives it.
  std::string quarantine_name;
  std::string quarantine_final;
  os::Handle quarantine = os::kNoHandle;  ///< while it is open
  /// Whether it has its final name: not yet, as a second name, or as its
  /// only one (where the file system has no links).
  enum Named { unnamed, second_name, only_name };
  int quarantine_named = unnamed;
};

/// From here on an interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT) before the
/// commit says so on the error stream, puts the original back and ends the
/// process by that signal; one after it waits for the end of the commit.
void watch_interrupts(RunFiles& files);

/// Creates the new packet beside the packet at packet_path, with the owner and
/// group of the original where the process may set them and no wider
/// permission bits, then moves the original to a free temporary name in the
/// working directory. A name that another run takes meanwhile makes it try the
/// next. Failures end the run with the packet path as their label (a failed
/// existence test with the temporary name). From here on a failure puts the
/// original back.
os::Handle move_original_aside(RunFiles& files, const char* packet_path,
                               const os::FileInfo& original);

/// Refuses a quarantine directory that is not there, is no directory, or is
/// one the process may not write in (the directory's path is the label), and
/// the packet's own directory, whose packets the tosser would take back. Run
/// before anything is touched.
void require_quarantine_dir(const char* dir, const char* packet_path);

/// Makes the quarantine packet in dir under "Q.T.quarantine" (T the run's
/// temporary name), never replacing a file, for the first final name Q that
/// no file has (a name taken, in either form, makes it try the next), with
/// no wider permission bits than the original and its owner and group where
/// the process may set them. A failure ends the run with the path as the
/// label; from here on the undo removes it.
os::Handle create_quarantine(RunFiles& files, const char* dir, const os::FileInfo& original);

/// Makes the new packet whole on the disk: its data synced ("pkt-sync") and
/// closed ("pkt-close"); then the quarantine packet, if the run made one:
/// synced ("quarantine-sync"), closed ("quarantine-close") and its directory
/// entry synced ("quarantine-dirsync").
void finish_output(RunFiles& files);

/// Moves the new packet to the packet path, never replacing a file
/// ("pkt-move"), syncs that directory ("pkt-dirsync"); gives the quarantine
/// packet, if any, its final name the same way ("quarantine-move") and syncs
/// its directory ("quarantine-dirsync"); ends the undo and deletes the
/// original, the new packet's own name and the quarantine packet's first
/// one. A temporary file that cannot be deleted stays, with the new packet's
/// name beside it, and the run stands. An interruption that came during the
/// commit ends the process now.
void commit(RunFiles& files);

/// Removes the new packet's name at the packet path if the commit gave it
/// one, then the quarantine packet (unless the packet path could not be
/// freed, which leaves the state of a commit), puts the original back under
/// the packet path, never replacing a file, then removes the new packet. A
/// move back that fails is reported ("cannot move T back to P: text") and
/// leaves both files, whose names say what they are; a quarantine packet that
/// cannot be removed is reported too ("cannot remove Q: text").
void undo_run_files(RunFiles& files);

#endif
