// chaffer-recover: puts right what a run of chaffer could not put right
// itself, when a SIGKILL or a power cut stopped it.
#ifndef CHAFFER_RECOVER_RECOVER_H
#define CHAFFER_RECOVER_RECOVER_H

/// Looks through the directories argv[1] on (the working directory chaffer
/// ran in and the packet directories) for what runs left: a new packet
/// "P.TAA.AAA.chaffer" of the packet P, and its original "TAA.AAA" in one of
/// those directories. Each is put right as its names tell, with one line on
/// standard output:
///
///   in/x.pkt: put back the original from TAA.AAA
///   in/x.pkt: kept the new packet, deleted the original TAA.AAA
///   in/x.pkt: kept the new packet, deleted its second name in/x.pkt.TAA.AAA.chaffer
///   in/x.pkt: kept as it is, deleted the abandoned new packet in/x.pkt.TAA.AAA.chaffer
///
/// What the names leave in doubt stays as it is and goes to the sysop on the
/// error stream, naming the files and what to do; so does an original that
/// no new packet names, which may be the only copy of its mail. Running it
/// again after a stop in the middle goes on from there.
///
/// Returns 0 when everything is whole (nothing printed when there was
/// nothing to do), 1 when something is left for the sysop or a directory or
/// file could not be read or changed; the usage message ends the process
/// from inside.
int run_recover(int argc, char** argv);

#endif
