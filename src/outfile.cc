#include "outfile.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>  // renameat
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fdio.h"
#include "signals.h"

namespace {

// The hidden name, for the signal handler, which may only make calls that
// are async-signal-safe: its folder and name stand ready in static
// storage. temp_dir is -1 when there is nothing to remove.
volatile sig_atomic_t temp_dir = -1;
char temp_name[NAME_MAX + 1];

// What each signal did before: the handler hands the signal back to it
// (SIG_DFL, or a sanitizer's report) once the name is gone.
struct sigaction before[NSIG];

extern "C" void remove_and_resend(int sig) {
  if (const int dir = temp_dir; dir >= 0)
    unlinkat(dir, temp_name, 0);
  temp_dir = -1;
  sigaction(sig, &before[sig], nullptr);
  // Blocked while this handler runs: it arrives, to the old action, on return.
  raise(sig);
}

// Installs the handler for every ending signal the parent did not ignore
// (nohup's stay ignored), once.
void catch_ending_signals() {
  static bool done = false;
  if (done)
    return;
  done = true;
  struct sigaction sa {};
  sa.sa_handler = remove_and_resend;
  sa.sa_mask = ending_signals();  // one removal at a time
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&sa.sa_mask, sig) == 1 && sigaction(sig, nullptr, &before[sig]) == 0 &&
        ((before[sig].sa_flags & SA_SIGINFO) != 0 || before[sig].sa_handler != SIG_IGN))
      sigaction(sig, &sa, nullptr);
}

// Records why the output failed. Returns false, for the callers' returns.
bool failed(outfile &f, outcome &o, outfile_fault k, int e) {
  o.how = ending::output_file;
  f.fault = k;
  o.err = e;
  return false;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether /proc is mounted where it is looked for.
bool proc_mounted() {
  struct statfs fs {};
  return statfs("/proc/self", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void proc_fd(char (&to)[32], int fd) { std::snprintf(to, sizeof to, "/proc/self/fd/%d", fd); }

// The n bytes of text split at its last slash: the folder part into
// folder ("." for a bare name, "/" at the root), the last name into name.
// 0, or an errno.
int split(const char *text, std::size_t n, char (&folder)[PATH_MAX], char (&name)[NAME_MAX + 1]) {
  if (n >= sizeof folder)
    return ENAMETOOLONG;
  const char *slash = static_cast<const char *>(memrchr(text, '/', n));
  const char *const last = slash == nullptr ? text : slash + 1;
  const auto last_n = static_cast<std::size_t>(text + n - last);
  if (last_n == 0)
    return EISDIR;  // "d/" names a folder, as `>` is told
  if (last_n >= sizeof name)
    return ENAMETOOLONG;
  std::memcpy(name, last, last_n);
  name[last_n] = '\0';
  const auto k = static_cast<std::size_t>(slash == nullptr || slash == text ? 1 : slash - text);
  std::memcpy(folder, slash == nullptr ? "." : text, k);
  folder[k] = '\0';
  return 0;
}

// Opens the folder part of the n bytes of text into f.dir, its name into
// f.name: true where that name holds st's file (or, for a new FILE with
// st null, nothing yet; `at` then says what stands there).
bool place_at(outfile &f, const char *text, std::size_t n, const struct stat *st, struct stat &at,
              int &err) {
  if ((err = split(text, n, f.folder, f.name)) != 0)
    return false;
  if (f.dir >= 0)
    close(f.dir);
  // "/." after it, so that a link at its end is followed as inside a path,
  // as `>` follows it, not as a last name (fs.protected_symlinks).
  static char inside[PATH_MAX + 2];  // static: off a small stack
  std::snprintf(inside, sizeof inside, "%s/.", f.folder);
  f.dir = open(inside, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f.dir < 0) {
    err = errno;
    return false;
  }
  if (fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return st == nullptr && errno == ENOENT;
  }
  return st != nullptr && same_file(at, *st);
}

// The folder and name of the regular file f.old: the name given, where
// its last part is the file itself, else the name /proc gives the file.
bool find_place(outfile &f, outcome &o) {
  struct stat at {};
  struct stat given {};
  int err = 0;
  if (place_at(f, f.path, std::strlen(f.path), &f.was, at, err))
    return true;
  // The words name the folder as given where the file is in it after all.
  static char given_folder[PATH_MAX];  // static: off a small stack
  std::memcpy(given_folder, f.folder, sizeof given_folder);
  const bool known = f.dir >= 0 && fstat(f.dir, &given) == 0;
  char proc[32];
  proc_fd(proc, f.old);
  static char link[PATH_MAX];
  const ssize_t n = readlink(proc, link, sizeof link);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof link && link[0] == '/' &&
      place_at(f, link, static_cast<std::size_t>(n), &f.was, at, err)) {
    if (known && fstat(f.dir, &at) == 0 && same_file(at, given))
      std::memcpy(f.folder, given_folder, sizeof given_folder);
    return true;
  }
  // Removed since it was opened (another run's rename, say): moved, not nameless.
  struct stat now {};
  const bool gone = f.was.st_nlink > 0 && fstat(f.old, &now) == 0 && now.st_nlink == 0;
  return failed(f, o,
                gone                       ? outfile_fault::moved
                : n < 0 && !proc_mounted() ? outfile_fault::no_proc
                                           : outfile_fault::nameless,
                0);
}

// Whether a descriptor of this process other than skip is open for
// writing on st's file: /proc/self/fd lists them, or every one up to the
// limit is asked.
bool written_by_us(const struct stat &st, int skip) {
  auto writes = [&](int fd) {
    struct stat at {};
    const int fl = fd == skip ? -1 : fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY && (fl & O_PATH) == 0 && fstat(fd, &at) == 0 &&
           same_file(at, st);
  };
  if (DIR *d = opendir("/proc/self/fd"); d != nullptr) {
    bool found = false;
    while (const dirent *e = readdir(d))
      found = found || (e->d_name[0] != '.' && writes(std::atoi(e->d_name)));
    closedir(d);
    return found;
  }
  rlimit lim{};
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  for (rlim_t fd = 0; fd < most && fd < INT_MAX; ++fd)
    if (writes(static_cast<int>(fd)))
      return true;
  return false;
}

// Six characters for a hidden name, from the kernel's random bytes where
// it has them.
void random_suffix(char *to) {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto x = static_cast<unsigned long long>(now.tv_nsec) ^
             (static_cast<unsigned long long>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(to);
    for (unsigned char &b : bytes) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  for (std::size_t i = 0; i < sizeof bytes; ++i)
    to[i] = chars[bytes[i] % (sizeof chars - 1)];
}

// Gives fd a hidden name in f.dir, made by `make` (a link or a create,
// at f.temp, which fails where the name is taken): named after FILE, so
// that a stray one says whose it is, unless that would be too long. Made
// with the ending signals held, so that the handler knows it at once.
// 0, or an errno.
template <typename Make>
int hide(outfile &f, Make make) {
  long most = fpathconf(f.dir, _PC_NAME_MAX);
  if (most <= 0 || most > NAME_MAX)
    most = NAME_MAX;
  constexpr char mark[] = ".stackgen-XXXXXX";
  char *p = f.temp;
  if (1 + std::strlen(f.name) + sizeof mark - 1 <= static_cast<std::size_t>(most)) {
    *p++ = '.';
    p = stpcpy(p, f.name);
  }
  std::memcpy(p, mark, sizeof mark);
  catch_ending_signals();
  int err = EEXIST;
  for (int tries = 0; err == EEXIST && tries < 100; ++tries) {
    random_suffix(p + sizeof mark - 7);
    const sigset_t old = hold_ending();
    err = make() ? 0 : errno;
    if (err == 0) {
      std::memcpy(temp_name, f.temp, sizeof temp_name);
      temp_dir = f.dir;
    }
    release(old);
  }
  if (err != 0)
    f.temp[0] = '\0';
  return err;
}

// Makes the new file in FILE's folder (a rename does not cross file
// systems): nameless where the file system and /proc allow, else under a
// hidden name. A new FILE is made as `>` makes it, 0666 under the umask
// or the folder's default ACL; one that replaces FILE starts private.
bool make_new(outfile &f, outcome &o) {
  const mode_t mode = f.old >= 0 ? 0600 : 0666;
  const bool proc = proc_mounted();  // which names a nameless file to link it
  if (proc) {
    f.fd = openat(f.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    f.nameless = f.fd >= 0;
  }
  if (f.fd < 0 && (!proc || errno == EOPNOTSUPP || errno == EISDIR)) {
    const int e = hide(f, [&f, mode] {
      f.fd = openat(f.dir, f.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
      return f.fd >= 0;
    });
    errno = e;
  }
  if (f.fd >= 0)
    return true;
  return failed(
      f, o, f.old >= 0 && errno == EACCES ? outfile_fault::unwritable : outfile_fault::directory,
      errno);
}

// Whether fd's file or folder is append-only or immutable, which no rename
// passes: the flag's words in f.what. A file system without flags has none.
bool frozen(outfile &f, int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    return false;
  f.what = (flags & FS_IMMUTABLE_FL) != 0 ? "immutable (+i)"
           : (flags & FS_APPEND_FL) != 0  ? "append-only (+a)"
                                          : nullptr;
  return f.what != nullptr;
}

// FILE's folder may take the new file and see it go: not where it is
// append-only or immutable, which would leave a name no one can remove.
bool folder_open_to_change(outfile &f, outcome &o) {
  const int d = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool bad = d >= 0 && frozen(f, d);
  f.of_folder = bad;
  if (d >= 0)
    close(d);
  return !bad || failed(f, o, outfile_fault::frozen, 0);
}

// The libraries' first word of a failure: the attribute at work then,
// which their check below names, and errno, kept for the refusal; they go
// on past a failure, and a later call may change errno.
char attribute_at_work[256];
struct {
  bool seen;
  int err;
  char attribute[256];
} first_failure;
void library_error(error_context *, const char *, ...) {
  if (first_failure.seen)
    return;
  first_failure.seen = true;
  first_failure.err = errno;
  std::memcpy(first_failure.attribute, attribute_at_work, sizeof attribute_at_work);
}
const char *as_is(error_context *, const char *name) { return name; }
void nothing(error_context *, const char *) {}
error_context quiet{library_error, as_is, nothing};

// The attributes attr_copy_fd copies: all but ACLs, which perm_copy_fd
// gives, what xattr.conf says to skip, and a file capability, which a
// write takes away (a `>`'s truncation, and a new file's text alike).
int copied(const char *name, error_context *ctx) {
  const std::size_t n = strnlen(name, sizeof attribute_at_work - 1);
  std::memcpy(attribute_at_work, name, n);
  attribute_at_work[n] = '\0';
  return attr_copy_action(name, ctx) == 0 && std::strcmp(name, "security.capability") != 0;
}

// Removes from the new file what copied() would copy that FILE no longer
// has: taken away since it was first copied.
bool drop_removed(outfile &f) {
  static char of_file[XATTR_LIST_MAX];  // static: off a small stack
  static char of_new[XATTR_LIST_MAX];
  const ssize_t n = flistxattr(f.old, of_file, sizeof of_file);
  const ssize_t m = flistxattr(f.fd, of_new, sizeof of_new);
  for (const char *name = of_new; m > 0 && name < of_new + m; name += std::strlen(name) + 1) {
    bool kept = false;
    for (const char *at = of_file; n > 0 && at < of_file + n; at += std::strlen(at) + 1)
      kept = kept || std::strcmp(at, name) == 0;
    if (!kept && copied(name, &quiet) && fremovexattr(f.fd, name) != 0)
      return false;
  }
  attribute_at_work[0] = '\0';
  return true;
}

// Sets on fd what of want's kept flags it lacks (clearing kept ones it has
// and want lacks), reading and setting with get and set: true where
// nothing of want's is missing, else the flag's words in f.what.
template <typename Get, typename Set>
bool give_flags(outfile &f, bool extended, unsigned want, unsigned has, Get get, Set set) {
  unsigned kept = 0;
  for (const inode_flag &k : kept_inode_flags)
    kept |= k.extended == extended ? k.flag : 0;
  const unsigned to = (has & ~kept) | (want & kept);
  if (to == has || (set(to) && get() == to))
    return true;
  const unsigned missing = want & kept & ~get();
  for (const inode_flag &k : kept_inode_flags)
    if (k.extended == extended && (missing & k.flag) != 0) {
      f.what = k.name;
      return false;
    }
  return true;  // only a flag to clear was refused: nothing of FILE's is lost
}

// FILE's inode flags, and those of FS_IOC_FSGETXATTR with the project id
// and extent size hints, on the new file.
bool take_flags(outfile &f) {
  int want = 0;
  if (ioctl(f.old, FS_IOC_GETFLAGS, &want) == 0) {
    auto get = [&f] {
      int v = 0;
      return ioctl(f.fd, FS_IOC_GETFLAGS, &v) == 0 ? static_cast<unsigned>(v) : 0u;
    };
    auto set = [&f](unsigned v) {
      int x = static_cast<int>(v);
      return ioctl(f.fd, FS_IOC_SETFLAGS, &x) == 0;
    };
    if (!give_flags(f, false, static_cast<unsigned>(want), get(), get, set))
      return false;
  }
  fsxattr from{};
  fsxattr to{};
  if (ioctl(f.old, FS_IOC_FSGETXATTR, &from) != 0 || ioctl(f.fd, FS_IOC_FSGETXATTR, &to) != 0)
    return true;  // none here
  if (from.fsx_projid != to.fsx_projid || from.fsx_extsize != to.fsx_extsize ||
      from.fsx_cowextsize != to.fsx_cowextsize) {
    fsxattr x = to;
    x.fsx_projid = from.fsx_projid;
    x.fsx_extsize = from.fsx_extsize;
    x.fsx_cowextsize = from.fsx_cowextsize;
    if (ioctl(f.fd, FS_IOC_FSSETXATTR, &x) != 0) {
      f.what = from.fsx_projid != to.fsx_projid ? "its project id" : "its extent size hints";
      return false;
    }
  }
  auto get = [&f] {
    fsxattr v{};
    return ioctl(f.fd, FS_IOC_FSGETXATTR, &v) == 0 ? v.fsx_xflags : 0u;
  };
  auto set = [&f](unsigned v) {
    fsxattr x{};
    if (ioctl(f.fd, FS_IOC_FSGETXATTR, &x) != 0)
      return false;
    x.fsx_xflags = v;
    return ioctl(f.fd, FS_IOC_FSSETXATTR, &x) == 0;
  };
  return give_flags(f, true, from.fsx_xflags, get(), get, set);
}

// Gives the new file all that `>` would have left FILE, as FILE stands
// now: owner and group, mode and ACL (libacl), extended attributes
// (libattr), inode flags; then truncates it to its length as `>`
// truncates, so that the kernel takes a set-ID bit away exactly where
// `>`'s truncation would. false with the fault recorded (failed).
bool take_metadata(outfile &f, outcome &o) {
  struct stat st {};
  struct stat now {};
  if (fstat(f.old, &st) != 0 || fstat(f.fd, &now) != 0)
    return failed(f, o, outfile_fault::file, errno);
  if (frozen(f, f.old))
    return failed(f, o, outfile_fault::frozen, 0);
  if (fchown(f.fd, st.st_uid, st.st_gid) != 0)
    return failed(f, o, outfile_fault::owners, errno);
  first_failure.seen = false;
  attribute_at_work[0] = '\0';
  if (perm_copy_fd(f.path, f.old, f.path, f.fd, &quiet) != 0)
    return failed(f, o, outfile_fault::permissions, first_failure.seen ? first_failure.err : errno);
  if (attr_copy_fd(f.path, f.old, f.path, f.fd, copied, &quiet) != 0 || !drop_removed(f)) {
    const bool told = first_failure.seen;
    std::memcpy(f.attribute, told ? first_failure.attribute : attribute_at_work,
                sizeof f.attribute);
    return failed(f, o, outfile_fault::attribute, told ? first_failure.err : errno);
  }
  if (fchmod(f.fd, st.st_mode & 07777) != 0 || ftruncate(f.fd, now.st_size) != 0)
    return failed(f, o, outfile_fault::file, errno);
  if (!take_flags(f))
    return failed(f, o, outfile_fault::inode_flags, errno);
  return true;
}

// Closes what outfile_open opened, where the output could not be opened:
// -1.
int drop(outfile &f) {
  outfile_discard(f);
  return -1;
}

// A regular FILE, open at f.old as the look st saw it: replaced by a new
// file where it can be. Returns the new file's descriptor, or -1 with the
// fault recorded (failed).
int replace(outfile &f, const struct stat &st, outcome &o) {
  if (fstat(f.old, &f.was) != 0)
    return failed(f, o, outfile_fault::file, errno), drop(f);
  // Another file came between the look and the open, or the name went.
  if (!same_file(f.was, st) || (st.st_nlink > 0 && f.was.st_nlink == 0))
    return failed(f, o, outfile_fault::moved, 0), drop(f);
  if (f.was.st_nlink > 1) {
    f.links = f.was.st_nlink;
    return failed(f, o, outfile_fault::links, 0), drop(f);
  }
  if (!find_place(f, o) || !folder_open_to_change(f, o) || !make_new(f, o) || !take_metadata(f, o))
    return drop(f);
  return f.fd;
}

// Nothing at FILE: the new file is made in the folder the name gives, as
// `>` makes it. A dangling link there is refused: where `>` would make its
// target, the kernel decides only by making it. Returns the descriptor, or
// -1 with the fault recorded (failed); `again` where the name turned out
// to be taken after all.
int create(outfile &f, outcome &o, bool &again) {
  struct stat at {};
  int err = 0;
  if (!place_at(f, f.path, std::strlen(f.path), nullptr, at, err)) {
    again = err == 0 && !S_ISLNK(at.st_mode);
    if (err == 0 && S_ISLNK(at.st_mode))
      return failed(f, o, outfile_fault::dangling, 0), drop(f);
    return failed(f, o, outfile_fault::file, err), drop(f);
  }
  if (!folder_open_to_change(f, o) || !make_new(f, o))
    return drop(f);
  return f.fd;
}

// The rename refused with e: what it says of FILE's place.
outfile_fault why_not_put(const outfile &f, int e) {
  struct stat d {};
  const bool sticky = fstatat(f.dir, ".", &d, 0) == 0 && (d.st_mode & S_ISVTX) != 0;
  return e == EBUSY                              ? outfile_fault::mounted
         : e == EEXIST && f.old < 0              ? outfile_fault::appeared
         : (e == EPERM || e == EACCES) && sticky ? outfile_fault::sticky
                                                 : outfile_fault::file;
}

// Links the nameless new file at `name` in f.dir; true, or false with errno.
bool link_nameless(const outfile &f, const char *name) {
  char proc[32];
  proc_fd(proc, f.fd);
  return linkat(AT_FDCWD, proc, f.dir, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the nameless new file its name: FILE's own where FILE was new (a
// link refuses what another made there meanwhile), else a hidden one to
// rename. 0, or an errno.
int name_it(outfile &f) {
  if (!f.nameless)
    return 0;
  if (f.old < 0)
    return link_nameless(f, f.name) ? 0 : errno;
  return hide(f, [&f] { return link_nameless(f, f.temp); });
}

// Renames the hidden new file over FILE; a new FILE's name must still be
// free. 0, -1 where the file system has no rename that keeps a name, or
// an errno.
int rename_it(const outfile &f) {
  if (f.temp[0] == '\0')
    return 0;  // linked at its name already
  if (f.old >= 0)
    return renameat(f.dir, f.temp, f.dir, f.name) == 0 ? 0 : errno;
  if (renameat2(f.dir, f.temp, f.dir, f.name, RENAME_NOREPLACE) == 0)
    return 0;
  return errno == EINVAL || errno == ENOSYS ? -1 : errno;
}

// The rename reaches the disk with its folder. A folder we may write in
// but not read cannot be opened to sync: nothing to report there.
void sync_folder(outfile &f) {
  const int sync_fd = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) {
    if (fsync(sync_fd) != 0 && errno != EINVAL)
      f.sync_err = errno;
    close(sync_fd);
  } else if (errno != EACCES) {
    f.sync_err = errno;
  }
}

}  // namespace

int outfile_open(outfile &f, const char *path, outcome &o) {
  f.path = path;
  o.output = &f;
  if (std::strlen(path) >= PATH_MAX)
    return failed(f, o, outfile_fault::file, ENAMETOOLONG), -1;
  // A name taken between the look and the making of a new FILE is looked
  // at again, a few times.
  for (int tries = 0;; ++tries) {
    // Looked at once, as `>` reaches it, before anything is opened for I/O.
    const int look = open(path, O_PATH | O_CLOEXEC);
    if (look < 0 && errno != ENOENT)
      return failed(f, o, outfile_fault::file, errno), -1;
    if (look < 0) {
      bool again = false;
      const int fd = create(f, o, again);
      if (fd >= 0 || !again || tries == 8)
        return fd;
      o = outcome{};
      o.output = &f;
      continue;
    }
    struct stat st {};
    struct statfs fs {};
    const int e = fstat(look, &st) != 0 ? errno : is_closed_std(st) ? EBADF : 0;
    const bool pseudo = e == 0 && S_ISREG(st.st_mode) && fstatfs(look, &fs) == 0 &&
                        (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
    const bool in_place = e == 0 && (!S_ISREG(st.st_mode) || written_by_us(st, look));
    close(look);
    if (e != 0)
      return failed(f, o, outfile_fault::file, e), -1;
    if (pseudo) {
      f.what = fs.f_type == PROC_SUPER_MAGIC ? "/proc" : "/sys";
      return failed(f, o, outfile_fault::pseudo, 0), -1;
    }
    // Opened by its name with `>`'s own flags, so that the kernel decides
    // as for `>`; a file to replace is not truncated.
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (in_place ? O_TRUNC : 0);
    const int fd = open(path, flags, 0666);
    if (fd < 0)
      return failed(f, o, outfile_fault::file, errno), -1;
    if (in_place)
      return f.fd = fd;
    f.old = fd;
    return replace(f, st, o);
  }
}

bool outfile_commit(outfile &f, outcome &o) {
  if (f.dir < 0) {  // written in place: its close may report of lost data
    const int fd = f.fd;
    f.fd = -1;
    return close(fd) == 0 || failed(f, o, outfile_fault::file, errno);
  }
  // A failure before the rename: recorded, then the new file removed.
  auto discard = [&f, &o](outfile_fault k, int e) {
    failed(f, o, k, e);
    outfile_discard(f);
    return false;
  };
  if (fsync(f.fd) != 0)
    return discard(outfile_fault::file, errno);
  // FILE's metadata as it stands now: what can still change unseen is what
  // changes from here to the rename.
  if (f.old >= 0 && !take_metadata(f, o))
    return discard(f.fault, o.err);
  // What it changed reaches the disk with the folder's sync, after the rename.
  struct stat mine {};
  if (fstat(f.fd, &mine) != 0)
    return discard(outfile_fault::file, errno);
  if (!folder_open_to_change(f, o))
    return discard(f.fault, 0);
  const sigset_t old = hold_ending();  // left held on success: see the contract
  auto refuse = [&](outfile_fault k, int e) {
    release(old);
    return discard(k, e);
  };
  struct stat at {};
  struct stat now {};
  if (f.old >= 0 && (fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !same_file(at, f.was) || fstat(f.old, &now) != 0 || now.st_nlink != 1)) {
    f.links = now.st_nlink;
    return refuse(now.st_nlink > 1 ? outfile_fault::links : outfile_fault::moved, 0);
  }
  if (const int e = name_it(f); e != 0)  // a hidden name no draw found free: the folder's
    return refuse(f.old >= 0 ? outfile_fault::directory : why_not_put(f, e), e);
  const int fd = f.fd;
  f.fd = -1;  // closed here, whatever close says
  if (close(fd) != 0) {
    const int e = errno;
    if (f.old < 0 && f.nameless && fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(at, mine))
      unlinkat(f.dir, f.name, 0);  // FILE new again, as it was
    return refuse(outfile_fault::file, e);
  }
  if (const int e = rename_it(f); e != 0)
    return refuse(e < 0 ? outfile_fault::no_exclusive : why_not_put(f, e), e < 0 ? 0 : e);
  temp_dir = -1;
  f.temp[0] = '\0';
  keep_held(old);
  const bool held = fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) == 0 && same_file(at, mine);
  sync_folder(f);
  outfile_discard(f);
  return held || failed(f, o, outfile_fault::lost_race, 0);
}

void outfile_discard(outfile &f) {
  for (int *fd : {&f.fd, &f.old}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  if (f.dir < 0)
    return;
  const sigset_t old = hold_ending();
  if (f.temp[0] != '\0' && unlinkat(f.dir, f.temp, 0) != 0)
    f.remove_err = errno;
  temp_dir = -1;
  release(old);
  close(f.dir);
  f.dir = -1;
}
