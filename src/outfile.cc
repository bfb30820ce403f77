#include "outfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat
#include <cstring>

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

// Where the kernel refuses to follow a link, so does the walk: with
// fs.protected_symlinks on, a link in a sticky folder anyone may write is
// followed only by its owner, or when the folder's owner owns it too.
// Without this, root's -o would follow a link another user planted in
// /tmp where root's `>` would not.
bool protected_symlinks() {
  char c = '1';  // unreadable: the side of safety
  const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &c, 1) != 1)
      c = '1';
    close(fd);
  }
  return c != '0';
}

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

// f.shown after a link of text: what open(2) would resolve, spelled out
// for diagnostics alone; the walk itself never joins link texts.
void show_hop(outfile &f, const char *text, std::size_t n) {
  char *const slash = std::strrchr(f.shown, '/');
  char *const into = text[0] == '/' || slash == nullptr ? f.shown : slash + 1;
  const auto at = static_cast<std::size_t>(into - f.shown);
  char *const to = at + n < sizeof f.shown ? into : f.shown;
  std::memcpy(to, text, n);
  to[n] = '\0';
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
  show_hop(f, link_text, static_cast<std::size_t>(n));
  if (const int e = split(link_text, static_cast<std::size_t>(n), f.target); e != 0)
    return e;
  const int next = openat(f.dir, folder_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
  f.dir = open(folder_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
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

// Makes the new file, hidden, in FILE's folder: a rename does not cross
// file systems. Named after FILE, so that a stray one says whose it is,
// unless the name would then be too long.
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
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    random_suffix(x);
    const sigset_t old = hold();
    fd = openat(f.dir, f.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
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

// Gives the new file FILE's owner, group and mode, as far as the system
// allows; a set-ID bit only stays with the owner or group it belongs to.
// false with errno when the mode cannot be set.
bool take_owners_and_mode(const outfile &f) {
  mode_t mode = f.mode;
  if (f.existed && fchown(f.fd, f.uid, f.gid) != 0) {
    // The group alone, as sed -i tries; what the new file has, fstat says.
    const bool group = fchown(f.fd, static_cast<uid_t>(-1), f.gid) == 0;
    struct stat now {};
    const bool seen = fstat(f.fd, &now) == 0;
    if (!seen || now.st_uid != f.uid)
      mode &= ~S_ISUID;
    if (!group && (!seen || now.st_gid != f.gid))
      mode &= ~S_ISGID;
  }
  return fchmod(f.fd, mode) == 0;
}

// Opens what the walk found, as `>` would but without truncating it, and
// decides from that descriptor alone: what is not a regular file is written
// in place, and returns 1 with f.fd set; a regular file is recorded in st
// and closed, 0. -1 with the fault set.
int open_found(outfile &f, found what, struct stat &st, outcome &o) {
  // A FIFO's open waits for its reader, as `>` waits; anything else must
  // not wait, in case it became a FIFO meanwhile.
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (what == found::magic ? 0 : O_NOFOLLOW) |
                    (S_ISFIFO(st.st_mode) ? 0 : O_NONBLOCK);
  const int fd = openat(f.dir, f.target, flags);
  if (fd < 0)
    return failed(o, outfile_fault::file, errno), -1;
  if (const int e = fstat(fd, &st) != 0 ? errno : is_closed_std(st) ? EBADF : 0; e != 0) {
    close(fd);
    return failed(o, outfile_fault::file, e), -1;
  }
  if (S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0)
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  f.fd = fd;
  return 1;
}

// What a look at a name found.
enum class step : unsigned char {
  failed,    // the fault is in the outcome
  in_place,  // not a regular file: f.fd is open on it
  regular,   // a regular file, as st shows it
  absent,    // nothing: a new file is made
  magic,     // a /proc link to an open file, st showing that file
  nameless,  // a regular file that no name reaches
};

// Walks to what `name` stands for and opens it as `>` would, deciding from
// that descriptor.
step look(outfile &f, const char *name, struct stat &st, outcome &o) {
  found what = found::absent;
  if (const int e = walk(f, name, what, st); e != 0)
    return failed(o, outfile_fault::file, e), step::failed;
  if (what == found::absent)
    return step::absent;
  const int opened = open_found(f, what, st, o);
  if (opened != 0)
    return opened < 0 ? step::failed : step::in_place;
  return what == found::magic ? step::magic : step::regular;
}

// Closes the folder, where the output could not be opened: -1.
int drop_folder(outfile &f) {
  if (f.dir >= 0)
    close(f.dir);
  f.dir = -1;
  return -1;
}

// FILE written in place: the folder is no longer needed.
int in_place(outfile &f) {
  close(f.dir);
  f.dir = -1;
  return f.fd;
}

// The regular FILE the walk found, as st shows it: its mode and owners
// kept for the new file, unless it has other names, which a new file would
// leave with the old text. false with the fault in o.
bool take_regular(outfile &f, const struct stat &st, outcome &o) {
  if (st.st_nlink > 1) {
    o.links = st.st_nlink;
    return failed(o, outfile_fault::links, 0);
  }
  f.existed = true;
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  return true;
}

// The name /proc gives the open file its link at f.dir's f.target stands
// for, in link_text, and f.dir closed for the walk that follows it; null
// when it gives none.
const char *name_from_proc(outfile &f) {
  const ssize_t n = readlinkat(f.dir, f.target, link_text, sizeof link_text - 1);
  close(f.dir);
  f.dir = -1;
  if (n <= 0 || link_text[0] != '/')
    return nullptr;
  link_text[n] = '\0';
  return link_text;
}

}  // namespace

void outfile_folder(const outfile &f, char (&to)[PATH_MAX]) {
  put_folder(to, f.shown, std::strrchr(f.shown, '/'));
}

int outfile_open(outfile &f, const char *path, outcome &o) {
  f.path = path;
  f.fd = -1;
  f.dir = -1;
  f.existed = false;
  o.output = &f;
  struct stat st {};
  step k = look(f, path, st, o);
  if (k == step::magic) {
    // A /proc link names an open file, not a path: a regular file found
    // so is looked for by the name /proc gives it, and must be that file.
    const struct stat want = st;
    const char *const name = name_from_proc(f);
    k = name == nullptr ? step::nameless : look(f, name, st, o);
    if (k == step::absent || k == step::magic ||
        (k == step::regular && (st.st_dev != want.st_dev || st.st_ino != want.st_ino)))
      k = step::nameless;
  }
  switch (k) {
    case step::in_place:
      return in_place(f);
    case step::regular:
      if (!take_regular(f, st, o))
        return drop_folder(f);
      break;
    case step::absent: {
      const mode_t mask = umask(0);
      umask(mask);
      f.mode = 0666 & ~mask;
      break;
    }
    case step::nameless:
      failed(o, outfile_fault::nameless, 0);
      return drop_folder(f);
    case step::magic:
    case step::failed:
      return drop_folder(f);
  }
  f.fd = make_temp(f, o);
  return f.fd < 0 ? drop_folder(f) : f.fd;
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
  if (!take_owners_and_mode(f) || fsync(fd) != 0)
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
