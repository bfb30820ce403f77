// The entry point: everything is in cli.cc, where a fuzz target can reach it.

#include "cli.h"

int main(int argc, char **argv) { return stackgen(argc, argv); }
