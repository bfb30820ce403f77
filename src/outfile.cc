#include "outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat
#include <cstring>

namespace {

// The new file, for the signal handler, which may only make calls that are
// async-signal-safe: its directory's descriptor and its name stand ready in
// static storage. temp_dir is -1 when there is nothing to remove.
volatile sig_atomic_t temp_dir = -1;
char temp_name[NAME_MAX + 1];

// The signals that end a process by default and can be caught: the faults
// too, since a crash should not leave the new file behind either. SIGXFSZ
// is ignored instead (see outfile_open).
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
// (nohup's stay ignored), and ignores SIGXFSZ, once.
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
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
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

// Follows the symbolic links that name path's last part, as open(2) follows
// them, to the name of what path stands for: its directory and its name there.
// Returns 0, or an errno.
int resolve(const char *path, outfile &f) {
  char at[PATH_MAX];
  char to[PATH_MAX];
  const std::size_t length = std::strlen(path);
  if (length >= sizeof at)
    return ENAMETOOLONG;
  std::memcpy(at, path, length + 1);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(at, &st) != 0 || !S_ISLNK(st.st_mode))
      break;         // an error here is met again, and reported, where the name is used
    if (hops == 40)  // as Linux's limit on links followed
      return ELOOP;
    const ssize_t n = readlink(at, to, sizeof to);
    if (n < 0)
      return errno;
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof to)
      return ENAMETOOLONG;
    // Relative to the link's directory.
    char *const slash = std::strrchr(at, '/');
    char *const into = to[0] == '/' || slash == nullptr ? at : slash + 1;
    if (static_cast<std::size_t>(into - at) + static_cast<std::size_t>(n) >= sizeof at)
      return ENAMETOOLONG;
    std::memcpy(into, to, static_cast<std::size_t>(n));
    into[n] = '\0';
  }
  const char *const slash = std::strrchr(at, '/');
  const char *const base = slash == nullptr ? at : slash + 1;
  const std::size_t base_length = std::strlen(base);
  if (base_length == 0)
    return EISDIR;  // "d/" names a directory
  if (base_length >= sizeof f.base)
    return ENAMETOOLONG;
  std::memcpy(f.base, base, base_length + 1);
  // The directory: what stands before the last slash, "/" for a name at the
  // root, "." for a bare name.
  const std::size_t directory_length = slash == nullptr ? 0 : slash == at ? 1 : slash - at;
  std::memcpy(f.directory, slash == nullptr ? "." : at, slash == nullptr ? 1 : directory_length);
  f.directory[slash == nullptr ? 1 : directory_length] = '\0';
  return 0;
}

// Records why the output failed. Returns false, for the callers' returns.
bool failed(outfile &f, outfile_fault k, int e) {
  f.fault = k;
  f.err = e;
  return false;
}

// Opens path as `>` does, to write in place.
int open_in_place(outfile &f) {
  f.fd = open(f.path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (f.fd < 0)
    failed(f, outfile_fault::file, errno);
  return f.fd;
}

// Makes the new file, hidden, in the directory of the file it replaces: a
// rename does not cross file systems. Named after that file, so that a
// stray one says whose it is, unless the name would then be too long.
int make_temp(outfile &f) {
  long most = fpathconf(f.dir, _PC_NAME_MAX);
  if (most <= 0 || most > NAME_MAX)
    most = NAME_MAX;
  constexpr char mark[] = ".stackgen-XXXXXX";
  const std::size_t own = 1 + std::strlen(f.base) + sizeof mark - 1;  // ".FILE.stackgen-XXXXXX"
  char *p = f.name;
  if (own <= static_cast<std::size_t>(most)) {  // most is NAME_MAX at most: it fits
    *p++ = '.';
    p = stpcpy(p, f.base);
  }
  std::memcpy(p, mark, sizeof mark);
  char *const x = p + sizeof mark - 7;

  catch_ending_signals();
  int fd = -1;
  int err = 0;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    random_suffix(x);
    const sigset_t old = hold();
    fd = openat(f.dir, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    err = errno;
    if (fd >= 0) {
      std::memcpy(temp_name, f.name, sizeof temp_name);
      temp_dir = f.dir;
    }
    release(old);
    if (fd < 0 && err != EEXIST)
      break;
  }
  if (fd < 0)
    failed(f, outfile_fault::directory, err);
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

}  // namespace

int outfile_open(outfile &f, const char *path) {
  f.path = path;
  f.fd = -1;
  f.dir = -1;
  f.fault = outfile_fault::none;
  auto fail = [&f](outfile_fault k, int e) {
    failed(f, k, e);
    return -1;
  };
  struct stat st {};
  f.existed = stat(path, &st) == 0;
  if (!f.existed && errno != ENOENT)
    return fail(outfile_fault::file, errno);
  if (f.existed && !S_ISREG(st.st_mode))
    return open_in_place(f);  // a device, a FIFO: no file of ours to put there
  if (const int e = resolve(path, f); e != 0)
    return fail(outfile_fault::file, e);
  if (f.existed) {
    struct stat link {};
    const int dir = open(f.directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool same = dir >= 0 && fstatat(dir, f.base, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                      link.st_dev == st.st_dev && link.st_ino == st.st_ino;
    if (dir >= 0)
      close(dir);
    if (!same)
      return open_in_place(f);  // a link no name reaches, as /proc/self/fd/N may be
    // What `>` would refuse (a mode, a read-only file system) is refused.
    const int probe = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
      return fail(outfile_fault::file, errno);
    close(probe);
    if (st.st_nlink > 1) {
      f.links = st.st_nlink;
      return fail(outfile_fault::links, 0);
    }
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    f.mode = 0666 & ~mask;
  }
  f.dir = open(f.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dir < 0 && errno == EACCES)  // a directory we may write in but not list
    f.dir = open(f.directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f.dir < 0)
    return fail(outfile_fault::file, errno);
  f.fd = make_temp(f);
  if (f.fd < 0) {
    close(f.dir);
    f.dir = -1;
  }
  return f.fd;
}

bool outfile_commit(outfile &f) {
  const int fd = f.fd;
  if (f.dir < 0) {  // written in place: its close may report of lost data
    f.fd = -1;
    if (close(fd) != 0)
      return failed(f, outfile_fault::file, errno);
    return true;
  }
  // A failure before the rename: recorded, then the new file removed.
  auto discard = [&f] {
    failed(f, outfile_fault::file, errno);
    outfile_discard(f);
    return false;
  };
  if (!take_owners_and_mode(f) || fsync(fd) != 0)
    return discard();
  f.fd = -1;  // closed here, whatever close says
  if (close(fd) != 0)
    return discard();
  const sigset_t old = hold();  // released only if the rename fails: see the contract
  if (renameat(f.dir, f.name, f.dir, f.base) != 0) {
    failed(f, outfile_fault::file, errno);
    release(old);
    outfile_discard(f);
    return false;
  }
  temp_dir = -1;
  // The rename reaches the disk with its directory. A directory opened only to
  // name files in (O_PATH) cannot be synced: EBADF is no failure here.
  if (fsync(f.dir) != 0 && errno != EBADF && errno != EINVAL)
    f.sync_err = errno;
  close(f.dir);
  f.dir = -1;
  return true;
}

void outfile_discard(outfile &f) {
  if (f.fd >= 0)
    close(f.fd);
  f.fd = -1;
  if (f.dir < 0)
    return;
  const sigset_t old = hold();
  if (temp_dir >= 0 && unlinkat(f.dir, f.name, 0) != 0)
    f.remove_err = errno;
  temp_dir = -1;
  release(old);
  close(f.dir);
  f.dir = -1;
}
