#pragma once

// -o FILE: what `> FILE` would do, made atomic. A regular FILE (or one that
// does not exist yet) is replaced as a whole or not at all: the programs go
// to a new file beside it, which takes its place, flushed to the disk
// first, only when the run succeeded. What is not a regular file (a device,
// a FIFO) is written in place, as `>` writes it, and so is the regular file
// standard output is open on; no other regular file is.
//
// FILE is looked at as the kernel resolves it and opened for writing only
// once every rule has let it be (outpath.h); a regular one's folder is
// opened once, by the name /proc gives the file, and the new file's making,
// syncing and rename go through that descriptor, so that another party
// renaming folders meanwhile cannot split what is decided from what is
// done.

#include <limits.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "outcome.h"
#include "outpath.h"

// The inode flags a file's owner may set that `>` keeps, FILE's given to
// the new file; each as chattr(1) sets it, in words. Append-only and
// immutable are not among them: the kernel refuses `>` such a FILE.
struct inode_flag {
  unsigned flag;
  const char *name;
};
inline constexpr inode_flag kept_inode_flags[] = {
    {FS_SECRM_FL, "+s (secure deletion)"},  {FS_UNRM_FL, "+u (undeletable)"},
    {FS_COMPR_FL, "+c (compressed)"},       {FS_SYNC_FL, "+S (synchronous updates)"},
    {FS_NODUMP_FL, "+d (no dump)"},         {FS_NOATIME_FL, "+A (no atime updates)"},
    {FS_NOTAIL_FL, "+t (no tail-merging)"}, {FS_NOCOW_FL, "+C (no copy on write)"},
    {FS_NOCOMP_FL, "+m (no compression)"},  {FS_PROJINHERIT_FL, "+P (project hierarchy)"},
};

// Why -o FILE could not be made or put in place.
enum class outfile_fault : unsigned char {
  none,
  file,          // FILE itself (open, sync, close, rename): err says why
  directory,     // a new FILE could not be made in its folder: err says why
  links,         // FILE has more than one hard link, which a new file would split
  unwritable,    // FILE's folder may not be written: no new file can stand beside it
  sticky,        // FILE is another user's in a sticky folder: only they may replace it
  mounted,       // FILE is a mount point, which no rename replaces
  nameless,      // FILE is a regular file that no name reaches (/proc/self/fd/N)
  owners,        // a new file cannot be given FILE's owner and group: err says why
  attribute,     // a new file cannot be given one of FILE's extended attributes: err says why
  pseudo,        // FILE is on /proc or /sys, where no file can be made
  appeared,      // FILE, new at the start, was made by another meanwhile: theirs is kept
  folder_flags,  // FILE's folder is append-only or immutable: a new file there could not
                 //   be put in place or removed
  inode_flags,   // a new file cannot have one of FILE's inode flags: err says why
  no_proc,       // the sticky-folder rule cannot be decided: /proc is not mounted
};

struct outfile {
  const char *path = nullptr;    // FILE, as given
  int fd = -1;                   // where the programs go; -1: nowhere yet
  out_place at;                  // FILE's folder (-1: FILE is written in place), name, path
  int old = -1;                  // a regular FILE, open until the rename, which takes its
                                 //   metadata as it stands then; -1: FILE is new
  struct timespec taken = {};    // FILE's ctime when its metadata was last taken
  bool shown_by_walk = false;    // at.shown is what the walk followed to make a new file
  char temp[NAME_MAX + 1] = {};  // the new file's name in at.dir

  // Why it failed, where the outcome says it did, with what the words name.
  outfile_fault fault = outfile_fault::none;
  std::uint64_t links = 0;                  // links: how many FILE has
  unsigned flag = 0;                        // inode_flags, folder_flags: the flag (FS_*_FL)
  const char *pseudo = nullptr;             // pseudo: the file system FILE is on
  char attribute[XATTR_NAME_MAX + 1] = {};  // attribute: the one that could not be kept;
                                            //   empty: FILE's could not be listed
  bool unreadable = false;                  // attribute: it could not be read from FILE

  // What it left behind, told after how the run ended.
  int remove_err = 0;  // errno of a failed removal of the new file
  int sync_err = 0;    // errno of the folder's sync after the rename

  mutable path_scratch scratch;  // room for outpath's work, the words' too
  struct {                       // room for FILE's extended attributes, the most Linux lets them be
    char of_file[XATTR_LIST_MAX];  // FILE's names
    char of_new[XATTR_LIST_MAX];   // the new file's names
    char value[XATTR_SIZE_MAX];    // one value
  } attributes;
};

// The folder part of f.at.shown, for diagnostics, into `to`: "." for a bare
// name, "/" at the root.
void outfile_folder(const outfile &f, char (&to)[PATH_MAX]);

// Opens the output for path and returns its descriptor (the caller never
// closes it), or -1 with the failure written to o and its cause to f. FILE
// is reached as the kernel resolves its links, so -o goes where `>` goes
// and is refused where `>` is (Permission denied, too many links, the
// sticky-folder protections, a standard descriptor closed at start and
// named by path), before anything is opened for writing. A regular FILE is replaced by a new file
// that has all `>` would have left it but the text: owner, group, mode,
// ACL, extended attributes and inode flags, set before the text is
// written, so that the kernel takes away a set-ID bit or a capability as
// `>` would see it taken; where one of them cannot be given, or FILE has
// several hard links, no name reaches it, it is on /proc or /sys, or its
// folder is append-only or immutable, -o refuses. While a new file exists,
// every signal that ends the process and can be caught removes it first.
int outfile_open(outfile &f, const char *path, outcome &o);

// Puts the programs in place: the new file is synced, given what of FILE's
// metadata changed since it was taken, closed and renamed over FILE (a FILE
// that was new must still be missing: what another made there is kept),
// and the folder is synced; FILE written in place is closed. false with
// the failure written to o and its cause to f, FILE untouched and the new
// file removed, when a step before the rename fails.
//
// The rename is made with the ending signals held, and they stay held
// (signals.h, keep_held): FILE holds the new text, and whoever owns the
// process's exit must see the status say so before a late signal can end
// it.
bool outfile_commit(outfile &f, outcome &o);

// Closes the output and removes the new file; a removal that fails is
// kept in f.remove_err.
void outfile_discard(outfile &f);
