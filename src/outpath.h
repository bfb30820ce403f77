#pragma once

// Where -o's FILE is. The kernel resolves FILE wherever it can: it is
// looked at with O_PATH, which follows links as `>` does, so that every
// link, the count of links and fs.protected_symlinks are the kernel's own,
// and nothing is opened for I/O until the rules have decided; a regular
// file's folder is then found by the name /proc gives it. Only what the
// kernel cannot be asked is done by hand, each by the kernel's own rule:
// the walk to the place of a new file through a dangling link, and the
// sticky-folder rule that `>` meets by creating. The functions work in a
// scratch struct their caller owns, off a small stack.

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

// Where FILE is, as far as it is known: its folder, open, its name there,
// and its path as the diagnostics show it.
struct out_place {
  int dir = -1;                    // FILE's folder, links followed; -1: none
  char target[NAME_MAX + 1] = {};  // FILE's name in dir
  char shown[PATH_MAX] = {};       // FILE's path as the walk followed it, or as /proc names it
};

// Room for the texts the walk and the look-ups work on, and a place of
// their own: the caller's, passed on, so that each caller has its own.
struct path_scratch {
  char folder[PATH_MAX];  // a path's folder part
  char link[PATH_MAX];    // a link's text
  char inside[PATH_MAX];  // a folder part with "/." after it
  char text[PATH_MAX];    // a link's text as show follows it
  char shown[PATH_MAX];   // a path as show spells it out
  out_place other;        // another object's place, for its folder's rule
};

// What stands at f.dir's f.target when the walk stops.
enum class found : unsigned char {
  absent,      // nothing: a new file is made
  object,      // something that is no symbolic link: st says what
  magic_link,  // a link of /proc (/proc/self/fd/N), which names an open file, not a path
};

// The folder part of text, whose last slash is `slash` (null: none), into
// `to`, which has room for it: what stands before the slash, "/" for a
// name at the root, "." for a bare name.
void put_folder(char *to, const char *text, const char *slash);

// The walk, for where the kernel cannot be asked: the place of a new FILE
// (nothing there, or a dangling link) and a regular file /proc gives no
// name. Opens the folder of path, its one open by name, and follows the
// symbolic links at the last name from descriptors, as open(2) follows
// them, under fs.protected_symlinks and at most 40: each
// link's folder part is opened relative to the folder that holds it, so a
// chain works whatever its texts would make joined. f.dir is then the
// folder, f.target the name there. 0, or an errno with f.dir still the
// caller's to close.
int walk(out_place &f, const char *path, found &what, struct stat &st, path_scratch &s);

// Reaches FILE as `>` reaches it, following every link under the
// kernel's own rules, without opening it for I/O: no FIFO, device,
// watcher or lease sees it. -1 with errno (ENOENT: nothing there).
int look_at(const char *path);

// Opens the object looked at for writing, as `>` opens it but without
// truncating it: through its descriptor's /proc name, so that it is the
// same object; where /proc is not mounted, by path again, which must still
// lead to it (else ESTALE). A FIFO waits for a reader, a leased file for
// the lease to break, as with `>`. -1 with errno.
int open_looked_at(int look, const char *path, const struct stat &st);

// What the kernel's sticky-folder rule says of `>` opening the object open
// at fd, as st shows it, in its folder, found as find_name finds it:
// unknown where it cannot be.
enum class sticky_rule : unsigned char { allowed, refused, unknown };
sticky_rule refused_in_its_folder(int fd, const char *path, const struct stat &st, path_scratch &s);

// Whether the kernel's sticky-folder rule would refuse `>` the object, as
// st shows it, in the folder open at dir.
bool refused_in(int dir, const struct stat &object);

// The file system of fd, where no file can be made: null when it is not
// one of those.
const char *pseudo_fs(int fd);

// shown: path with the links at its last name followed as open(2) follows
// them, for diagnostics alone, looked up when one is written. Stops at a
// link of /proc, which names an open file rather than a path: true then.
bool show(char (&shown)[PATH_MAX], const char *path, path_scratch &s);

// Finds the folder and name of the regular file open at fd, as st shows
// it: by the name /proc gives the descriptor, or, where /proc gives none
// (not mounted, a path too long, a folder above it the caller may not
// search), by walking path, which must reach the same file. f.dir and
// f.target then hold them: false where neither finds it.
bool find_name(out_place &f, const char *path, int fd, const struct stat &st, path_scratch &s);
