#pragma once

// The whole of a run of stackgen, from its arguments to its exit status.

// Runs stackgen with argv as main receives it and returns the exit status:
// one straight sequence, open the output, run, finish it, report once.
// Standard output is closed at the end. Options are read with getopt_long:
// to run it again in one process, set optind to 0 first.
//
// Once -o has renamed its new file over FILE, the signals that end a
// process are held, and stay held when stackgen returns: FILE holds the new
// text, and the status returned must be what the process ends with, not a
// late signal. main returns it at once. A caller that goes on running
// calls stackgen_release after.
int stackgen(int argc, char **argv);

// Restores the signal mask that stackgen left held, if it did.
void stackgen_release();

// The ith long option's name, without its dashes, from the one list the
// options are read by, in the help's order; null past the last. For the
// checks that the help, the manual and the completion name every one, and
// the fuzz target's parsing.
const char *stackgen_long_option(unsigned i);

// Whether the ith long option takes an argument, as getopt_long's has_arg
// says (no_argument, required_argument, optional_argument); -1 past the last.
int stackgen_long_option_argument(unsigned i);
