#pragma once

// -o FILE: what `> FILE` would do, made atomic. A regular FILE (or one that
// does not exist yet) is replaced as a whole or not at all: the programs go
// to a new file beside it, which takes its place, flushed to the disk
// first, only when the run succeeded. What an opened descriptor shows is
// not a regular file (a device, a FIFO) is written in place, as `>` writes
// it. A regular file is never written in place.
//
// FILE's folder is opened by name once; every later look at FILE, and the
// new file's making, syncing and rename, go through that descriptor, and
// symbolic links are followed from descriptors too, so that another party
// renaming folders meanwhile cannot split what is decided from what is done.

#include <limits.h>
#include <sys/types.h>

#include <signal.h>

#include <cstddef>

#include "outcome.h"

struct outfile {
  const char *path = nullptr;      // FILE, as given
  int fd = -1;                     // where the programs go; -1: nowhere yet
  int dir = -1;                    // FILE's folder, links followed; -1: FILE is written in place
  bool existed = false;            // FILE was there: the new file takes its mode and owners
  mode_t mode = 0;                 // FILE's, or what a new file gets under the umask
  uid_t uid = 0;                   // FILE's owner
  gid_t gid = 0;                   //   and group
  char shown[PATH_MAX] = {};       // FILE's path, links followed, for diagnostics
  char target[NAME_MAX + 1] = {};  // FILE's name in dir
  char temp[NAME_MAX + 1] = {};    // the new file's name in dir
};

// The folder part of f.shown, for diagnostics, into `to`: "." for a bare
// name, "/" at the root.
void outfile_folder(const outfile &f, char (&to)[PATH_MAX]);

// Opens the output for path and returns its descriptor (the caller never
// closes it), or -1 with the failure written to o. Refuses what `>` would
// refuse (Permission denied, a standard descriptor closed at start and
// named by path), what cannot be replaced atomically, and a FILE with
// several hard links. While a new file exists, every signal that ends the
// process and can be caught removes it first.
int outfile_open(outfile &f, const char *path, outcome &o);

// Puts the programs in place: a new file gets FILE's owner, group and mode
// where the system allows (a set-user-ID or set-group-ID bit only with the
// owner or group it belongs to), is synced, closed and renamed over FILE,
// and the folder is synced; FILE written in place is closed. false with
// the failure written to o, FILE untouched and the new file removed, when
// a step before the rename fails.
//
// The rename is made with the ending signals held, and true leaves them
// held, *held_from the mask to restore: FILE holds the new text, and
// whoever owns the process's exit must see the status say so before a late
// signal can end it. Pair it with outfile_release.
bool outfile_commit(outfile &f, outcome &o, sigset_t *held_from);

// Restores the mask outfile_commit left held.
void outfile_release(const sigset_t &held_from);

// Closes the output and removes the new file; a removal that fails is
// written to o (remove_err).
void outfile_discard(outfile &f, outcome &o);
