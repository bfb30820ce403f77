#pragma once

// The whole of a run of stackgen, from its arguments to its exit status.

// Runs stackgen with argv as main receives it and returns the exit status.
// Standard output is closed at the end. Options are read with getopt_long:
// to run it again in one process, set optind to 0 first.
int stackgen(int argc, char **argv);
