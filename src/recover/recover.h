// chaffer-recover: puts right what a run of chaffer could not put right
// itself, when a SIGKILL or a power cut stopped it.
#ifndef CHAFFER_RECOVER_RECOVER_H
#define CHAFFER_RECOVER_RECOVER_H

/// Looks through the directories argv[1] on (the working directory chaffer
/// ran in, the packet directories and the quarantine directory) for what runs
/// left: a new packet "P.TAA.AAA.chaffer" of the packet P, its original
/// "TAA.AAA" in one of those directories, and the run's quarantine packet
/// "Q.TAA.AAA.quarantine". Each is put right as its names tell, with one line
/// on standard output:
///
///   in/x.pkt: put back the original from TAA.AAA
///   in/x.pkt: kept the new packet, deleted the original TAA.AAA
///   in/x.pkt: kept the new packet, deleted its second name in/x.pkt.TAA.AAA.chaffer
///   in/x.pkt: kept as it is, deleted the abandoned new packet in/x.pkt.TAA.AAA.chaffer
///   in/x.pkt: kept the quarantine packet q/Q.TAA.AAA.quarantine as q/Q
///   in/x.pkt: deleted the unfinished quarantine packet q/Q.TAA.AAA.quarantine
///   q/Q: kept the quarantine packet, deleted its second name q/Q.TAA.AAA.quarantine
///
/// and what a killed chaffer-release left of a packet X.pkt (the quarantine
/// packet, or the released one in the inbound): X.pkt.held, X.pkt.release:
///
///   q/X.pkt: kept as it is, deleted the unfinished q/X.pkt.release
///   q/X.pkt: deleted the unfinished q/X.pkt.release
///   q/X.pkt: kept it, deleted its second name q/X.pkt.release
///   q/X.pkt: kept as it was, deleted its second name q/X.pkt.held
///   q/X.pkt: finished the release from q/X.pkt.release, deleted q/X.pkt.held
///   q/X.pkt: finished the release, deleted q/X.pkt.held
///   q/X.pkt: put back the quarantine packet as it was from q/X.pkt.held
///
/// and, given two directories or more, the release tickets X.pkt.released
/// whose packet X.pkt no directory given holds byte for byte any more:
///
///   q/X.pkt.released: deleted the release ticket, its packet is gone
///
/// An original is moved or deleted only where the files that claim it bear
/// their names out (owner, header and size; one claim to it), since others
/// may make such names in a shared inbound. What the names or the files leave
/// in doubt stays as it is and goes to the sysop on the error stream, naming
/// the files and what to do; so does an original that no new packet names,
/// which may be the only copy of its mail. Only plain files are opened, never
/// through a symbolic link. Running it again after a stop in the middle goes
/// on from there.
///
/// Returns 0 when everything is whole (nothing printed when there was
/// nothing to do), 1 when something is left for the sysop or a directory or
/// file could not be read or changed; the usage message ends the process
/// from inside.
int run_recover(int argc, char** argv);

#endif
