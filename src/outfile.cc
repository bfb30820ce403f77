#include "outfile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat
#include <cstring>
#include <initializer_list>

#include "fdio.h"
#include "outpath.h"
#include "signals.h"

namespace {

// The new file, for the signal handler, which may only make calls that are
// async-signal-safe: its directory's descriptor and its name stand ready in
// static storage. temp_dir is -1 when there is nothing to remove.
volatile sig_atomic_t temp_dir = -1;
char temp_name[NAME_MAX + 1];

// What each signal did before: the handler hands the signal back to it
// (SIG_DFL, or a sanitizer's report) once the new file is gone.
struct sigaction before[NSIG];

extern "C" void remove_and_resend(int sig) {
  if (const int dir = temp_dir; dir >= 0)
    unlinkat(dir, temp_name, 0);
  temp_dir = -1;
  sigaction(sig, &before[sig], nullptr);
  // Blocked while this handler runs: it arrives, to the old action, on return.
  raise(sig);
}

bool ignored(const struct sigaction &sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN;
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
        !ignored(before[sig]))
      sigaction(sig, &sa, nullptr);
}

// Six characters for the new file's name, from the kernel's random bytes
// where it has them.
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

// Records why the output failed. Returns false, for the callers' returns.
bool failed(outfile &f, outcome &o, outfile_fault k, int e) {
  o.how = ending::output_file;
  f.fault = k;
  o.err = e;
  return false;
}

// Makes the new file, hidden, in FILE's folder: a rename does not cross
// file systems. Named after FILE, so that a stray one says whose it is,
// unless the name would then be too long. A new FILE is made as `>`
// makes it, 0666 under the umask or the folder's default ACL; one that
// replaces FILE starts private, until it has FILE's owners.
int make_temp(outfile &f, outcome &o) {
  long most = fpathconf(f.at.dir, _PC_NAME_MAX);
  if (most <= 0 || most > NAME_MAX)
    most = NAME_MAX;
  constexpr char mark[] = ".stackgen-XXXXXX";
  const std::size_t own =
      1 + std::strlen(f.at.target) + sizeof mark - 1;  // ".FILE.stackgen-XXXXXX"
  char *p = f.temp;
  if (own <= static_cast<std::size_t>(most)) {  // most is NAME_MAX at most: it fits
    *p++ = '.';
    p = stpcpy(p, f.at.target);
  }
  std::memcpy(p, mark, sizeof mark);
  char *const x = p + sizeof mark - 7;

  catch_ending_signals();
  int fd = -1;
  int err = 0;
  const bool existed = f.old >= 0;  // a FILE to take everything from
  const mode_t mode = existed ? 0600 : 0666;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    random_suffix(x);
    const sigset_t old = hold_ending();
    fd = openat(f.at.dir, f.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    err = errno;
    if (fd >= 0) {
      std::memcpy(temp_name, f.temp, sizeof temp_name);
      temp_dir = f.at.dir;
    }
    release(old);
    if (fd < 0 && err != EEXIST)
      break;
  }
  if (fd < 0)
    failed(f, o, existed && err == EACCES ? outfile_fault::unwritable : outfile_fault::directory,
           err);
  return fd;
}

// Whether `name` is in the list of n names at `list`.
bool listed(const char *list, ssize_t n, const char *name) {
  for (const char *at = list; at < list + n; at += std::strlen(at) + 1)
    if (std::strcmp(at, name) == 0)
      return true;
  return false;
}

// Records the attribute at work, for the words of a refusal; the kernel
// keeps names to XATTR_NAME_MAX.
void name_attribute(outfile &f, const char *name) {
  const std::size_t n = strnlen(name, sizeof f.attribute - 1);
  std::memcpy(f.attribute, name, n);
  f.attribute[n] = '\0';
}

// Gives the new file the extended attributes of FILE, its ACL among them,
// once what the folder's default ACL gave it is taken away, so that FILE's
// find the room they take on FILE. A file capability is left out: `>`'s
// truncation takes it away, and so does the kernel's. false with the name
// in f.attribute, f.unreadable set where FILE's could not be read, and
// errno, when one cannot be kept.
bool copy_attributes(outfile &f) {
  char(&names_of_file)[XATTR_LIST_MAX] = f.attributes.of_file;
  char(&names_of_new)[XATTR_LIST_MAX] = f.attributes.of_new;
  char(&value)[XATTR_SIZE_MAX] = f.attributes.value;
  f.unreadable = false;
  ssize_t n = flistxattr(f.old, names_of_file, sizeof names_of_file);
  if (n < 0 && (errno == ENOTSUP || errno == ENODATA))
    n = 0;  // none here
  if (n < 0)
    return false;
  const ssize_t m = flistxattr(f.fd, names_of_new, sizeof names_of_new);
  for (const char *name = names_of_new; name < names_of_new + (m > 0 ? m : 0);
       name += std::strlen(name) + 1) {
    name_attribute(f, name);
    if (!listed(names_of_file, n, name) && fremovexattr(f.fd, name) != 0)
      return false;
  }
  for (const char *name = names_of_file; name < names_of_file + n; name += std::strlen(name) + 1) {
    if (std::strcmp(name, "security.capability") == 0)
      continue;
    name_attribute(f, name);
    const ssize_t v = fgetxattr(f.old, name, value, sizeof value);
    if (v < 0) {
      f.unreadable = true;
      return false;
    }
    if (fsetxattr(f.fd, name, value, static_cast<std::size_t>(v), 0) != 0)
      return false;
  }
  f.attribute[0] = '\0';
  return true;
}

// The kept flags as one mask.
constexpr unsigned kept_flags = [] {
  unsigned m = 0;
  for (const inode_flag &k : kept_inode_flags)
    m |= k.flag;
  return m;
}();

// Whether ioctl's errno says the file system keeps no inode flags.
bool no_flags_here(int e) { return e == ENOTTY || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS; }

// Gives the new file FILE's inode flags. false with the flag in f.flag and
// errno when one cannot be kept.
bool give_flags(outfile &f) {
  int want = 0;
  if (ioctl(f.old, FS_IOC_GETFLAGS, &want) != 0)
    return no_flags_here(errno);
  const unsigned kept = static_cast<unsigned>(want) & kept_flags;
  int has = 0;
  if (ioctl(f.fd, FS_IOC_GETFLAGS, &has) == 0) {
    int to = static_cast<int>((static_cast<unsigned>(has) & ~kept_flags) | kept);
    if (to == has || ioctl(f.fd, FS_IOC_SETFLAGS, &to) == 0)
      return true;
  }
  // One of FILE's flags the new file lacks, to name; where it lacks none,
  // only a flag to clear was refused, and nothing of FILE's is lost.
  const int e = errno;
  const unsigned missing = kept & ~static_cast<unsigned>(has);
  f.flag = missing & (0u - missing);  // the lowest
  errno = e;
  return missing == 0;
}

// Gives the new file all that `>` would have left FILE: owner and group,
// extended attributes, mode, inode flags; then truncates it to its length
// as `>` truncates, so that the kernel takes a set-ID bit or a capability
// away exactly where `>`'s truncation would. st is FILE as it stands now.
// false with the fault recorded (failed).
bool take_attributes(outfile &f, const struct stat &st, outcome &o) {
  struct stat now {};
  if (fstat(f.fd, &now) != 0)
    return failed(f, o, outfile_fault::file, errno);
  if (fchown(f.fd, st.st_uid, st.st_gid) != 0)
    return failed(f, o, outfile_fault::owners, errno);
  if (!copy_attributes(f))
    return failed(f, o, outfile_fault::attribute, errno);
  if (fchmod(f.fd, st.st_mode & 07777) != 0 || ftruncate(f.fd, now.st_size) != 0)
    return failed(f, o, outfile_fault::file, errno);
  if (!give_flags(f))
    return failed(f, o, outfile_fault::inode_flags, errno);
  f.taken = st.st_ctim;
  return true;
}

// FILE's metadata as it stands just before the rename: whatever changed
// since it was taken (its ctime moved) is taken again, and `changed` set.
// false with the fault recorded (failed).
bool take_again(outfile &f, outcome &o, bool &changed) {
  struct stat st {};
  if (fstat(f.old, &st) != 0)
    return failed(f, o, outfile_fault::file, errno);
  changed = st.st_ctim.tv_sec != f.taken.tv_sec || st.st_ctim.tv_nsec != f.taken.tv_nsec;
  return !changed || take_attributes(f, st, o);
}

// Closes what outfile_open opened, where the output could not be opened:
// -1.
int drop(outfile &f) {
  for (int *fd : {&f.fd, &f.old, &f.at.dir}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  return -1;
}

// Opens the object looked at for writing (open_looked_at) and closes the
// look; -1 with errno.
int reopen(int look, const char *path, const struct stat &st) {
  const int fd = open_looked_at(look, path, st);
  const int e = errno;
  close(look);
  errno = e;
  return fd;
}

// FILE written in place, as `>` writes what is not a regular file, and the
// caller's own standard output: opened for writing only now, the rules
// having let it be. Returns f.fd, or -1 with the fault recorded (failed).
int in_place(outfile &f, int look, const struct stat &st, bool truncate, outcome &o) {
  f.fd = reopen(look, f.path, st);
  if (f.fd < 0 || (truncate && ftruncate(f.fd, 0) != 0))
    return failed(f, o, outfile_fault::file, errno), drop(f);
  return f.fd;
}

// Whether FILE is reached through a link of /proc (/dev/fd/N, /dev/stdout),
// a reopen of an open file, to which the kernel applies no sticky-folder
// rule. Its names are looked up again: asked only where the rule refuses.
bool through_proc(const outfile &f) { return show(f.scratch.shown, f.path, f.scratch); }

// What the sticky-folder rule says of FILE, looked at through `look`: true
// where `>` would be let through. A FILE reached through a link of /proc
// (/dev/fd/N) is reopened, to which the kernel applies no such rule.
// false with the fault recorded (failed).
bool sticky_lets_through(outfile &f, int look, const struct stat &st, outcome &o) {
  switch (refused_in_its_folder(look, f.path, st, f.scratch)) {
    case sticky_rule::allowed:
      return true;
    case sticky_rule::refused:
      return through_proc(f) || failed(f, o, outfile_fault::file, EACCES);
    case sticky_rule::unknown:
      return failed(f, o, outfile_fault::no_proc, 0);
  }
  return false;
}

// Whether a new file in FILE's folder could be renamed into place and
// removed: not where the folder is append-only or immutable, which would
// leave a stray no one can remove. A folder that cannot be read, or a file
// system without inode flags, is taken as one that can. false with the
// fault recorded (failed).
bool folder_takes_renames(outfile &f, outcome &o) {
  const int d = openat(f.at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0)
    return true;
  int flags = 0;
  const bool known = ioctl(d, FS_IOC_GETFLAGS, &flags) == 0;
  close(d);
  const unsigned bad = known ? static_cast<unsigned>(flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL) : 0;
  if (bad == 0)
    return true;
  f.flag = (bad & FS_IMMUTABLE_FL) != 0 ? FS_IMMUTABLE_FL : FS_APPEND_FL;
  return failed(f, o, outfile_fault::folder_flags, 0);
}

// What is not a regular file, and the caller's own standard output, looked
// at through `look` as st shows it: written in place where `>` would be
// let through. Returns its descriptor, or -1 with the fault recorded (failed).
int written_in_place(outfile &f, int look, const struct stat &st, outcome &o) {
  const bool regular = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    close(look);
    return failed(f, o, outfile_fault::file, EISDIR), -1;  // as `>` is told
  }
  if (!regular && !sticky_lets_through(f, look, st, o)) {
    close(look);
    return -1;
  }
  return in_place(f, look, st, regular, o);
}

// Whether the file st shows is the one standard output is open on for
// writing: replacing it would leave the caller's descriptor on an unlinked
// file, and what the caller writes after the run would be lost.
bool is_standard_output(const struct stat &st) {
  struct stat out {};
  const int fl = fcntl(STDOUT_FILENO, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY && fstat(STDOUT_FILENO, &out) == 0 &&
         out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Whether the caller may write the object looked at through `look`, as the
// kernel would judge an open for writing, asked without one. Where /proc
// cannot say, the open that follows will.
bool may_write(int look) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
  return faccessat(AT_FDCWD, proc, W_OK, AT_EACCESS) == 0 || errno != EACCES;
}

// A regular FILE, looked at through f.old as st shows it: replaced by a new
// file that has all of it but the text, where it can be. It is opened for
// writing, as `>` opens it, only once every rule has let it be. Returns
// the new file's descriptor, or -1 with the fault recorded (failed).
int replace(outfile &f, const struct stat &st, outcome &o) {
  if (!may_write(f.old))  // as `>` is refused first
    return failed(f, o, outfile_fault::file, EACCES), drop(f);
  if ((f.pseudo = pseudo_fs(f.old)) != nullptr)
    return failed(f, o, outfile_fault::pseudo, 0), drop(f);
  if (!find_name(f.at, f.path, f.old, st, f.scratch))
    return failed(f, o, outfile_fault::nameless, 0), drop(f);
  if (st.st_nlink > 1) {
    f.links = st.st_nlink;
    return failed(f, o, outfile_fault::links, 0), drop(f);
  }
  if (refused_in(f.at.dir, st) && !through_proc(f))
    return failed(f, o, outfile_fault::file, EACCES), drop(f);
  if (!folder_takes_renames(f, o))
    return drop(f);
  if ((f.old = reopen(f.old, f.path, st)) < 0)
    return failed(f, o, outfile_fault::file, errno), drop(f);
  f.fd = make_temp(f, o);
  if (f.fd < 0 || !take_attributes(f, st, o)) {
    if (f.fd >= 0)
      outfile_discard(f);
    return drop(f);
  }
  return f.fd;
}

// Nothing at FILE: the new file is made where open(2) with O_CREAT would
// make it, found by walking path, dangling links followed. Returns its
// descriptor, or -1 with the fault recorded (failed).
int create(outfile &f, const char *path, outcome &o) {
  found what = found::absent;
  struct stat st {};
  if (const int e = walk(f.at, path, what, st, f.scratch); e != 0)
    return failed(f, o, outfile_fault::file, e), drop(f);
  f.shown_by_walk = true;
  if (what != found::absent)  // made by another meanwhile
    return failed(f, o, outfile_fault::file, EEXIST), drop(f);
  if (!folder_takes_renames(f, o))
    return drop(f);
  f.fd = make_temp(f, o);
  return f.fd < 0 ? drop(f) : f.fd;
}

// Renames the new file over FILE. A FILE that was new at the start must
// still be: the rename refuses what another made there meanwhile, or,
// where the file system has no such rename, a link refuses it and the new
// name is then removed. 0, or an errno.
int put_in_place(const outfile &f) {
  if (f.old >= 0)
    return renameat(f.at.dir, f.temp, f.at.dir, f.at.target) == 0 ? 0 : errno;
  if (renameat2(f.at.dir, f.temp, f.at.dir, f.at.target, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  if (linkat(f.at.dir, f.temp, f.at.dir, f.at.target, 0) != 0)
    return errno;
  unlinkat(f.at.dir, f.temp, 0);  // the text is in place: a stray name at worst
  return 0;
}

// What a rename that failed with e says of FILE's place.
outfile_fault why_not_put(const outfile &f, int e) {
  struct stat d {};
  const bool sticky = fstat(f.at.dir, &d) == 0 && (d.st_mode & S_ISVTX) != 0;
  return e == EBUSY                              ? outfile_fault::mounted
         : e == EEXIST && f.old < 0              ? outfile_fault::appeared
         : (e == EPERM || e == EACCES) && sticky ? outfile_fault::sticky
                                                 : outfile_fault::file;
}

// The rename reaches the disk with its folder. A folder we may write in
// but not read cannot be opened to sync: nothing to report there.
void sync_folder(outfile &f) {
  const int sync_fd = openat(f.at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) {
    if (fsync(sync_fd) != 0 && errno != EINVAL)
      f.sync_err = errno;
    close(sync_fd);
  } else if (errno != EACCES) {
    f.sync_err = errno;
  }
}

}  // namespace

void outfile_folder(const outfile &f, char (&to)[PATH_MAX]) {
  char(&shown)[PATH_MAX] = f.scratch.shown;
  // What the walk followed, or the name /proc gave where FILE went through a
  // link of /proc; else FILE's own links, looked up now.
  const bool known = f.shown_by_walk || (show(shown, f.path, f.scratch) && f.at.shown[0] == '/');
  if (known)
    std::memcpy(shown, f.at.shown, sizeof shown);
  put_folder(to, shown, std::strrchr(shown, '/'));
}

int outfile_open(outfile &f, const char *path, outcome &o) {
  f.path = path;
  f.fd = f.old = f.at.dir = -1;
  f.shown_by_walk = false;
  f.at.shown[0] = '\0';
  o.output = &f;
  if (std::strlen(path) >= sizeof f.at.shown)
    return failed(f, o, outfile_fault::file, ENAMETOOLONG), -1;
  // Another run may replace FILE between its open and the look at its
  // name: then FILE is opened again, the new file in its place, a few
  // times. A name that still leads elsewhere is no race.
  struct stat before {};
  for (int tries = 0;; ++tries) {
    const int look = look_at(path);
    if (look < 0)
      return errno == ENOENT ? create(f, path, o) : (failed(f, o, outfile_fault::file, errno), -1);
    struct stat st {};
    if (const int e = fstat(look, &st) != 0 ? errno : is_closed_std(st) ? EBADF : 0; e != 0) {
      close(look);
      return failed(f, o, outfile_fault::file, e), -1;
    }
    if (!S_ISREG(st.st_mode) || is_standard_output(st))
      return written_in_place(f, look, st, o);
    const bool again = tries > 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino);
    f.old = look;
    before = st;
    const int out = replace(f, st, o);
    if (out >= 0 || f.fault != outfile_fault::nameless || (tries > 0 && !again) || tries == 8)
      return out;
    o = outcome{};  // try again
    o.output = &f;
    f.fault = outfile_fault::none;
  }
}

bool outfile_commit(outfile &f, outcome &o) {
  const int fd = f.fd;
  if (f.at.dir < 0) {  // written in place: its close may report of lost data
    f.fd = -1;
    if (close(fd) != 0)
      return failed(f, o, outfile_fault::file, errno);
    return true;
  }
  // A failure before the rename: recorded, then the new file removed.
  auto discard = [&f, &o](outfile_fault k, int e) {
    failed(f, o, k, e);
    outfile_discard(f);
    return false;
  };
  if (fsync(fd) != 0)
    return discard(outfile_fault::file, errno);
  // FILE's metadata as it stands now, synced with the new file where it
  // changed: what can still change unseen is what changes from here to the
  // rename.
  bool changed = false;
  if (f.old >= 0 && !take_again(f, o, changed))
    return discard(f.fault, o.err);
  if (changed && fsync(fd) != 0)
    return discard(outfile_fault::file, errno);
  f.fd = -1;  // closed here, whatever close says
  if (close(fd) != 0)
    return discard(outfile_fault::file, errno);
  const sigset_t old = hold_ending();  // left held on success: see the contract
  if (const int e = put_in_place(f); e != 0) {
    release(old);
    return discard(why_not_put(f, e), e);
  }
  if (f.old >= 0)
    close(f.old);
  f.old = -1;
  temp_dir = -1;
  keep_held(old);
  sync_folder(f);
  close(f.at.dir);
  f.at.dir = -1;
  return true;
}

void outfile_discard(outfile &f) {
  if (f.fd >= 0)
    close(f.fd);
  f.fd = -1;
  if (f.old >= 0)
    close(f.old);
  f.old = -1;
  if (f.at.dir < 0)
    return;
  const sigset_t old = hold_ending();
  if (temp_dir >= 0 && unlinkat(f.at.dir, f.temp, 0) != 0)
    f.remove_err = errno;
  temp_dir = -1;
  release(old);
  close(f.at.dir);
  f.at.dir = -1;
}
