#pragma once

// -o FILE: the programs go to a new file beside FILE, which takes FILE's
// place only when the run succeeded, flushed to the disk first; so a failed
// run, a crash or an interrupt leaves FILE as it was, never half a program.

#include <sys/types.h>

// Zero-filled is the state before outfile_open.
struct outfile {
  const char *path;  // FILE
  int fd;            // the new file's own descriptor, kept to sync it; -1: none
  int err;           // errno of the step that failed
  mode_t mode;       // FILE's, or what a new file gets under the umask
};

// Creates the new file beside f.path and returns a descriptor for the
// writer (closed by it), or -1 with f.err set. Until outfile_commit or
// outfile_discard, SIGINT, SIGTERM and SIGHUP remove the new file before
// they end the process.
int outfile_open(outfile &f, const char *path);

// Syncs the new file, gives it FILE's mode and puts it in FILE's place.
// false with f.err set, and the new file removed, when a step fails.
bool outfile_commit(outfile &f);

// Removes the new file.
void outfile_discard(outfile &f);
