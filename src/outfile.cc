#include "outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The new file's name, for the signal handler: it can call nothing that
// allocates or locks, so the name stands ready in static storage. Empty
// when there is nothing to remove.
char temp[4096 + 32];
volatile sig_atomic_t have_temp = 0;

constexpr int fatal[] = {SIGHUP, SIGINT, SIGTERM};

extern "C" void remove_and_die(int sig) {
  if (have_temp != 0)
    unlink(temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks or unblocks the signals that remove the new file, so that the
// name is never half set or half cleared when one arrives.
void hold_signals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : fatal)
    sigaddset(&set, sig);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void forget_temp() {
  hold_signals(true);
  have_temp = 0;
  hold_signals(false);
}

// The folder of path, for syncing the rename: "." for a bare name.
void folder_of(const char *path, char *to, std::size_t cap) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(to, cap, ".");
    return;
  }
  const int n = slash == path ? 1 : static_cast<int>(slash - path);
  std::snprintf(to, cap, "%.*s", n, path);
}

}  // namespace

int outfile_open(outfile &f, const char *path) {
  f.path = path;
  f.fd = -1;
  f.err = 0;
  // Hidden, in the same folder (a rename does not cross file systems), and
  // named so that a stray one says whose it is.
  const char *slash = std::strrchr(path, '/');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
  char name[sizeof temp];
  const int n =
      std::snprintf(name, sizeof name, "%.*s.%s.stackgen-XXXXXX", folder, path, path + folder);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
    f.err = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) == 0) {
    f.mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    f.mode = 0666 & ~mask;
  }

  hold_signals(true);
  std::memcpy(temp, name, sizeof temp);
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd >= 0) {
    have_temp = 1;
    struct sigaction sa {};
    sa.sa_handler = remove_and_die;
    sigemptyset(&sa.sa_mask);
    for (const int sig : fatal) {
      struct sigaction old {};
      // A signal ignored by the parent (nohup) stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &sa, nullptr);
    }
  }
  hold_signals(false);
  if (fd < 0) {
    f.err = errno;
    return -1;
  }
  f.fd = dup(fd);
  if (f.fd < 0) {
    f.err = errno;
    close(fd);
    outfile_discard(f);
    return -1;
  }
  return fd;
}

bool outfile_commit(outfile &f) {
  if (fchmod(f.fd, f.mode) != 0 || fsync(f.fd) != 0) {
    f.err = errno;
    outfile_discard(f);
    return false;
  }
  const int fd = f.fd;
  f.fd = -1;  // closed below, whatever close says
  if (close(fd) != 0 || rename(temp, f.path) != 0) {
    f.err = errno;
    outfile_discard(f);
    return false;
  }
  forget_temp();
  // The rename itself reaches the disk with its folder.
  char folder[sizeof temp];
  folder_of(f.path, folder, sizeof folder);
  if (const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void outfile_discard(outfile &f) {
  if (f.fd >= 0) {
    close(f.fd);
    f.fd = -1;
  }
  if (have_temp != 0)
    unlink(temp);
  forget_temp();
}
