/*
 * Hands the command line to run_inbound and exits with its status.
 */
#include "inbound/inbound.h"

int main(int argc, char** argv) { return run_inbound(argc, argv); }
