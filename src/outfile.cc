#include "outfile.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>  // renameat
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "diag.h"
#include "fdio.h"
#include "signals.h"

namespace {

// The inode flags `>` keeps that a new file must be given, as chattr(1)
// sets them; then those of FS_IOC_FSGETXATTR.
struct inode_flag {
  unsigned flag;
  // cppcheck-suppress unusedStructMember ; read through first_missing's find_if
  const char *name;
};
constexpr inode_flag kept_flags[] = {
    {FS_SECRM_FL, "+s (secure deletion)"},  {FS_UNRM_FL, "+u (undeletable)"},
    {FS_COMPR_FL, "+c (compressed)"},       {FS_SYNC_FL, "+S (synchronous updates)"},
    {FS_NODUMP_FL, "+d (no dump)"},         {FS_NOATIME_FL, "+A (no atime updates)"},
    {FS_NOTAIL_FL, "+t (no tail-merging)"}, {FS_NOCOW_FL, "+C (no copy on write)"},
    {FS_NOCOMP_FL, "+m (no compression)"},  {FS_PROJINHERIT_FL, "+P (project hierarchy)"},
};
constexpr inode_flag kept_xflags[] = {
    {FS_XFLAG_DAX, "+x (direct access)"},
    {FS_XFLAG_EXTSIZE, "an extent size hint"},
    {FS_XFLAG_COWEXTSIZE, "a copy-on-write extent size hint"},
};

template <std::size_t N>
constexpr unsigned mask_of(const inode_flag (&table)[N]) {
  unsigned m = 0;
  for (const inode_flag &k : table)
    m |= k.flag;  // cppcheck-suppress useStlAlgorithm ; a constant of a few rows
  return m;
}

// The words of the first flag of table that want has and has lacks; null
// where there is none: only a flag to clear was refused, and nothing of
// FILE's is lost.
template <std::size_t N>
const char *first_missing(const inode_flag (&table)[N], unsigned want, unsigned has) {
  const auto *k = std::find_if(std::begin(table), std::end(table),
                               [&](const inode_flag &t) { return (want & ~has & t.flag) != 0; });
  return k == std::end(table) ? nullptr : k->name;
}

// The hidden name, for the signal handler, which may only make calls that
// are async-signal-safe; temp_dir is -1 when there is nothing to remove.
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
  raise(sig);  // blocked while this handler runs: it arrives, to the old action, on return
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
  f.fault = k;
  record_ending(o, output_failed{&f, e});
  return false;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool proc_mounted() {
  struct statfs fs {};
  return statfs("/proc/self", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void proc_fd(char (&to)[32], int fd) { std::snprintf(to, sizeof to, "/proc/self/fd/%d", fd); }

// Opens the folder part of the n bytes of text into f.dir (its path in
// f.folder: "." for a bare name, "/" at the root), its last name into
// f.name: true where that name holds st's file, or, for a new FILE (st
// null), nothing; `at` then says what stands there. err: why not, or 0.
bool place_at(outfile &f, const char *text, std::size_t n, const struct stat *st, struct stat &at,
              int &err) {
  const char *slash = static_cast<const char *>(memrchr(text, '/', n));
  const char *const last = slash == nullptr ? text : slash + 1;
  const auto last_n = static_cast<std::size_t>(text + n - last);
  const auto k = static_cast<std::size_t>(slash == nullptr || slash == text ? 1 : slash - text);
  err = last_n == 0 ? EISDIR : n >= sizeof f.folder || last_n >= sizeof f.name ? ENAMETOOLONG : 0;
  if (err != 0)
    return false;  // "d/" names a folder, as `>` is told
  std::memcpy(f.name, last, last_n);
  f.name[last_n] = '\0';
  std::memcpy(f.folder, slash == nullptr ? "." : text, k);
  f.folder[k] = '\0';
  if (f.dir >= 0)
    close(f.dir);
  // "/." after it, so that a link at its end is followed as inside a path,
  // as `>` follows it, not as a last name (fs.protected_symlinks).
  static char inside[PATH_MAX + 2];  // static: off a small stack
  std::snprintf(inside, sizeof inside, "%s/.", f.folder);
  if ((f.dir = open(inside, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
      fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return st == nullptr && f.dir >= 0 && errno == ENOENT;
  }
  return st != nullptr && same_file(at, *st);
}

// The folder and name of the regular file f.old: the name given, where
// its last part is the file itself, else the name /proc gives the file.
bool find_place(outfile &f, outcome &o) {
  struct stat at {};
  int err = 0;
  if (place_at(f, f.path, std::strlen(f.path), &f.was, at, err))
    return true;
  char proc[32];
  proc_fd(proc, f.old);
  static char link[PATH_MAX];  // static: off a small stack
  const ssize_t n = readlink(proc, link, sizeof link);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof link && link[0] == '/' &&
      place_at(f, link, static_cast<std::size_t>(n), &f.was, at, err))
    return true;
  // Removed since it was opened (another run's rename, say): moved.
  const bool gone = f.was.st_nlink > 0 && fstat(f.old, &at) == 0 && at.st_nlink == 0;
  return failed(f, o,
                gone                       ? outfile_fault::moved
                : n < 0 && !proc_mounted() ? outfile_fault::no_proc
                                           : outfile_fault::nameless,
                0);
}

// Whether a descriptor of ours but skip is open for writing on st's file:
// /proc/self/fd lists them, or every one up to the limit is asked.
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
      found = found || (e->d_name[0] != '.' &&
                        writes(static_cast<int>(std::strtol(e->d_name, nullptr, 10))));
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

// Gives the new file a hidden name in f.dir, made by `make` (a link or a
// create at f.temp, which fails where the name is taken): named after FILE,
// so that a stray one says whose it is, while the name fits, with six
// characters from the kernel's random bytes (or the clock's, where it has
// none). Made with the ending signals held, so that the handler knows it
// at once. 0, or an errno.
template <typename Make>
int hide(outfile &f, Make make) {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const long most = fpathconf(f.dir, _PC_NAME_MAX);
  constexpr char mark[] = ".stackgen-XXXXXX";
  char *p = f.temp;
  const std::size_t own = 1 + std::strlen(f.name) + sizeof mark - 1;
  if (own <= (most <= 0 || most > NAME_MAX ? NAME_MAX : static_cast<std::size_t>(most))) {
    *p++ = '.';
    p = stpcpy(p, f.name);
  }
  std::memcpy(p, mark, sizeof mark);
  if (!f.nameless)  // a nameless file's hidden name lives only while they are held
    catch_ending_signals();
  int err = EEXIST;
  for (int tries = 0; err == EEXIST && tries < 100; ++tries) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      for (std::size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>((now.tv_nsec >> (5 * i)) ^ (getpid() >> i));
    }
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      p[sizeof mark - 7 + i] = chars[bytes[i] % (sizeof chars - 1)];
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
// systems): nameless where the file system and /proc (which names it to
// link it) allow, else under a hidden name. A new FILE is made as `>`
// makes it, 0666 under the umask or the folder's default ACL; one that
// replaces FILE starts private.
bool make_new(outfile &f, outcome &o) {
  const mode_t mode = f.old >= 0 ? 0600 : 0666;
  const bool proc = proc_mounted();
  if (proc)
    f.nameless = (f.fd = openat(f.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)) >= 0;
  if (f.fd < 0 && (!proc || errno == EOPNOTSUPP || errno == EISDIR))
    errno = hide(f, [&f, mode] {
      f.fd = openat(f.dir, f.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
      return f.fd >= 0;
    });
  return f.fd >= 0 || failed(f, o,
                             f.old >= 0 && errno == EACCES ? outfile_fault::unwritable
                                                           : outfile_fault::directory,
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

// FILE's folder takes the new file and sees its hidden name go: not where
// it is append-only or immutable, which would leave a name no one removes.
bool folder_open_to_change(outfile &f, outcome &o) {
  const int d = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  f.of_folder = d >= 0 && frozen(f, d);
  if (d >= 0)
    close(d);
  return !f.of_folder || failed(f, o, outfile_fault::frozen, 0);
}

// libacl's and libattr's copying, loaded only for a FILE to replace, so
// that a run without one neither maps nor relocates them; their names are
// their packages' sonames. Loaded once; `failure` says why where they
// cannot be, and is null where they are.
struct copying {
  decltype(&::perm_copy_fd) perm;
  decltype(&::attr_copy_fd) attr;
  decltype(&::attr_copy_action) action;
  const char *failure;
};
const copying &libraries() {
  // constinit: a static made at run time would be guarded, and the guard
  // needs the C++ runtime.
  static constinit copying c{};
  static constinit bool tried = false;
  if (!tried) {
    tried = true;
    void *const acl = dlopen("libacl.so.1", RTLD_NOW | RTLD_LOCAL);
    void *const attr = acl == nullptr ? nullptr : dlopen("libattr.so.1", RTLD_NOW | RTLD_LOCAL);
    if (attr != nullptr) {
      c.perm = reinterpret_cast<decltype(c.perm)>(dlsym(acl, "perm_copy_fd"));
      c.attr = reinterpret_cast<decltype(c.attr)>(dlsym(attr, "attr_copy_fd"));
      c.action = reinterpret_cast<decltype(c.action)>(dlsym(attr, "attr_copy_action"));
    }
    c.failure = dlerror();
    if (c.failure == nullptr && (c.perm == nullptr || c.attr == nullptr || c.action == nullptr))
      c.failure = "a function is missing";
  }
  return c;
}

// The libraries' first word of a failure, and errno then: they go on past
// a failure, and a later call may change errno. copied() names the
// attribute at work until then.
char attribute_at_work[sizeof outfile::attribute];
struct {
  bool seen;
  int err;
} first_failure;
// Variadic: the libraries' callback is. NOLINTNEXTLINE(cert-dcl50-cpp)
void library_error(error_context * /*ctx*/, const char * /*format*/, ...) {
  if (!first_failure.seen)
    first_failure = {true, errno};
}
const char *as_is(error_context * /*ctx*/, const char *name) { return name; }
void nothing(error_context * /*ctx*/, const char * /*quoted*/) {}
error_context quiet{library_error, as_is, nothing};

// The attributes attr_copy_fd copies: all but ACLs, which perm_copy_fd
// gives, what xattr.conf says to skip, and a file capability, which a
// write takes away (`>`'s truncation, and a new file's text alike).
int copied(const char *name, error_context *ctx) {
  if (!first_failure.seen)
    std::snprintf(attribute_at_work, sizeof attribute_at_work, "%.*s",
                  static_cast<int>(sizeof attribute_at_work - 1), name);
  return libraries().action(name, ctx) == 0 && std::strcmp(name, "security.capability") != 0;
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
  return true;
}

// FILE's inode flags on the new file, and through FS_IOC_FSSETXATTR its
// project id and extent size hints: false with the words in f.what.
bool take_flags(outfile &f) {
  int want = 0;
  int has = 0;
  if (ioctl(f.old, FS_IOC_GETFLAGS, &want) == 0 && ioctl(f.fd, FS_IOC_GETFLAGS, &has) == 0) {
    constexpr unsigned kept = mask_of(kept_flags);
    int to = static_cast<int>((static_cast<unsigned>(has) & ~kept) |
                              (static_cast<unsigned>(want) & kept));
    if (to != has && ioctl(f.fd, FS_IOC_SETFLAGS, &to) != 0 &&
        (f.what = first_missing(kept_flags, static_cast<unsigned>(want),
                                static_cast<unsigned>(has))) != nullptr)
      return false;
  }
  fsxattr from{};
  fsxattr x{};
  if (ioctl(f.old, FS_IOC_FSGETXATTR, &from) != 0 || ioctl(f.fd, FS_IOC_FSGETXATTR, &x) != 0)
    return true;  // none here
  const fsxattr was = x;
  constexpr unsigned kept = mask_of(kept_xflags);
  x.fsx_xflags = (x.fsx_xflags & ~kept) | (from.fsx_xflags & kept);
  x.fsx_projid = from.fsx_projid;
  x.fsx_extsize = from.fsx_extsize;
  x.fsx_cowextsize = from.fsx_cowextsize;
  if (std::memcmp(&x, &was, sizeof x) == 0 || ioctl(f.fd, FS_IOC_FSSETXATTR, &x) == 0)
    return true;
  f.what = x.fsx_projid != was.fsx_projid
               ? "its project id"
               : first_missing(kept_xflags, from.fsx_xflags, was.fsx_xflags);
  return f.what == nullptr;
}

// Gives the new file all that `>` would have left FILE, as FILE stands
// now: owner and group, mode and ACL (libacl), extended attributes
// (libattr), inode flags; then truncates it to its length as `>`
// truncates, so that the kernel takes a set-ID bit away exactly where
// `>`'s truncation would. false with the fault recorded (failed).
bool take_metadata(outfile &f, outcome &o) {
  const copying &lib = libraries();
  if ((f.what = lib.failure) != nullptr)
    return failed(f, o, outfile_fault::no_library, 0);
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
  if (lib.perm(f.path, f.old, f.path, f.fd, &quiet) != 0)
    return failed(f, o, outfile_fault::permissions, first_failure.seen ? first_failure.err : errno);
  if (lib.attr(f.path, f.old, f.path, f.fd, copied, &quiet) != 0 || !drop_removed(f)) {
    std::memcpy(f.attribute, attribute_at_work, sizeof f.attribute);
    return failed(f, o, outfile_fault::attribute, first_failure.seen ? first_failure.err : errno);
  }
  if (fchmod(f.fd, st.st_mode & 07777) != 0 || ftruncate(f.fd, now.st_size) != 0)
    return failed(f, o, outfile_fault::file, errno);
  return take_flags(f) || failed(f, o, outfile_fault::inode_flags, errno);
}

// A regular FILE, open at f.old, as the look st saw it: replaced by a new
// file where it can be. The new file's descriptor, or -1 with the fault
// recorded (failed).
int replace(outfile &f, const struct stat &st, outcome &o) {
  if (fstat(f.old, &f.was) != 0) {
    failed(f, o, outfile_fault::file, errno);
  } else if (!S_ISREG(f.was.st_mode)) {
    // The name led elsewhere by the open, to no regular file: opened as
    // `>` opens it, and so written, in place.
    f.fd = f.old;
    f.old = -1;
    return f.fd;
  } else if (!same_file(f.was, st) || (st.st_nlink > 0 && f.was.st_nlink == 0)) {
    failed(f, o, outfile_fault::moved, 0);  // another file came between the look and the open
  } else if ((f.links = f.was.st_nlink) > 1) {
    failed(f, o, outfile_fault::links, 0);
  } else if (find_place(f, o) && folder_open_to_change(f, o) && make_new(f, o) &&
             take_metadata(f, o)) {
    return f.fd;
  }
  outfile_discard(f);
  return -1;
}

// Nothing at FILE: the new file is made in the folder the name gives. A
// dangling link there is refused: where `>` would make its target, the
// kernel says only by making it. The descriptor, or -1 with the fault
// recorded (failed); `again` where the name is taken after all.
int create(outfile &f, outcome &o, bool &again) {
  struct stat at {};
  int err = 0;
  if (place_at(f, f.path, std::strlen(f.path), nullptr, at, err)) {
    if (folder_open_to_change(f, o) && make_new(f, o))
      return f.fd;
  } else if (err == 0 && S_ISLNK(at.st_mode)) {
    failed(f, o, outfile_fault::dangling, 0);
  } else {
    again = err == 0;
    failed(f, o, outfile_fault::file, err);
  }
  outfile_discard(f);
  return -1;
}

// What a refusal with e to put the new file at FILE's name says of it.
outfile_fault why_not_put(const outfile &f, int e) {
  struct stat d {};
  const bool sticky = fstatat(f.dir, ".", &d, 0) == 0 && (d.st_mode & S_ISVTX) != 0;
  return e == EBUSY                              ? outfile_fault::mounted
         : e == EEXIST && f.old < 0              ? outfile_fault::appeared
         : (e == EPERM || e == EACCES) && sticky ? outfile_fault::sticky
                                                 : outfile_fault::file;
}

// Links the nameless new file at `name` in f.dir; false with errno.
bool link_nameless(const outfile &f, const char *name) {
  char proc[32];
  proc_fd(proc, f.fd);
  return linkat(AT_FDCWD, proc, f.dir, name, AT_SYMLINK_FOLLOW) == 0;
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

// The rename reaches the disk with its folder, and so does what the new
// file was given since its sync. A folder we may write in but not read
// cannot be opened to sync: nothing to report there.
void sync_folder(outfile &f) {
  const int sync_fd = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool failed_here = sync_fd >= 0 ? fsync(sync_fd) != 0 && errno != EINVAL : errno != EACCES;
  if (failed_here)
    f.sync_err = errno;
  if (sync_fd >= 0)
    close(sync_fd);
}

// FILE, looked at through `look`, which this closes: written in place, or
// opened to be replaced. The descriptor, or -1 with the fault recorded.
int open_existing(outfile &f, int look, outcome &o) {
  struct stat st {};
  struct statfs fs {};
  const int e = fstat(look, &st) != 0 ? errno : is_closed_std(st) ? EBADF : 0;
  const bool pseudo = e == 0 && S_ISREG(st.st_mode) && fstatfs(look, &fs) == 0 &&
                      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
  const bool in_place = e == 0 && (!S_ISREG(st.st_mode) || written_by_us(st, look));
  close(look);
  f.what = pseudo ? (fs.f_type == PROC_SUPER_MAGIC ? "/proc" : "/sys") : nullptr;
  if (e != 0 || pseudo)
    return failed(f, o, e != 0 ? outfile_fault::file : outfile_fault::pseudo, e), -1;
  // Opened by its name with `>`'s own flags, so that the kernel decides as
  // for `>`; a file to replace is not truncated.
  const int fd =
      open(f.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (in_place ? O_TRUNC : 0), 0666);
  if (fd < 0)
    return failed(f, o, outfile_fault::file, errno), -1;
  if (in_place)
    return f.fd = fd;
  f.old = fd;
  return replace(f, st, o);
}

// Puts the new file, as mine shows it, at FILE's name, the ending signals
// held: FILE's name must still hold the file opened, with one link. none,
// or the fault with its errno in err, the new file not yet renamed.
outfile_fault put_in_place(outfile &f, const struct stat &mine, int &err) {
  struct stat at {};
  struct stat now {};
  err = 0;
  if (f.old >= 0 && (fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !same_file(at, f.was) || fstat(f.old, &now) != 0 || now.st_nlink != 1)) {
    f.links = now.st_nlink;
    return now.st_nlink > 1 ? outfile_fault::links : outfile_fault::moved;
  }
  // A nameless file is linked at its name (a new FILE's: what another made
  // there meanwhile is kept) or at a hidden one, which no draw may find free.
  if (f.nameless) {
    err = f.old < 0 ? (link_nameless(f, f.name) ? 0 : errno)
                    : hide(f, [&f] { return link_nameless(f, f.temp); });
    if (err != 0)
      return f.old >= 0 ? outfile_fault::directory : why_not_put(f, err);
  }
  const int fd = f.fd;
  f.fd = -1;  // closed here, whatever close says
  if (close(fd) != 0) {
    err = errno;
    if (f.old < 0 && f.nameless && fstatat(f.dir, f.name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(at, mine))
      unlinkat(f.dir, f.name, 0);  // FILE new again, as it was
    return outfile_fault::file;
  }
  const int e = rename_it(f);
  err = e < 0 ? 0 : e;
  return e == 0 ? outfile_fault::none : e < 0 ? outfile_fault::no_exclusive : why_not_put(f, e);
}

void say_left_behind(int fd, const void *of);

// The run's outcome names FILE where a write fails, and says after how
// the run ended what was left behind.
void tell_after(outfile &f, outcome &o) {
  o.output_name = f.path;
  o.after = say_left_behind;
  o.after_of = &f;
}

}  // namespace

int outfile_open(outfile &f, const char *path, outcome &o) {
  f.path = path;
  tell_after(f, o);
  if (std::strlen(path) >= PATH_MAX)
    return failed(f, o, outfile_fault::file, ENAMETOOLONG), -1;
  // A name taken between the look and the making of a new FILE is looked
  // at again, a few times.
  for (int tries = 0;; ++tries) {
    // Looked at once, as `>` reaches it, before anything is opened for I/O.
    const int look = open(path, O_PATH | O_CLOEXEC);
    if (look >= 0)
      return open_existing(f, look, o);
    if (errno != ENOENT)
      return failed(f, o, outfile_fault::file, errno), -1;
    bool again = false;
    const int fd = create(f, o, again);
    if (!again || tries == 8)
      return fd;
    o = outcome{};
    tell_after(f, o);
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
  // FILE's metadata is taken again as it stands now: what can still change
  // unseen is what changes from here to the rename.
  struct stat mine {};
  if (fsync(f.fd) != 0 || fstat(f.fd, &mine) != 0)
    return discard(outfile_fault::file, errno);
  if ((f.old >= 0 && !take_metadata(f, o)) || !folder_open_to_change(f, o)) {
    outfile_discard(f);  // the failure is recorded
    return false;
  }
  const sigset_t old = hold_ending();  // left held on success: see the contract
  int err = 0;
  if (const outfile_fault k = put_in_place(f, mine, err); k != outfile_fault::none) {
    discard(k, err);  // before a signal held meanwhile may end the process
    release(old);
    return false;
  }
  temp_dir = -1;
  f.temp[0] = '\0';
  keep_held(old);
  struct stat at {};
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

// The words of -o's faults.

namespace {

// "FILE: cannot replace it atomically: WHY; write to it with '>' instead",
// WHY formatted from why and what follows. C-style, as say is.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 3, 4))) void say_not_atomic(int fd, const outfile &f, const char *why,
                                                          ...) {
  static char words[4 * PATH_MAX + 512];  // static: off a small stack
  std::va_list args;
  va_start(args, why);
  std::vsnprintf(words, sizeof words, why, args);
  va_end(args);
  say(fd, "%s: cannot replace it atomically: %s; write to it with '>' instead", printable(f.path),
      words);
}

// The words of the faults that name FILE alone: after "FILE: ", or, where
// not_atomic, as why it cannot be replaced atomically.
struct fixed_words {
  outfile_fault fault;
  bool not_atomic;
  const char *words;
};
constexpr fixed_words fixed[] = {
    {outfile_fault::mounted, true, "it is a mount point, which no rename replaces"},
    {outfile_fault::nameless, true, "no name reaches the file it stands for"},
    {outfile_fault::no_proc, true,
     "it is reached through a link, and /proc, which names its folder, is not mounted"},
    {outfile_fault::dangling, true, "it is a symbolic link to a file that does not exist"},
    {outfile_fault::no_exclusive, true,
     "its file system can neither make a file without a name nor rename one without replacing "
     "another"},
    {outfile_fault::appeared, false,
     "another file appeared there while the programs were made; it is left as it is"},
    {outfile_fault::moved, false,
     "is no longer the file that was opened (moved, removed or replaced meanwhile); nothing was "
     "written, and what is there is left as it is"},
    {outfile_fault::lost_race, false,
     "another file was put at its name as the programs were put there; it holds that file now"},
};

}  // namespace

void output_failed::say_to(int fd) const {
  const outfile &f = *file;
  const char *const reason = std::strerror(err);
  const char *const name = printable(f.path);
  const char *const folder = printable(f.folder, name_buffer::second);
  switch (f.fault) {
    default:  // words that name FILE alone
      for (const fixed_words &w : fixed) {
        if (w.fault != f.fault)
          continue;
        if (w.not_atomic)
          say_not_atomic(fd, f, "%s", w.words);
        else
          say(fd, "%s: %s", name, w.words);
      }
      break;
    case outfile_fault::file:
      say(fd, "%s: %s", name, reason);
      break;
    case outfile_fault::directory:
      say(fd, "%s: cannot create a file in %s: %s", name, folder, reason);
      break;
    case outfile_fault::links:
      say(fd,
          "%s: has %" PRIuMAX
          " hard links, which replacing it would split; write to it with '>' instead",
          name, static_cast<std::uintmax_t>(f.links));
      break;
    case outfile_fault::unwritable:
      say_not_atomic(fd, f, "%s is not writable", folder);
      break;
    case outfile_fault::sticky:
      say_not_atomic(fd, f, "%s is sticky, and the rename was refused there (%s)", folder, reason);
      break;
    case outfile_fault::pseudo:
      say_not_atomic(fd, f, "it is on %s, where no file can be made", f.what);
      break;
    case outfile_fault::owners:
      say_not_atomic(fd, f, "a new file cannot have its owner and group (%s)", reason);
      break;
    case outfile_fault::permissions:
      say_not_atomic(fd, f, "a new file cannot have its mode and ACL (%s)", reason);
      break;
    case outfile_fault::attribute:
      if (f.attribute[0] == '\0')
        say_not_atomic(fd, f, "its extended attributes cannot be listed (%s)", reason);
      else
        say_not_atomic(fd, f, "its extended attribute '%s' cannot be kept (%s)",
                       printable(f.attribute), reason);
      break;
    case outfile_fault::inode_flags:
      say_not_atomic(fd, f, "a new file cannot have %s%s (%s)",
                     f.what != nullptr && f.what[0] == '+' ? "its inode flag " : "", f.what,
                     reason);
      break;
    case outfile_fault::frozen:
      if (f.of_folder)
        say_not_atomic(fd, f, "its folder %s is %s, where no new file can be put in place", folder,
                       f.what);
      else
        say_not_atomic(fd, f, "it is %s, which no rename may replace", f.what);
      break;
    case outfile_fault::no_library:
      say_not_atomic(fd, f, "the libraries that copy its metadata cannot be loaded (%s)",
                     f.what != nullptr ? f.what : "unknown");
      break;
  }
}

namespace {

// What -o left behind, after the line that says how the run ended.
void say_left_behind(int fd, const void *of) {
  const outfile &f = *static_cast<const outfile *>(of);
  if (f.remove_err != 0)
    say(fd, "cannot remove %s/%s: %s", printable(f.folder), printable(f.temp, name_buffer::second),
        std::strerror(f.remove_err));
  if (f.sync_err != 0)
    say(fd, "%s: replaced, but its directory could not be synced: %s", printable(f.path),
        std::strerror(f.sync_err));
}

}  // namespace
