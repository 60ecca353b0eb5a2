/*
 * Exits with what run_release returns; a failed release ends the process inside it.
 */
#include "release/release.h"

int main(int argc, char** argv) { return run_release(argc, argv); }
