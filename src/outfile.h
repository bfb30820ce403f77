#pragma once

// -o FILE: `> FILE` made atomic, or refused. The kernel decides every rule
// it can: FILE is opened by its name as `>` opens it (links, permissions,
// the sticky-folder protections are its own), and where that open reaches
// a regular file no descriptor of ours is writing, the file is replaced as
// a whole or not at all, by a new one that has all `>` would have left it
// but the text. Everything else `>` can open (a device, a FIFO, a terminal,
// a file we are already writing to) is written in place as `>` writes it.
// Where the result could not be what `>` leaves, made atomic, -o refuses
// in one line and leaves FILE as it was.

#include <limits.h>
#include <sys/stat.h>

#include <cstdint>

#include "outcome.h"

// Why -o FILE could not be made or put in place.
enum class outfile_fault : unsigned char {
  none,
  file,          // FILE itself (open, sync, close, link, rename): err says why
  directory,     // no new file could be made in FILE's folder: err says why
  links,         // FILE has more than one hard link, which a new file would split
  unwritable,    // FILE's folder may not be written: no new file can stand beside it
  sticky,        // the rename was refused in a sticky folder: FILE is another user's
  mounted,       // FILE is a mount point, which no rename replaces
  nameless,      // no name reaches the regular file FILE stands for
  no_proc,       // FILE is reached through a link, and /proc, which says where, is missing
  dangling,      // FILE is a symbolic link to nothing: where `>` would make it is the link's
  pseudo,        // FILE is on /proc or /sys, where no file can be made
  owners,        // a new file cannot have FILE's owner and group: err says why
  permissions,   // a new file cannot have FILE's mode and ACL: err says why
  attribute,     // one of FILE's extended attributes cannot be kept: err says why
  inode_flags,   // one of FILE's inode flags cannot be kept: err says why
  frozen,        // FILE or its folder is append-only or immutable, which no rename passes
  appeared,      // FILE, new at the start, was made by another meanwhile: theirs is kept
  moved,         // FILE's name no longer holds the file opened: what is there is kept
  lost_race,     // the name was taken by another file as the new one was put there
  no_exclusive,  // the file system can neither make a file nameless nor rename without
                 //   replacing: a new FILE cannot be made without a window
  no_library,    // libacl or libattr, which copy FILE's metadata, cannot be loaded
};

struct outfile;

// -o FILE could not be made or put in place: FILE says why.
struct output_failed {
  const outfile *file;
  int err;  // the errno, where the fault has one
  void say_to(int fd) const;
};

struct outfile {
  const char *path = nullptr;    // FILE, as given
  int fd = -1;                   // where the programs go; -1: nowhere yet
  int dir = -1;                  // FILE's folder; -1: FILE is written in place
  int old = -1;                  // a regular FILE, open for writing; -1: FILE is new
  struct stat was = {};          // FILE as it was opened
  bool nameless = false;         // fd is an O_TMPFILE, with no name until the end
  char name[NAME_MAX + 1] = {};  // FILE's name in dir
  char folder[PATH_MAX] = {};    // dir's path, for the words
  char temp[NAME_MAX + 1] = {};  // the new file's hidden name in dir; empty: none

  // Why it failed, where the outcome says it did, with what the words name.
  outfile_fault fault = outfile_fault::none;
  std::uint64_t links = 0;     // links: how many FILE has
  const char *what = nullptr;  // pseudo, inode_flags, frozen, no_library: the file
                               //   system, the flag, or why the library cannot load
  bool of_folder = false;      // frozen: FILE's folder is, not FILE
  char attribute[256] = {};    // attribute: its name; empty: their list

  // What it left behind, told after how the run ended.
  int remove_err = 0;  // errno of a failed removal of the new file's hidden name
  int sync_err = 0;    // errno of the folder's sync after the rename
};

// Opens the output for path and returns its descriptor (the caller never
// closes it), or -1 with the failure written to o and its cause to f.
// While a hidden name of the new file exists, every signal that ends the
// process and can be caught removes it first.
int outfile_open(outfile &f, const char *path, outcome &o);

// Puts the programs in place. A new file is synced, given FILE's metadata
// as it stands now, and put at FILE's name: a new FILE's name must still
// be free (what another made there is kept), an existing FILE's must
// still hold the file opened, with one link, and must hold the new file
// after. The folder is then synced. FILE written in place is closed.
// false with the failure written to o and its cause to f; FILE is as it
// was unless the fault is lost_race.
//
// The rename is made with the ending signals held, and they stay held
// (signals.h, keep_held): FILE holds the new text, and whoever owns the
// process's exit must see the status say so before a late signal can end
// it.
bool outfile_commit(outfile &f, outcome &o);

// Closes the output and removes the new file; a removal that fails is
// kept in f.remove_err.
void outfile_discard(outfile &f);
