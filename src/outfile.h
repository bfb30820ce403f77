#pragma once

// -o FILE: what `> FILE` would do, made atomic. A regular FILE (or one that
// does not exist yet) is replaced as a whole or not at all: the programs go
// to a new file beside it, which takes its place, flushed to the disk
// first, only when the run succeeded. Any other FILE (a device, a FIFO) is
// written in place, as `>` writes it.

#include <limits.h>
#include <sys/types.h>

enum class outfile_fault : unsigned char {
  none,
  file,       // FILE itself (stat, open, sync, close, rename): err says why
  directory,  // the new file could not be made in FILE's directory
  links,      // FILE has more than one hard link, which a new file would split
};

struct outfile {
  const char *path = nullptr;  // FILE, as given
  int fd = -1;                 // where the programs go; -1: nowhere yet
  int dir = -1;                // the directory of the new file; -1: FILE is written in place
  outfile_fault fault = outfile_fault::none;  // why outfile_open or outfile_commit failed
  int err = 0;                                //   and the errno
  nlink_t links = 0;                          // links: how many
  int remove_err = 0;                         // errno of a failed removal of the new file
  int sync_err = 0;                           // errno of the directory's sync after the rename
  bool existed = false;           // FILE was there: the new file takes its mode and owners
  mode_t mode = 0;                // FILE's, or what a new file gets under the umask
  uid_t uid = 0;                  // FILE's owner
  gid_t gid = 0;                  //   and group
  char directory[PATH_MAX] = {};  // of the file replaced, symbolic links followed
  char base[NAME_MAX + 1] = {};   //   and its name there
  char name[NAME_MAX + 1] = {};   // the new file's name in dir
};

// Opens the output for path and returns its descriptor (the caller never
// closes it), or -1 with fault and err set. Refuses what `>` would refuse
// (Permission denied), and a FILE with several hard links. While a new file
// exists, every signal that ends the process and can be caught removes it
// first, and SIGXFSZ is ignored so that a file too large is a failed write.
int outfile_open(outfile &f, const char *path);

// Puts the programs in place: a new file gets FILE's owner, group and mode
// where the system allows (a set-user-ID or set-group-ID bit only with the
// owner or group it belongs to), is synced, closed and renamed over FILE,
// and the directory is synced; FILE written in place is closed. false with
// fault and err set, FILE untouched and the new file removed, when a step
// before the rename fails. From the rename on, the signals above are held
// until the process ends: FILE holds the new text, and the exit status
// must say so rather than a late signal.
bool outfile_commit(outfile &f);

// Closes the output and removes the new file; remove_err says if that
// failed.
void outfile_discard(outfile &f);
