#include "outpath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Splits the n bytes of text at its last slash: the folder part into
// s.folder, the last name into name. 0, or an errno.
int split(const char *text, std::size_t n, char (&name)[NAME_MAX + 1], path_scratch &s) {
  if (n >= sizeof s.folder)
    return ENAMETOOLONG;
  const char *slash = static_cast<const char *>(memrchr(text, '/', n));
  const char *const last = slash == nullptr ? text : slash + 1;
  const auto last_n = static_cast<std::size_t>(text + n - last);
  if (last_n == 0)
    return EISDIR;  // "d/" names a folder
  if (last_n >= sizeof name)
    return ENAMETOOLONG;
  std::memcpy(name, last, last_n);
  name[last_n] = '\0';
  put_folder(s.folder, text, slash);
  return 0;
}

// A setting of fs.protected_*, as the kernel has it: `unread` where it
// cannot be read, which the callers take on the side of safety.
int fs_protected(const char *path, int unread) {
  char c = static_cast<char>('0' + unread);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &c, 1) != 1)
      c = static_cast<char>('0' + unread);
    close(fd);
  }
  return c >= '0' && c <= '9' ? c - '0' : unread;
}

// Where the kernel refuses to follow a link, so does the walk: with
// fs.protected_symlinks on, a link in a sticky folder anyone may write is
// followed only by its owner, or when the folder's owner owns it too.
// Without this, root's -o would follow a link another user planted in
// /tmp where root's `>` would not.
bool protected_symlinks() { return fs_protected("/proc/sys/fs/protected_symlinks", 1) != 0; }

// Whether the walk may follow the link in dir that fstatat shows as
// link. guarded: the sysctl as read, -1 until the first link needs it.
bool may_follow(int dir, const struct stat &link, int &guarded) {
  if (guarded < 0)
    guarded = protected_symlinks() ? 1 : 0;
  if (guarded == 0 || link.st_uid == geteuid())
    return true;
  struct stat d {};
  if (fstat(dir, &d) != 0)
    return false;
  constexpr mode_t open_to_all = S_ISVTX | S_IWOTH;
  return (d.st_mode & open_to_all) != open_to_all || d.st_uid == link.st_uid;
}

// shown after a link of text: what open(2) would resolve, spelled out
// for diagnostics alone; the walk itself never joins link texts.
void show_hop(char (&shown)[PATH_MAX], const char *text, std::size_t n) {
  char *const slash = std::strrchr(shown, '/');
  char *const into = text[0] == '/' || slash == nullptr ? shown : slash + 1;
  const auto at = static_cast<std::size_t>(into - shown);
  char *const to = at + n < sizeof shown ? into : shown;
  std::memcpy(to, text, n);
  to[n] = '\0';
}

// Opens the folder `text` names from `at` as the kernel resolves a folder
// part, not a last name: "/." after it, so that a link at its end is
// followed under the rules for links inside a path (fs.protected_symlinks
// guards only a last name), as `>` follows it.
int open_folder(int at, const char *text, path_scratch &s) {
  const std::size_t n = std::strlen(text);
  if (n + 2 >= sizeof s.inside)
    return openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::snprintf(s.inside, sizeof s.inside, "%s/.", text);
  return openat(at, s.inside, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Follows the link at f.dir's f.target: its folder part opened relative
// to f.dir, which it replaces, and its last name in f.target. 0, or an
// errno.
int follow(out_place &f, path_scratch &s) {
  char(&link_text)[PATH_MAX] = s.link;
  const ssize_t n = readlinkat(f.dir, f.target, link_text, sizeof link_text);
  if (n < 0)
    return errno;
  if (n == 0)
    return ENOENT;  // an empty link names nothing
  if (static_cast<std::size_t>(n) >= sizeof link_text)
    return ENAMETOOLONG;
  show_hop(f.shown, link_text, static_cast<std::size_t>(n));
  if (const int e = split(link_text, static_cast<std::size_t>(n), f.target, s); e != 0)
    return e;
  const int next = open_folder(f.dir, s.folder, s);
  if (next < 0)
    return errno;
  close(f.dir);
  f.dir = next;
  return 0;
}

// What /proc says of an open file's name.
enum class proc_name : unsigned char {
  none,   // no name: /proc is missing, or the path is too long for it
  same,   // a name whose entry is the file itself: f.dir and f.target hold it
  other,  // a name where something else stands, or nothing (a deleted file)
};

// Looks up the name /proc gives the file open at fd, as st shows it: its
// folder opened into f.dir, its last name in f.target, the whole in
// f.shown.
proc_name named_by_proc(out_place &f, int fd, const struct stat &st, path_scratch &s) {
  char(&link_text)[PATH_MAX] = s.link;
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, link_text, sizeof link_text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link_text)
    return proc_name::none;
  if (link_text[0] != '/')  // pipe:[N], socket:[N], anon_inode:...
    return proc_name::other;
  link_text[n] = '\0';
  std::memcpy(f.shown, link_text, static_cast<std::size_t>(n) + 1);
  struct stat at {};
  if (split(link_text, static_cast<std::size_t>(n), f.target, s) != 0)
    return proc_name::other;
  // A folder above the name that the caller may not search: the name is
  // no way there, though the caller's own may be.
  if ((f.dir = open(s.folder, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
    return errno == EACCES ? proc_name::none : proc_name::other;
  if (fstatat(f.dir, f.target, &at, AT_SYMLINK_NOFOLLOW) != 0)
    return proc_name::other;
  return at.st_dev == st.st_dev && at.st_ino == st.st_ino ? proc_name::same : proc_name::other;
}

// find_name's look-up, for an object of any type: none where neither way
// reaches it.
proc_name locate(out_place &f, const char *path, int fd, const struct stat &st, path_scratch &s) {
  const proc_name named = named_by_proc(f, fd, st, s);
  if (named != proc_name::none)
    return named;
  found what = found::absent;
  struct stat at {};
  return walk(f, path, what, at, s) == 0 && what == found::object && at.st_dev == st.st_dev &&
                 at.st_ino == st.st_ino
             ? proc_name::same
             : proc_name::none;
}

// Whether /proc is mounted where the walk and the rules expect it.
bool proc_mounted() {
  struct statfs fs {};
  return statfs("/proc/self", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kernel's own rule for an O_CREAT open of an existing file in a
// sticky folder (fs.protected_regular, fs.protected_fifos), which `>`
// meets and -o, opening without O_CREAT, would not: an object owned by
// neither the caller nor the folder's owner is refused where anyone may
// write the folder (a device there too, whatever the settings), and at
// level 2 where its group may.
bool sticky_refuses(const struct stat &folder, const struct stat &object) {
  const bool reg = S_ISREG(object.st_mode);
  const bool fifo = S_ISFIFO(object.st_mode);
  if ((folder.st_mode & S_ISVTX) == 0 || object.st_uid == folder.st_uid ||
      object.st_uid == geteuid())
    return false;
  const int level = reg    ? fs_protected("/proc/sys/fs/protected_regular", 2)
                    : fifo ? fs_protected("/proc/sys/fs/protected_fifos", 2)
                           : 1;
  if (level == 0)
    return false;
  return (folder.st_mode & S_IWOTH) != 0 ||
         (level >= 2 && (reg || fifo) && (folder.st_mode & S_IWGRP) != 0);
}

}  // namespace

void put_folder(char *to, const char *text, const char *slash) {
  const auto n = static_cast<std::size_t>(slash == nullptr ? 1 : slash == text ? 1 : slash - text);
  std::memcpy(to, slash == nullptr ? "." : text, n);
  to[n] = '\0';
}

int walk(out_place &f, const char *path, found &what, struct stat &st, path_scratch &s) {
  const std::size_t length = std::strlen(path);
  if (length >= sizeof f.shown)
    return ENAMETOOLONG;
  std::memcpy(f.shown, path, length + 1);
  if (const int e = split(path, length, f.target, s); e != 0)
    return e;
  f.dir = open_folder(AT_FDCWD, s.folder, s);
  if (f.dir < 0)
    return errno;
  int guarded = -1;  // fs.protected_symlinks, read at the first link met
  for (int hops = 0;; ++hops) {
    if (fstatat(f.dir, f.target, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      what = found::absent;
      return errno == ENOENT ? 0 : errno;
    }
    what = found::object;
    if (!S_ISLNK(st.st_mode))
      return 0;
    if (hops == 40)  // as Linux's limit on links followed
      return ELOOP;
    struct statfs fs {};
    if (fstatfs(f.dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      what = found::magic_link;
      return fstatat(f.dir, f.target, &st, 0) == 0 ? 0 : errno;
    }
    if (!may_follow(f.dir, st, guarded))
      return EACCES;
    if (const int e = follow(f, s); e != 0)
      return e;
  }
}

int look_at(const char *path) { return open(path, O_PATH | O_CLOEXEC); }

int open_looked_at(int look, const char *path, const struct stat &st) {
  constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
  int fd = open(proc, flags);
  if (fd >= 0 || errno != ENOENT || proc_mounted())
    return fd;
  // No /proc: by the name again, which must lead to the same object.
  if ((fd = open(path, flags)) < 0)
    return -1;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

sticky_rule refused_in_its_folder(int fd, const char *path, const struct stat &st,
                                  path_scratch &s) {
  out_place &at = s.other;
  at = out_place{};
  const proc_name named = locate(at, path, fd, st, s);
  const sticky_rule rule = named == proc_name::none ? sticky_rule::unknown
                           : named == proc_name::same && refused_in(at.dir, st)
                               ? sticky_rule::refused
                               : sticky_rule::allowed;
  if (at.dir >= 0)
    close(at.dir);
  return rule;
}

bool refused_in(int dir, const struct stat &object) {
  struct stat folder {};
  return fstat(dir, &folder) == 0 && sticky_refuses(folder, object);
}

const char *pseudo_fs(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0)
    return nullptr;
  return fs.f_type == PROC_SUPER_MAGIC ? "/proc" : fs.f_type == SYSFS_MAGIC ? "/sys" : nullptr;
}

bool show(char (&shown)[PATH_MAX], const char *path, path_scratch &s) {
  char(&text)[PATH_MAX] = s.text;
  std::snprintf(shown, sizeof shown, "%s", path);
  for (int hops = 0; hops < 40; ++hops) {
    char folder[PATH_MAX];
    put_folder(folder, shown, std::strrchr(shown, '/'));
    struct statfs fs {};
    if (statfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
      return true;
    const ssize_t n = readlink(shown, text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text)
      return false;
    show_hop(shown, text, static_cast<std::size_t>(n));
  }
  return false;
}

bool find_name(out_place &f, const char *path, int fd, const struct stat &st, path_scratch &s) {
  return locate(f, path, fd, st, s) == proc_name::same;
}
