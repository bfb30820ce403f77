// Preloaded before libfiu's POSIX preload library, which wraps the system
// calls and asks a failure point before each: this makes chosen points fail
// at chosen calls, for the fault-injection tests. It also wraps, in libfiu's
// manner, the calls libfiu leaves alone: openat, renameat (and renameat2,
// as the same point), unlinkat, fchmod,
// fchown, flistxattr and fsetxattr. Set by the environment:
//
//   STACKGEN_FAIL=POINT:WHEN:ERRNO[,POINT:WHEN:ERRNO]...
//
// WHEN is N (the Nth call of that point only), N+ (the Nth and every later
// one) or P/SEED (each call with probability P, from a generator seeded by
// SEED, so that a run can be repeated). ERRNO is the error the call fails
// with; a negative one, -SIG, instead sends the process signal SIG just
// before the call, which then goes ahead; @PATH>TEXT instead replaces PATH
// by a symbolic link to TEXT just before the call, which then goes ahead:
// another party's move between two calls, made at exactly that moment.
// The point stackgen/close-of/TEXT
// counts only the closes of descriptors whose file's name holds TEXT; such
// a close fails after closing, as Linux's close does on EIO.
//
// Two more settings stand for the world outside:
//
//   STACKGEN_RANDOM=zero   getrandom gives zero bytes: names meant to be
//                          unguessable are known in advance
//   STACKGEN_RANDOM=count  its Nth call gives bytes of N - 1: a name known in
//                          advance, and another one after it
//   STACKGEN_SYSCTL=DIR    an open of /proc/sys/fs/NAME opens DIR/NAME: the
//                          kernel's settings as the program reads them
#define FIU_ENABLE 1  // fiu_fail is a real check, not a constant 0

#include <dlfcn.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain data, zero-filled before any code runs: an initializer of its own
// would run after setup() and undo it.
struct point {
  char name[128];
  unsigned long calls;
  unsigned long nth;
  bool onward;
  double probability;
  std::uint64_t state;
  long err;
  char swap_path[256];  // not empty: the link to make, instead of failing
  char swap_text[256];
};

point points[4];
int npoints = 0;

// xorshift64*: enough for spreading failures, and the same on every host.
double uniform(std::uint64_t &state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
}

// PATH replaced by a link to TEXT in one rename, as a careful party would.
void make_link(const point &p) {
  char aside[300];
  std::snprintf(aside, sizeof aside, "%s.swap", p.swap_path);
  if (symlink(p.swap_text, aside) != 0 || rename(aside, p.swap_path) != 0) {
    std::fprintf(stderr, "fail_at: cannot make %s a link: %s\n", p.swap_path, std::strerror(errno));
    std::abort();
  }
}

int decide(const char *name, int *failnum, void **failinfo, unsigned int *) {
  for (int i = 0; i < npoints; ++i) {
    point &p = points[i];
    if (std::strcmp(p.name, name) != 0)
      continue;
    ++p.calls;
    const bool hit = p.probability > 0 ? uniform(p.state) < p.probability
                                       : p.calls == p.nth || (p.onward && p.calls > p.nth);
    if (!hit)
      return 0;
    if (p.swap_path[0] != '\0') {
      make_link(p);
      return 0;
    }
    if (p.err < 0) {
      raise(static_cast<int>(-p.err));
      return 0;
    }
    *failnum = 1;
    *failinfo = reinterpret_cast<void *>(p.err);
    return 1;
  }
  return 0;
}

__attribute__((constructor)) void setup() {
  const char *setting = std::getenv("STACKGEN_FAIL");
  if (setting == nullptr)
    return;
  for (const char *at = setting; *at != '\0' && npoints < 4;) {
    point &p = points[npoints++];
    char when[64];
    int used = 0;
    if (std::sscanf(at, "%127[^:]:%63[^:]:@%255[^>]>%255[^,]%n", p.name, when, p.swap_path,
                    p.swap_text, &used) != 4 &&
        std::sscanf(at, "%127[^:]:%63[^:]:%ld%n", p.name, when, &p.err, &used) != 3) {
      std::fprintf(stderr, "fail_at: bad STACKGEN_FAIL '%s'\n", setting);
      std::abort();
    }
    if (const char *slash = std::strchr(when, '/'); slash != nullptr) {
      p.probability = std::strtod(when, nullptr);
      p.state = std::strtoull(slash + 1, nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1;
    } else {
      p.nth = std::strtoul(when, nullptr, 10);
      p.onward = std::strchr(when, '+') != nullptr;
    }
    fiu_enable_external(p.name, 1, nullptr, 0, decide);
    at += used;
    at += *at == ',' ? 1 : 0;
  }
}

// The next definition of a libc function, past this library and libfiu's.
template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Fails the call, as libfiu's wrappers do, when its point says so.
bool failing(const char *name) {
  if (fiu_fail(name) == 0)
    return false;
  errno = static_cast<int>(reinterpret_cast<std::intptr_t>(fiu_failinfo()));
  return true;
}

// The mode an open's variadic argument carries, where its flags say one
// was passed.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

int openat(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
  return failing("posix/io/oc/openat") ? -1 : real(dir, path, flags, mode);
}

ssize_t getrandom(void *buf, size_t n, unsigned int flags) {
  static const char *const how = std::getenv("STACKGEN_RANDOM");
  static const bool zero = how != nullptr && std::strcmp(how, "zero") == 0;
  static const bool counting = how != nullptr && std::strcmp(how, "count") == 0;
  static unsigned char calls = 0;
  if (zero || counting) {
    std::memset(buf, counting ? calls++ : 0, n);
    return static_cast<ssize_t>(n);
  }
  static const auto real = next<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
  return real(buf, n, flags);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static const auto real = next<int (*)(const char *, int, ...)>("open");
  static const char *const sysctl = std::getenv("STACKGEN_SYSCTL");
  constexpr char fs[] = "/proc/sys/fs/";
  char instead[512];
  if (sysctl != nullptr && std::strncmp(path, fs, sizeof fs - 1) == 0) {
    std::snprintf(instead, sizeof instead, "%s/%s", sysctl, path + sizeof fs - 1);
    path = instead;
  }
  return real(path, flags, mode);
}

// What a fortified build calls for an openat whose flags are not known
// when it is compiled: the same point, so that every openat counts.
int __openat_2(int dir, const char *path, int flags) {
  static const auto real = next<int (*)(int, const char *, int)>("__openat_2");
  return failing("posix/io/oc/openat") ? -1 : real(dir, path, flags);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
  return failing("posix/io/dir/renameat") ? -1 : real(from_dir, from, to_dir, to);
}

// The rename of a new FILE, which must not replace what another made
// there: the same point as renameat, so that every rename counts.
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  static const auto real =
      next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  return failing("posix/io/dir/renameat") ? -1 : real(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char *path, int flags) {
  static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
  return failing("posix/io/dir/unlinkat") ? -1 : real(dir, path, flags);
}

int fchmod(int fd, mode_t mode) {
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  return failing("posix/io/perm/fchmod") ? -1 : real(fd, mode);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static const auto real = next<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr");
  return failing("posix/io/xattr/fsetxattr") ? -1 : real(fd, name, value, size, flags);
}

ssize_t flistxattr(int fd, char *list, size_t size) {
  static const auto real = next<ssize_t (*)(int, char *, size_t)>("flistxattr");
  return failing("posix/io/xattr/flistxattr") ? -1 : real(fd, list, size);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static const auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  return failing("posix/io/perm/fchown") ? -1 : real(fd, uid, gid);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  constexpr char prefix[] = "stackgen/close-of/";
  for (int i = 0; i < npoints; ++i) {
    if (std::strncmp(points[i].name, prefix, sizeof prefix - 1) != 0)
      continue;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    if (std::strstr(target, points[i].name + sizeof prefix - 1) != nullptr &&
        failing(points[i].name)) {
      const int err = errno;
      real(fd);
      errno = err;
      return -1;
    }
  }
  return real(fd);
}

}  // extern "C"
