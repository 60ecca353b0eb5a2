// chaffer-inbound: one command for a whole inbound, run before the tosser.
// Every loose packet is filtered in place by chaffer; every bundle is
// unpacked into a directory of this program's own inside the inbound, its
// packets filtered by chaffer there and moved into the inbound under fresh
// names, and the bundle deleted once they are all in.
//
// Each packet is filtered by running the chaffer program, not by calling its
// code: a run of chaffer ends its process when it fails, and in a process of
// its own each packet gets exactly chaffer's behaviour, its report lines and
// its undo. The files of this program go through states on disk that a run
// after a crash tells apart by their names (HACKING.md has the table), so
// that every packet of every bundle reaches the inbound exactly once.
#ifndef CHAFFER_INBOUND_INBOUND_H
#define CHAFFER_INBOUND_INBOUND_H

/// The inbound's own directory and lock, both inside INBOUND.
constexpr const char* kPrivateDir = ".chaffer-inbound";
constexpr const char* kLockFile = ".chaffer-inbound.lock";

/// The exit status when another chaffer-inbound kept the inbound's lock for
/// the whole wait (EX_TEMPFAIL): nothing was done, and the tosser must not
/// run now beside the other run's filtering.
constexpr int kStatusLocked = 75;

/// chaffer-inbound [-w SECONDS] INBOUND RULES. Returns 0 when every packet
/// was filtered or, being damaged, left for the tosser as it was;
/// kStatusLocked when another instance kept the lock for the whole wait; 1
/// when something needs the sysop, and the tosser should not run. The
/// usage message, and what stops the run before it touches anything, end
/// the process from inside.
int run_inbound(int argc, char** argv);

#endif
