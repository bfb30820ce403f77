#include "outfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat
#include <cstring>
#include <initializer_list>

#include "fdio.h"

namespace {

// The new file, for the signal handler, which may only make calls that are
// async-signal-safe: its directory's descriptor and its name stand ready in
// static storage. temp_dir is -1 when there is nothing to remove.
volatile sig_atomic_t temp_dir = -1;
char temp_name[NAME_MAX + 1];

// The signals that end a process by default and can be caught: the faults
// too, since a crash should not leave the new file behind either. SIGXFSZ
// is ignored by every run, so that a file too large is a failed write.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// What each signal did before: the handler hands the signal back to it
// (SIG_DFL, or a sanitizer's report) once the new file is gone.
struct sigaction before[NSIG];

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals)
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    sigaddset(&set, sig);
  return set;
}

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
  sa.sa_mask = ending_set();  // one removal at a time
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&sa.sa_mask, sig) == 1 && sigaction(sig, nullptr, &before[sig]) == 0 &&
        !ignored(before[sig]))
      sigaction(sig, &sa, nullptr);
}

// Blocks the ending signals and returns the mask as it was.
sigset_t hold() {
  const sigset_t set = ending_set();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  return old;
}

// Sets the mask back exactly as it was: what the parent blocked stays blocked.
void release(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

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

// Scratch for the walk: off the stack, which a small `ulimit -s` keeps small.
char folder_text[PATH_MAX];
char link_text[PATH_MAX];

// The folder part of text, whose last slash is `slash` (null: none), into
// `to`, which has room for it: what stands before the slash, "/" for a
// name at the root, "." for a bare name.
void put_folder(char *to, const char *text, const char *slash) {
  const auto n = static_cast<std::size_t>(slash == nullptr ? 1 : slash == text ? 1 : slash - text);
  std::memcpy(to, slash == nullptr ? "." : text, n);
  to[n] = '\0';
}

// Splits the n bytes of text at its last slash: the folder part into
// folder_text, the last name into name. 0, or an errno.
int split(const char *text, std::size_t n, char (&name)[NAME_MAX + 1]) {
  if (n >= sizeof folder_text)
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
  put_folder(folder_text, text, slash);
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
int open_folder(int at, const char *text) {
  static char inside[PATH_MAX];  // static: off a small stack
  const std::size_t n = std::strlen(text);
  if (n + 2 >= sizeof inside)
    return openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::snprintf(inside, sizeof inside, "%s/.", text);
  return openat(at, inside, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Follows the link at f.dir's f.target: its folder part opened relative
// to f.dir, which it replaces, and its last name in f.target. 0, or an
// errno.
int follow(outfile &f) {
  const ssize_t n = readlinkat(f.dir, f.target, link_text, sizeof link_text);
  if (n < 0)
    return errno;
  if (n == 0)
    return ENOENT;  // an empty link names nothing
  if (static_cast<std::size_t>(n) >= sizeof link_text)
    return ENAMETOOLONG;
  show_hop(f.shown, link_text, static_cast<std::size_t>(n));
  if (const int e = split(link_text, static_cast<std::size_t>(n), f.target); e != 0)
    return e;
  const int next = open_folder(f.dir, folder_text);
  if (next < 0)
    return errno;
  close(f.dir);
  f.dir = next;
  return 0;
}

// What stands at f.dir's f.target when the walk stops.
enum class found : unsigned char {
  absent,  // nothing: a new file is made
  object,  // something that is no symbolic link: st says what
  magic,   // a link of /proc (/proc/self/fd/N), which names an open file, not a path
};

// Opens the folder of path, its one open by name, and follows the symbolic
// links at the last name from descriptors, as open(2) follows them: each
// link's folder part is opened relative to the folder that holds it, so a
// chain works whatever its texts would make joined. f.dir is then the
// folder, f.target the name there. 0, or an errno with f.dir still the
// caller's to close.
int walk(outfile &f, const char *path, found &what, struct stat &st) {
  const std::size_t length = std::strlen(path);
  if (length >= sizeof f.shown)
    return ENAMETOOLONG;
  std::memcpy(f.shown, path, length + 1);
  if (const int e = split(path, length, f.target); e != 0)
    return e;
  f.dir = open_folder(AT_FDCWD, folder_text);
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
      what = found::magic;
      return fstatat(f.dir, f.target, &st, 0) == 0 ? 0 : errno;
    }
    if (!may_follow(f.dir, st, guarded))
      return EACCES;
    if (const int e = follow(f); e != 0)
      return e;
  }
}

// Records why the output failed. Returns false, for the callers' returns.
bool failed(outcome &o, outfile_fault k, int e) {
  o.how = ending::output_file;
  o.fault = k;
  o.err = e;
  return false;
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

// Makes the new file, hidden, in FILE's folder: a rename does not cross
// file systems. Named after FILE, so that a stray one says whose it is,
// unless the name would then be too long. A new FILE is made as `>`
// makes it, 0666 under the umask or the folder's default ACL; one that
// replaces FILE starts private, until it has FILE's owners.
int make_temp(outfile &f, outcome &o) {
  long most = fpathconf(f.dir, _PC_NAME_MAX);
  if (most <= 0 || most > NAME_MAX)
    most = NAME_MAX;
  constexpr char mark[] = ".stackgen-XXXXXX";
  const std::size_t own = 1 + std::strlen(f.target) + sizeof mark - 1;  // ".FILE.stackgen-XXXXXX"
  char *p = f.temp;
  if (own <= static_cast<std::size_t>(most)) {  // most is NAME_MAX at most: it fits
    *p++ = '.';
    p = stpcpy(p, f.target);
  }
  std::memcpy(p, mark, sizeof mark);
  char *const x = p + sizeof mark - 7;

  catch_ending_signals();
  int fd = -1;
  int err = 0;
  const mode_t mode = f.existed ? 0600 : 0666;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    random_suffix(x);
    const sigset_t old = hold();
    fd = openat(f.dir, f.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    err = errno;
    if (fd >= 0) {
      std::memcpy(temp_name, f.temp, sizeof temp_name);
      temp_dir = f.dir;
    }
    release(old);
    if (fd < 0 && err != EEXIST)
      break;
  }
  if (fd < 0)
    failed(o, f.existed && err == EACCES ? outfile_fault::unwritable : outfile_fault::directory,
           err);
  return fd;
}

// Scratch for the extended attributes: off the stack, and the most Linux
// lets a list of names or one value be.
char names_of_file[65536];
char names_of_new[65536];
char value[65536];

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
// and takes away what the folder's default ACL gave it. A file capability
// is left out: `>`'s truncation takes it away, and so does the kernel's.
// false with the name in f.attribute and errno when one cannot be kept.
bool copy_attributes(outfile &f) {
  ssize_t n = flistxattr(f.old, names_of_file, sizeof names_of_file);
  if (n < 0 && (errno == ENOTSUP || errno == ENODATA))
    n = 0;  // none here
  if (n < 0)
    return false;
  for (const char *name = names_of_file; name < names_of_file + n; name += std::strlen(name) + 1) {
    if (std::strcmp(name, "security.capability") == 0)
      continue;
    name_attribute(f, name);
    const ssize_t v = fgetxattr(f.old, name, value, sizeof value);
    if (v < 0 || fsetxattr(f.fd, name, value, static_cast<std::size_t>(v), 0) != 0)
      return false;
  }
  const ssize_t m = flistxattr(f.fd, names_of_new, sizeof names_of_new);
  for (const char *name = names_of_new; name < names_of_new + (m > 0 ? m : 0);
       name += std::strlen(name) + 1) {
    name_attribute(f, name);
    if (!listed(names_of_file, n, name) && fremovexattr(f.fd, name) != 0)
      return false;
  }
  f.attribute[0] = '\0';
  return true;
}

// Gives the new file all that `>` would have left FILE: owner and group,
// extended attributes, mode; then truncates it as `>` truncates, so that
// the kernel takes a set-ID bit or a capability away exactly where `>`'s
// truncation would. false with the fault in o.
bool take_attributes(outfile &f, outcome &o) {
  if (fchown(f.fd, f.uid, f.gid) != 0)
    return failed(o, outfile_fault::owners, errno);
  if (!copy_attributes(f))
    return failed(o, outfile_fault::attribute, errno);
  if (fchmod(f.fd, f.mode) != 0 || ftruncate(f.fd, 0) != 0)
    return failed(o, outfile_fault::file, errno);
  return true;
}

// Whether the kernel's sticky-folder rule would refuse `>` the object open
// at fd, as st shows it, in the folder /proc names for it. One /proc does
// not name (an anonymous pipe, no /proc) has no folder to be refused in.
bool refused_in_its_folder(int fd, const struct stat &st) {
  static char text[PATH_MAX];  // static: off a small stack
  static char name[NAME_MAX + 1];
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text || text[0] != '/' ||
      split(text, static_cast<std::size_t>(n), name) != 0)
    return false;
  const int dir = open(folder_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat folder {};
  struct stat at {};
  const bool refused =
      dir >= 0 && fstat(dir, &folder) == 0 && fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
      at.st_dev == st.st_dev && at.st_ino == st.st_ino && sticky_refuses(folder, st);
  if (dir >= 0)
    close(dir);
  return refused;
}

// Opens FILE as `>` opens it, but neither making nor truncating it, so
// that the kernel resolves every link under its own rules: -1 with errno
// ENOENT when nothing is there. A FIFO without a reader is opened again,
// waiting for one, as `>` waits, unless `>` would be refused it.
int open_object(const char *path) {
  int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 || errno != ENXIO)
    return fd;
  const int look = open(path, O_PATH | O_CLOEXEC);
  struct stat st {};
  const bool refused = look >= 0 && fstat(look, &st) == 0 && refused_in_its_folder(look, st);
  if (look >= 0)
    close(look);
  if (refused) {
    errno = EACCES;
    return -1;
  }
  return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// The file system of fd, where no file can be made: null when it is not
// one of those.
const char *pseudo_fs(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0)
    return nullptr;
  return fs.f_type == PROC_SUPER_MAGIC ? "/proc" : fs.f_type == SYSFS_MAGIC ? "/sys" : nullptr;
}

// shown: path with the links at its last name followed as open(2) follows
// them, for diagnostics alone, looked up when one is written. Stops at a
// link of /proc, which names an open file rather than a path: true then.
bool show(char (&shown)[PATH_MAX], const char *path) {
  static char text[PATH_MAX];  // static: off a small stack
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

// Finds the folder and name of the regular file open at fd, as st shows
// it: by the name /proc gives the descriptor, or, where /proc gives none
// (not mounted, a path too long), by walking path. f.dir and f.target
// then hold them, and the name must be the file's: false otherwise.
bool find_name(outfile &f, const char *path, int fd, const struct stat &st) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, link_text, sizeof link_text);
  struct stat at {};
  if (n > 0 && static_cast<std::size_t>(n) < sizeof link_text) {
    if (link_text[0] != '/')
      return false;
    link_text[n] = '\0';
    std::memcpy(f.shown, link_text, static_cast<std::size_t>(n) + 1);
    if (split(link_text, static_cast<std::size_t>(n), f.target) != 0)
      return false;
    f.dir = open(folder_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f.dir < 0 || fstatat(f.dir, f.target, &at, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
  } else {
    found what = found::absent;
    if (walk(f, path, what, at) != 0 || what != found::object)
      return false;
  }
  return S_ISREG(at.st_mode) && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
}

// Closes what outfile_open opened, where the output could not be opened:
// -1.
int drop(outfile &f) {
  for (int *fd : {&f.fd, &f.old, &f.dir}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  return -1;
}

// FILE written in place, as `>` writes what is not a regular file: a
// named one where the kernel's sticky rule lets `>` open it. Returns f.fd,
// or -1 with the fault in o.
int in_place(outfile &f, int fd, const struct stat &st, outcome &o) {
  f.fd = fd;
  if (refused_in_its_folder(fd, st))
    return failed(o, outfile_fault::file, EACCES), drop(f);
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0)
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A regular FILE, open at f.old as st shows it: replaced by a new file that
// has all of it but the text, where it can be. Returns the new file's
// descriptor, or -1 with the fault in o.
int replace(outfile &f, const struct stat &st, outcome &o) {
  if ((f.pseudo = pseudo_fs(f.old)) != nullptr)
    return failed(o, outfile_fault::pseudo, 0), drop(f);
  if (!find_name(f, f.path, f.old, st))
    return failed(o, outfile_fault::nameless, 0), drop(f);
  if (st.st_nlink > 1) {
    o.links = st.st_nlink;
    return failed(o, outfile_fault::links, 0), drop(f);
  }
  struct stat folder {};
  if (fstat(f.dir, &folder) == 0 && sticky_refuses(folder, st))
    return failed(o, outfile_fault::file, EACCES), drop(f);
  f.existed = true;
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.fd = make_temp(f, o);
  if (f.fd < 0 || !take_attributes(f, o)) {
    if (f.fd >= 0)
      outfile_discard(f, o);
    return drop(f);
  }
  close(f.old);  // all taken from it
  f.old = -1;
  return f.fd;
}

// Nothing at FILE: the new file is made where open(2) with O_CREAT would
// make it, found by walking path, dangling links followed. Returns its
// descriptor, or -1 with the fault in o.
int create(outfile &f, const char *path, outcome &o) {
  found what = found::absent;
  struct stat st {};
  if (const int e = walk(f, path, what, st); e != 0)
    return failed(o, outfile_fault::file, e), drop(f);
  f.walked = true;
  if (what != found::absent)  // made by another meanwhile
    return failed(o, outfile_fault::file, EEXIST), drop(f);
  f.fd = make_temp(f, o);
  return f.fd < 0 ? drop(f) : f.fd;
}

}  // namespace

void outfile_folder(const outfile &f, char (&to)[PATH_MAX]) {
  static char shown[PATH_MAX];  // static: off a small stack
  // What the walk followed, or the name /proc gave where FILE went through a
  // link of /proc; else FILE's own links, looked up now.
  const bool known = f.walked || (show(shown, f.path) && f.shown[0] == '/');
  if (known)
    std::memcpy(shown, f.shown, sizeof shown);
  put_folder(to, shown, std::strrchr(shown, '/'));
}

int outfile_open(outfile &f, const char *path, outcome &o) {
  f.path = path;
  f.fd = f.old = f.dir = -1;
  f.existed = f.walked = false;
  f.shown[0] = '\0';
  o.output = &f;
  if (std::strlen(path) >= sizeof f.shown)
    return failed(o, outfile_fault::file, ENAMETOOLONG), -1;
  // Another run may replace FILE between its open and the look at its
  // name: then FILE is opened again, the new file in its place, a few
  // times. A name that still leads elsewhere is no race.
  struct stat before {};
  for (int tries = 0;; ++tries) {
    const int fd = open_object(path);
    if (fd < 0)
      return errno == ENOENT ? create(f, path, o) : (failed(o, outfile_fault::file, errno), -1);
    struct stat st {};
    if (const int e = fstat(fd, &st) != 0 ? errno : is_closed_std(st) ? EBADF : 0; e != 0) {
      close(fd);
      return failed(o, outfile_fault::file, e), -1;
    }
    if (!S_ISREG(st.st_mode))
      return in_place(f, fd, st, o);
    const bool again = tries > 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino);
    f.old = fd;
    before = st;
    const int out = replace(f, st, o);
    if (out >= 0 || o.fault != outfile_fault::nameless || (tries > 0 && !again) || tries == 8)
      return out;
    o = outcome{};  // try again
    o.output = &f;
  }
}

bool outfile_commit(outfile &f, outcome &o, sigset_t *held_from) {
  const int fd = f.fd;
  if (f.dir < 0) {  // written in place: its close may report of lost data
    f.fd = -1;
    if (close(fd) != 0)
      return failed(o, outfile_fault::file, errno);
    sigprocmask(SIG_BLOCK, nullptr, held_from);  // nothing to hold: released, it is as it was
    return true;
  }
  // A failure before the rename: recorded, then the new file removed.
  auto discard = [&f, &o](outfile_fault k, int e) {
    failed(o, k, e);
    outfile_discard(f, o);
    return false;
  };
  if (fsync(fd) != 0)
    return discard(outfile_fault::file, errno);
  f.fd = -1;  // closed here, whatever close says
  if (close(fd) != 0)
    return discard(outfile_fault::file, errno);
  const sigset_t old = hold();  // left held on success: see the contract
  if (renameat(f.dir, f.temp, f.dir, f.target) != 0) {
    const int e = errno;
    struct stat d {};
    const bool sticky = fstat(f.dir, &d) == 0 && (d.st_mode & S_ISVTX) != 0;
    release(old);
    return discard(e == EBUSY                              ? outfile_fault::mounted
                   : (e == EPERM || e == EACCES) && sticky ? outfile_fault::sticky
                                                           : outfile_fault::file,
                   e);
  }
  temp_dir = -1;
  *held_from = old;
  if (f.old >= 0)
    close(f.old);
  f.old = -1;
  // The rename reaches the disk with its folder. A folder we may write in
  // but not read cannot be opened to sync: nothing to report there.
  const int sync_fd = openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) {
    if (fsync(sync_fd) != 0 && errno != EINVAL)
      o.sync_err = errno;
    close(sync_fd);
  } else if (errno != EACCES) {
    o.sync_err = errno;
  }
  close(f.dir);
  f.dir = -1;
  return true;
}

void outfile_release(const sigset_t &held_from) { release(held_from); }

void outfile_discard(outfile &f, outcome &o) {
  if (f.fd >= 0)
    close(f.fd);
  f.fd = -1;
  if (f.old >= 0)
    close(f.old);
  f.old = -1;
  if (f.dir < 0)
    return;
  const sigset_t old = hold();
  if (temp_dir >= 0 && unlinkat(f.dir, f.temp, 0) != 0)
    o.remove_err = errno;
  temp_dir = -1;
  release(old);
  close(f.dir);
  f.dir = -1;
}
