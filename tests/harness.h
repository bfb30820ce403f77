#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct result {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that killed it
  std::string out;  // standard output, when captured
  std::string err;  // standard error
};

// How the child's standard streams are set up. An fd of -1 means: stdin
// from the given input text, stdout and stderr captured.
struct wiring {
  int in = -1;
  int out = -1;
  int err = -1;
  bool close_in = false;             // start with fd 0 closed
  bool close_out = false;            //   fd 1
  bool close_err = false;            //   fd 2
  bool ignore_sigpipe = false;       // start with SIGPIPE ignored
  std::vector<int> ignore;           // start with these signals ignored
  std::vector<int> block;            //   and these blocked
  std::size_t stack_kib = 0;         // a stack limit (ulimit -s), when not 0
  std::size_t file_kib = 0;          // a file size limit (ulimit -f), when not 0
  int open_files = -1;               // a limit on open descriptors (ulimit -n), when not -1
  bool as_nobody = false;            // run as user and group nobody (the caller is root)
  std::vector<std::string> wrapper;  // a command that runs the program, as strace -o t
  std::vector<std::string> env;      // NAME=VALUE, set for the program
  std::vector<std::string> args;     // after the program's name
  std::string dir;                   // to run in, when not empty
};

struct child {
  pid_t pid = -1;
  int out = -1;  // capture files
  int err = -1;
};

child start(std::string_view input, const wiring &w = {});
// Waits for the child, and kills it (SIGKILL) if it has not ended within
// timeout_ms: a regression that hangs fails its test instead of the run.
result finish(child &c, int timeout_ms = 120000);
inline result run_binary(std::string_view input, const wiring &w = {}) {
  child c = start(input, w);
  return finish(c);
}

// Whether this process may run a child as nobody: it is root, the user
// exists, and nobody can reach and run the binary. Tests that need it skip
// otherwise.
bool can_run_as_nobody();
// nobody's user and group IDs.
unsigned nobody_uid();
unsigned nobody_gid();

// A fresh directory of its own under the temporary directory, holding the given
// files (name, contents); removed with everything in it when the returned
// object goes.
struct scratch_dir {
  std::string path;
  explicit scratch_dir(const std::vector<std::pair<std::string, std::string>> &files = {});
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
};

// Everything readable from fd until n bytes arrived, the other end closed or
// timeout_ms passed without progress.
std::string read_upto(int fd, std::size_t n, int timeout_ms);
// A stream that hands each chunk to one read: a SOCK_SEQPACKET socket pair.
// Returns the reading end; the writer end goes into *writer.
int packet_pipe(int *writer);

// About 50 KB of output for every 1 KB of input, enough to need many
// writes: one case of 100,000 pairs (1, 2), and the text it must give.
// Made on first use: every test of the suite runs in a process of its own.
const std::string &big_input();
const std::string &big_output();

// Removes the scratch folders of test processes that died before they
// could (killed, or crashed); returns those that could not be removed.
std::vector<std::string> tidy_after_dead_runs();

// The whole of a file; empty when it cannot be read.
std::string contents_of(const std::string &path);
// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir);
// Links l0 -> l1 -> ... -> l(n-1) -> last in dir; false if one cannot be made.
bool link_chain(const std::string &dir, int n, const std::string &last);

// The line for a FILE that `>` could write but -o cannot replace whole.
std::string not_atomic(const std::string &file, const std::string &why);

// -o's line where FILE's name no longer holds the file it opened.
std::string moved(const std::string &file);
