// chaffer: one run over one packet.
#ifndef CHAFFER_RUN_RUN_H
#define CHAFFER_RUN_RUN_H

/// Rewrites the packet named by argv[1] by the rules in argv[2]; returns the
/// exit status of a complete run (failures end the process from inside).
int run_chaffer(int argc, char** argv);

#endif
