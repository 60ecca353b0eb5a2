/*
 * Passes the arguments through unchanged; run_check's return value becomes the exit status.
 */
#include "check/check.h"

int main(int argc, char** argv) { return run_check(argc, argv); }
