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

#include <cstddef>

enum class outfile_fault : unsigned char {
  none,
  file,        // FILE itself (open, sync, close, rename): err says why
  directory,   // a new FILE could not be made in its folder: err says why
  links,       // FILE has more than one hard link, which a new file would split
  unwritable,  // FILE's folder may not be written: no new file can stand beside it
  sticky,      // FILE is another user's in a sticky folder: only they may replace it
  mounted,     // FILE is a mount point, which no rename replaces
  nameless,    // FILE is a regular file that no name reaches (/proc/self/fd/N)
};

struct outfile {
  const char *path = nullptr;  // FILE, as given
  int fd = -1;                 // where the programs go; -1: nowhere yet
  int dir = -1;                // FILE's folder, links followed; -1: FILE is written in place
  outfile_fault fault = outfile_fault::none;  // why outfile_open or outfile_commit failed
  int err = 0;                                //   and the errno
  nlink_t links = 0;                          // links: how many
  int remove_err = 0;                         // errno of a failed removal of the new file
  int sync_err = 0;                           // errno of the folder's sync after the rename
  bool existed = false;            // FILE was there: the new file takes its mode and owners
  mode_t mode = 0;                 // FILE's, or what a new file gets under the umask
  uid_t uid = 0;                   // FILE's owner
  gid_t gid = 0;                   //   and group
  char shown[PATH_MAX] = {};       // FILE's path, links followed, for diagnostics
  char target[NAME_MAX + 1] = {};  // FILE's name in dir
  char temp[NAME_MAX + 1] = {};    // the new file's name in dir
};

// The folder part of f.shown, for diagnostics: "." for a bare name.
const char *outfile_folder(const outfile &f, char *buf, std::size_t cap);

// Opens the output for path and returns its descriptor (the caller never
// closes it), or -1 with fault and err set. Refuses what `>` would refuse
// (Permission denied, a standard descriptor closed at start and named by
// path), what cannot be replaced atomically, and a FILE with several hard
// links. While a new file exists, every signal that ends the process and
// can be caught removes it first.
int outfile_open(outfile &f, const char *path);

// Puts the programs in place: a new file gets FILE's owner, group and mode
// where the system allows (a set-user-ID or set-group-ID bit only with the
// owner or group it belongs to), is synced, closed and renamed over FILE,
// and the folder is synced; FILE written in place is closed. false with
// fault and err set, FILE untouched and the new file removed, when a step
// before the rename fails. From the rename on, the signals above are held
// until the process ends: FILE holds the new text, and the exit status
// must say so rather than a late signal.
bool outfile_commit(outfile &f);

// Closes the output and removes the new file; remove_err says if that
// failed.
void outfile_discard(outfile &f);
