// chaffer-release: messages out of a quarantine packet, back to the tosser.
#ifndef CHAFFER_RELEASE_RELEASE_H
#define CHAFFER_RELEASE_RELEASE_H

/// Writes the messages numbered argv[3]... (as chaffer-check numbers them,
/// from 1; all of them when none is given) of the quarantine packet argv[1]
/// as a new packet with its header into the inbound directory argv[2], then
/// rewrites the quarantine packet without them, or deletes it when none is
/// left. Prints one line:
///
///   q/20261224T010203Z-0000abcd.pkt: 2 of 5 messages released to in/6765c3a1.pkt, 3 left
///
/// Beside the quarantine packet it leaves the ticket "P.released" (P the new
/// packet's name), a copy of the new packet, by which chaffer passes it.
///
/// Returns the exit status of a complete release; failures end the process
/// from inside with status 1, the quarantine packet as it was and no new
/// packet in the inbound, and print no report. The one failure after the
/// release is done, a report that cannot be written, says so.
int run_release(int argc, char** argv);

#endif
