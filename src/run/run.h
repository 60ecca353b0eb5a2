// The program entry: one run over one packet.
#ifndef CHAFFER_RUN_RUN_H
#define CHAFFER_RUN_RUN_H

#include <string>

#include "os/os.h"

/// The first free name of the shape TAA.AAA, TAA.AAB, ... TZZ.ZZZ in the
/// working directory; TZZ.ZZZ when every one is taken.
std::string choose_temp_name();

/// What stat says of the packet at path; a name that is not there, or that is
/// no plain file, ends the run before anything is touched.
os::FileInfo regular_packet(const char* path);

/// Rewrites the packet named by argv[1] by the rules in argv[2]; returns the
/// exit status of a complete run (failures end the process from inside).
int run_chaffer(int argc, char** argv);

#endif
