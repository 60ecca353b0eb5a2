// The one owner of what chaffer-release does on disk. Everything it makes is
// written whole under a name of its own first ("NAME.release", run_names.h),
// and only then given the name it is to have:
//
//   require_release_dirs -> hold_quarantine_name -> watch_release
//     -> create_released -> create_rest -> (write) -> finish_file
//     -> write_ticket -> commit_release -> (report) -> remove_spare_names
//
// The ticket goes beside the quarantine packet first, so that chaffer passes
// the released packet from the moment the tosser can see it; the released
// packet goes into the inbound next and the quarantine packet changes after,
// so that a crash between the two leaves a released message in both places,
// never in neither. Until the commit ends, any failure puts the quarantine
// packet back and takes away what the inbound got; an interruption waits
// until the release is complete or undone.
#ifndef CHAFFER_RELEASE_RELEASE_FILES_H
#define CHAFFER_RELEASE_RELEASE_FILES_H

#include <string>

#include "os/os.h"

// Everything a release makes on disk, for the undo.
struct ReleaseFiles {
  enum Place { nowhere, linked, moved };
  std::string quarantine;  // the quarantine packet
  std::string held;        // its name while the rewrite takes its place
  std::string rest;        // the rewrite, once made (Q.release)
  std::string packet;      // the released packet's name in the inbound
  std::string packet_new;  // the released packet, once made (P.release)
  std::string ticket;      // its copy beside the quarantine packet (P.released)
  std::string ticket_new;  // the copy, once made (P.released.release)
  os::Handle rest_handle = os::kNoHandle;
  os::Handle packet_handle = os::kNoHandle;
  os::Handle ticket_handle = os::kNoHandle;
  Place ticket_place = nowhere;  // the ticket under its name
  Place packet_place = nowhere;  // the released packet under its name
  bool aside = false;            // the quarantine packet under the held name
  Place rest_place = nowhere;    // the rewrite under the quarantine packet's name
};

/// Refuses an inbound, or a directory of the quarantine packet, that the
/// process cannot use (the directory is the label): the quarantine packet is
/// moved aside, rewritten or deleted in its own, and the ticket made there.
/// Run before anything is written.
void require_release_dirs(const char* inbound, const char* quarantine);

/// Names the files of a release of the quarantine packet at quarantine and
/// refuses one whose held name "Q.held" is taken (EEXIST) or cannot be
/// looked at: left by a release that did not finish, it may hold the only
/// copy of some messages, so it is the sysop's to look at.
void hold_quarantine_name(ReleaseFiles& files, const char* quarantine);

/// From here on a failure undoes the release and an interruption waits until
/// the end of the process, which then ends by its signal.
void watch_release(ReleaseFiles& files);

/// Creates the released packet in the inbound under "P.release" for the first
/// free "P" (fresh_name, from the clock on) whose ticket's names beside the
/// quarantine packet are free as well, with no wider permission bits than
/// like and its owner and group where the process may set them.
void create_released(ReleaseFiles& files, const char* inbound, const os::FileInfo& like);

/// Creates the rewrite of the quarantine packet beside it under "Q.release",
/// as create_released does.
void create_rest(ReleaseFiles& files, const os::FileInfo& like);

/// Syncs (sync_label) and closes (close_label) a file the release wrote; the
/// handle is given up even when the close fails.
void finish_file(os::Handle& h, const char* sync_label, const char* close_label);

/// The ticket: the released packet read back as the tosser will read it
/// (buffer of kStreamBuffer bytes), into a file of its own made under the
/// ticket's name with ".release", brought to the disk and closed.
void write_ticket(ReleaseFiles& files, const os::FileInfo& like, unsigned char* buffer);

/// Gives the ticket its name and syncs its directory ("ticket-move",
/// "ticket-dirsync"), then the released packet ("release-move", "release-dirsync"); moves the
/// quarantine packet to its held name and its rewrite, if any, to its name ("quarantine-move"),
/// syncs that directory ("quarantine-dirsync") and ends the undo.
void commit_release(ReleaseFiles& files);

/// After the report: removes the held name and the names the files were
/// made under that are second names now. What stays of these if a remove
/// fails is a second copy of messages that are in place. Interruptions come
/// through again.
void remove_spare_names(ReleaseFiles& files);

#endif
