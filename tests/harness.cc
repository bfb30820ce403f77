/*
 * Runs the program under test as a child process and hands back its exit status, signal and
 * output, with helpers for scratch folders, large fixtures and expected messages. start() puts
 * input into a memory file, forks, and shapes the child's descriptors, signals, limits and
 * identity before exec; finish() waits, reaps it and reads the capture files. Because input and
 * captures are files rather than pipes, neither side can block on the other. Running as nobody
 * rests on values made once per process and settled in the parent before the fork.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_text.h"

namespace {

// A child that ends early must fail the test that feeds it, not kill the
// whole run; children set their own disposition before exec.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Called only on the parent's side of a fork. The child reports trouble through _exit codes, since
// a throw there would unwind into a second copy of the test run.
void must(bool ok, const char *what) {
  if (!ok)
    throw std::runtime_error(what);
}

int memfile(std::string_view text) {
  const int fd = memfd_create("stackgen-test", 0);
  must(fd >= 0, "memfd_create");
  // A write may take only part of the text, so this continues from what was taken. Empty text
  // skips the loop and leaves an empty file, which is how start() makes its capture files.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    must(w > 0, "write memfd");
    done += static_cast<std::size_t>(w);
  }
  // The child gets a duplicate of this descriptor, which shares its offset; without the rewind it
  // would start reading at the end.
  must(lseek(fd, 0, SEEK_SET) == 0, "lseek");
  return fd;
}

std::string slurp(int fd) {
  std::string s;
  char buf[1 << 16];
  // pread with its own position, because the child's writes moved the shared offset to the end,
  // where a plain read would find nothing.
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    must(n >= 0, "pread");
    if (n == 0)
      return s;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

namespace {

const passwd *nobody() {
  static const passwd *const p = getpwnam("nobody");
  return p;
}

}  // namespace

namespace {

// Whether nobody may run `path`.
bool nobody_runs(const char *path) {
  // Dropping root cannot be undone, so a throwaway child does it and the caller keeps its
  // identity.
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups go before the user, as setuid gives up the right to change them. Without root
    // setgroups fails, so the answer is false. nobody() must not be null here.
    const bool ok = setgroups(0, nullptr) == 0 && setgid(nobody()->pw_gid) == 0 &&
                    setuid(nobody()->pw_uid) == 0 && access(path, X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The binary as nobody runs it: the build itself, or, where the build lies
// in a folder nobody may not enter (a clone under /root), the same bytes
// copied into a folder of their own under the temporary folder, removed
// when the tests end.
struct nobody_copy {
  // Empty while no folder was made, which tells the destructor there is nothing to remove.
  std::string dir;
  std::string path = STACKGEN_BIN;
  nobody_copy() {
    if (nobody_runs(path.c_str()))
      return;
    char made[] = "/tmp/stackgen-nobody.XXXXXX";
    if (mkdtemp(made) == nullptr || chmod(made, 0755) != 0)
      return;
    // Recorded before the copying, so the destructor also removes a folder whose copy did not
    // become usable. In that case path still names the build, and can_run_as_nobody finds that
    // nobody cannot run it.
    dir = made;
    const std::string to = dir + "/stackgen";
    std::filesystem::copy_file(STACKGEN_BIN, to);
    if (chmod(to.c_str(), 0755) == 0)
      path = to;
  }
  ~nobody_copy() {
    if (!dir.empty())
      std::filesystem::remove_all(dir);
  }
  nobody_copy(const nobody_copy &) = delete;
  nobody_copy &operator=(const nobody_copy &) = delete;
};

const std::string &nobody_binary() {
  static const nobody_copy copy;
  return copy.path;
}

}  // namespace

// Root, a user nobody, and a binary nobody can reach and run.
bool can_run_as_nobody() {
  // The order matters: the null check must come before nobody_runs, which reads the user's IDs.
  static const bool can =
      geteuid() == 0 && nobody() != nullptr && nobody_runs(nobody_binary().c_str());
  return can;
}
// Call only once can_run_as_nobody() has returned true; nobody() is dereferenced unchecked here
// and in nobody_gid().
unsigned nobody_uid() { return nobody()->pw_uid; }
unsigned nobody_gid() { return nobody()->pw_gid; }

child start(std::string_view input, const wiring &w) {
  child c;
  const int in = w.in >= 0 ? w.in : memfile(input);
  c.out = w.out >= 0 ? -1 : memfile("");
  c.err = w.err >= 0 ? -1 : memfile("");
  const passwd *const as = w.as_nobody ? nobody() : nullptr;
  must(!w.as_nobody || can_run_as_nobody(), "running as nobody needs root");
  const char *const binary = w.as_nobody ? nobody_binary().c_str() : STACKGEN_BIN;
  c.pid = fork();
  must(c.pid >= 0, "fork");
  if (c.pid == 0) {
    dup2(in, 0);
    dup2(w.out >= 0 ? w.out : c.out, 1);
    dup2(w.err >= 0 ? w.err : c.err, 2);
    if (w.close_in)
      close(0);
    if (w.close_out)
      close(1);
    if (w.close_err)
      close(2);
    // Ignored signals and the blocked mask survive exec, so both are set explicitly instead of
    // leaking in from the test process, which ignores SIGPIPE.
    signal(SIGPIPE, w.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (const int sig : w.ignore)
      signal(sig, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : w.block)
      sigaddset(&blocked, sig);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    const rlimit no_core{0, 0};  // a run killed on purpose leaves nothing behind
    setrlimit(RLIMIT_CORE, &no_core);
    // Limits are set while the child may still be root, because raising a hard limit needs that
    // privilege. Soft and hard are equal, in bytes: 64 KiB becomes 65536.
    if (w.stack_kib != 0) {
      const rlimit limit{w.stack_kib * 1024, w.stack_kib * 1024};
      if (setrlimit(RLIMIT_STACK, &limit) != 0)
        _exit(125);
    }
    if (w.open_files >= 0) {
      const auto n = static_cast<rlim_t>(w.open_files);
      const rlimit limit{n, n};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(125);
    }
    if (w.file_kib != 0) {
      const rlimit limit{w.file_kib * 1024, w.file_kib * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(125);
    }
    for (const std::string &e : w.env)
      putenv(const_cast<char *>(e.c_str()));
    // Leaves only descriptors 0 to 2. An inherited copy of a pipe's or socket's other end would
    // keep its reader from seeing the end of the stream.
    closefrom(3);
    if (as != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(as->pw_gid) != 0 || setuid(as->pw_uid) != 0))
      _exit(124);
    if (!w.dir.empty() && chdir(w.dir.c_str()) != 0)
      _exit(126);
    std::vector<char *> argv;
    for (const std::string &a : w.wrapper)
      argv.push_back(const_cast<char *>(a.c_str()));
    // With wrapper {strace, -o, t} and args {x} the command is: strace -o t binary x, with strace
    // looked up in PATH. Without a wrapper the binary is run directly under the name stackgen.
    argv.push_back(const_cast<char *>(w.wrapper.empty() ? "stackgen" : binary));
    for (const std::string &a : w.args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (w.wrapper.empty())
      execv(binary, argv.data());
    else
      execvp(argv[0], argv.data());
    // Setup failures show up in result.status: 124 identity, 125 a limit, 126 the folder, 127
    // exec. _exit skips static destructors, which could otherwise remove the binary's copy while
    // the parent still uses it.
    _exit(127);
  }
  // Closes only the memory file made here; a descriptor passed in w.in stays the caller's.
  if (w.in < 0)
    close(in);
  return c;
}

// Call once per child: it reaps the pid and closes the capture files.
result finish(child &c, int timeout_ms) {
  result r;
  // A pidfd turns readable when the process ends, which gives the wait a timeout that waitpid
  // lacks.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
  must(ended >= 0, "pidfd_open");
  pollfd p{ended, POLLIN, 0};
  int polled;
  while ((polled = poll(&p, 1, timeout_ms)) < 0)
    must(errno == EINTR, "poll");
  // The pid cannot have been reused, as the child is not reaped yet. The wait below then normally
  // reports signal 9, with status left at -1.
  if (polled == 0)
    kill(c.pid, SIGKILL);
  close(ended);
  int st = 0;
  while (waitpid(c.pid, &st, 0) < 0)
    must(errno == EINTR, "waitpid");
  if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.signal = WTERMSIG(st);
  if (c.out >= 0) {
    r.out = slurp(c.out);
    close(c.out);
  }
  if (c.err >= 0) {
    r.err = slurp(c.err);
    close(c.err);
  }
  return r;
}

std::string read_upto(int fd, std::size_t n, int timeout_ms) {
  std::string s;
  char buf[1 << 16];
  // Can return more than n: with n 10 and 100 bytes waiting, all 100 come back. The timeout
  // restarts for each read.
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      break;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0)
      break;
    s.append(buf, static_cast<std::size_t>(got));
  }
  return s;
}

// The caller closes both ends. A message longer than the reader's buffer loses its excess.
int packet_pipe(int *writer) {
  int sv[2];
  must(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0, "socketpair");
  *writer = sv[1];
  return sv[0];
}

scratch_dir::scratch_dir(const std::vector<std::pair<std::string, std::string>> &files) {
  const char *tmp = std::getenv("TMPDIR");
  // The pid in the name: a folder whose process died is tidy_after_dead_runs' to remove.
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stackgen." +
                      std::to_string(getpid()) + ".XXXXXX";
  must(mkdtemp(templ.data()) != nullptr, "mkdtemp");
  path = templ;
  for (const auto &[name, text] : files) {
    const int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    must(fd >= 0, "create a scratch file");
    must(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
    close(fd);
  }
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;  // left for the system's cleaner; the result stands
  std::filesystem::remove_all(path, ignored);
}

const std::string &big_input() {
  // The count, then the pairs: 6 + 100000 * 4 = 400006 bytes.
  static const std::string s = [] {
    std::string t = "100000";
    for (int i = 0; i < 100000; ++i)
      t += " 1 2";
    return t;
  }();
  return s;
}

const std::string &big_output() {
  static const std::string s = [] {
    std::string t;
    for (int i = 0; i < 100000; ++i)
      t += block(1, 2);
    return t + trailer;
  }();
  return s;
}

std::string contents_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool link_chain(const std::string &dir, int n, const std::string &last) {
  // Appended, not joined with +: g++ 12 takes "l" + to_string() for an
  // overlapping copy (-Wrestrict), a known false warning.
  auto name = [](int k) {
    std::string s = "l";
    s += std::to_string(k);
    return s;
  };
  // For n = 3: l0 -> l1, l1 -> l2, l2 -> last. Targets need not exist yet, and relative ones
  // resolve inside dir. With n = 0 nothing is made and the result is true.
  for (int i = 0; i < n; ++i) {
    const std::string to = i == n - 1 ? last : name(i + 1);
    if (symlink(to.c_str(), (dir + "/" + name(i)).c_str()) != 0)
      return false;
  }
  return true;
}

std::string not_atomic(const std::string &file, const std::string &why) {
  return "stackgen: " + file + ": cannot replace it atomically: " + why +
         "; write to it with '>' instead\n";
}

std::string moved(const std::string &file) {
  return "stackgen: " + file +
         ": is no longer the file that was opened (moved, removed or replaced meanwhile); "
         "nothing was written, and what is there is left as it is\n";
}

std::vector<std::string> tidy_after_dead_runs() {
  const char *tmp = std::getenv("TMPDIR");
  const std::string top = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::vector<std::string> left;
  std::error_code e;
  for (const auto &entry : std::filesystem::directory_iterator(top, e)) {
    const std::string name = entry.path().filename().string();
    char rest[64] = {};
    int pid = 0;
    // stackgen.1234.abCdEf yields pid 1234 and passes on; stackgen-nobody folders do not match.
    // Signal 0 only probes: ESRCH means no such process, while EPERM means it lives under another
    // user. Pids of 0 or below would address process groups.
    if (std::sscanf(name.c_str(), "stackgen.%d.%63s", &pid, rest) != 2 || pid <= 0 ||
        kill(pid, 0) == 0 || errno != ESRCH)
      continue;
    // Made unremovable by a row that died before it undid that.
    [[maybe_unused]] const int undone =
        std::system(("chattr -R -ia '" + entry.path().string() + "' > /dev/null 2>&1").c_str());
    std::filesystem::remove_all(entry.path(), e);
    if (std::filesystem::exists(entry.path(), e))
      left.push_back(entry.path().string());
  }
  return left;
}
