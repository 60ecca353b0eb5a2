/*
 * Hands the command line to run_recover and returns its status.
 */
#include "recover/recover.h"

int main(int argc, char** argv) { return run_recover(argc, argv); }
