// Every system call made to fail: write, close, read, open and poll, the
// first time, at a later call, and at random, through libfiu. Whatever
// fails, stackgen never exits 0 with output missing, never writes more than
// a prefix of the full text, and reports what failed in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "program_text.h"

namespace {

// The preloads, where the build found libfiu (and is no sanitizer build).
#if defined(FAIL_AT)
constexpr const char *fail_at = FAIL_AT;
constexpr const char *fiu_posix = FIU_PRELOAD;
#else
constexpr const char *fail_at = nullptr;
constexpr const char *fiu_posix = nullptr;
#endif

enum class wiring_kind {
  file,         // big.in as a FILE operand; standard output a memory file
  output_file,  // the same, written with -o out over an old out
  slow_reader,  // standard input; standard output a non-blocking pipe, read slowly
  slow_writer,  // standard input a non-blocking pipe, fed slowly
};

struct fault {
  const char *name;
  std::string fail;  // POINT:WHEN:ERRNO[,...] as fault/fail_at.cc takes it
  wiring_kind how;
  int status;       // -1: 0 or 2, as the random failures fall
  std::string msg;  // the diagnostic, or empty for any one of the documented form
  int signal = 0;   // the signal that must end the run
};

void PrintTo(const fault &f, std::ostream *os) { *os << f.fail; }

// One failure point's setting: the call of `point` picked by `when` fails
// with err, or, for a negative err, is preceded by signal -err.
std::string fails(const char *point, const char *when, int err) {
  return std::string(point) + ":" + when + ":" + std::to_string(err);
}

// Whether err is one line of a documented form for a failed call. The
// scratch directory shows as DIR.
bool documented(const std::string &err) {
  if (err.empty() || err.find('\n') != err.size() - 1)
    return false;
  for (const char *form : {"stackgen: write error: ", "stackgen: read error: ",
                           "stackgen: DIR/big.in: ", "stackgen: DIR/out: "}) {
    const std::string f = form;
    if (err.compare(0, f.size(), f) == 0 && err.size() > f.size() + 1)
      return true;
  }
  return false;
}

class injected : public testing::TestWithParam<fault> {};

TEST_P(injected, never_hide_a_loss) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const fault &f = GetParam();
  const std::string &big = big_input();
  const std::string &full = big_output();
  const scratch_dir dir({{std::string("big.in"), big}});
  wiring w;
  // fail_at first: its start-up enables the point, which allocates, and the
  // POSIX preload's wrappers are not ready before their own start-up.
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix, "STACKGEN_FAIL=" + f.fail};
  int p[2] = {-1, -1};
  result r;
  if (f.how == wiring_kind::file || f.how == wiring_kind::output_file) {
    w.args = {dir.path + "/big.in"};
    if (f.how == wiring_kind::output_file) {
      std::ofstream(dir.path + "/out") << "old";
      w.args.insert(w.args.begin(), {"-o", dir.path + "/out"});
    }
    r = run_binary("", w);
  } else {
    ASSERT_EQ(pipe(p), 0);
    const int child_end = f.how == wiring_kind::slow_reader ? 1 : 0;
    ASSERT_EQ(fcntl(p[child_end], F_SETFL, O_NONBLOCK), 0);
    (child_end == 1 ? w.out : w.in) = p[child_end];
    child c = start(big, w);
    close(p[child_end]);
    if (f.how == wiring_kind::slow_reader) {
      char buf[16384];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0; usleep(100))
        r.out.append(buf, static_cast<std::size_t>(n));
    } else {
      usleep(100000);  // so that the first read finds nothing and waits
      for (std::size_t at = 0; at < big.size(); at += 4096, usleep(100)) {
        const std::size_t n = std::min<std::size_t>(4096, big.size() - at);
        if (write(p[1], big.data() + at, n) != static_cast<ssize_t>(n))
          break;  // stackgen stopped reading
      }
    }
    close(p[1 - child_end]);
    const std::string out = r.out;
    r = finish(c);
    if (f.how == wiring_kind::slow_reader)
      r.out = out;
  }
  std::string err = r.err;
  for (std::size_t at; (at = err.find(dir.path)) != std::string::npos;)
    err.replace(at, dir.path.size(), "DIR");
  if (f.how == wiring_kind::output_file) {
    // What counts is out: the whole program, or the old text and nothing beside it.
    EXPECT_EQ(r.out, "");
    const std::string now = contents_of(dir.path + "/out");
    const bool replaced = r.signal == 0 && (r.status == 0 || r.status == 1);
    r.out = replaced ? now : "";
    if (!replaced) {
      EXPECT_EQ(now, "old");
      EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"big.in", "out"}));
    }
  }

  EXPECT_EQ(r.signal, f.signal);
  EXPECT_LE(r.out.size(), full.size());
  EXPECT_TRUE(full.compare(0, r.out.size(), r.out) == 0) << "not a prefix of the full text";
  if (f.status >= 0) {
    EXPECT_EQ(r.status, f.status);
  }
  if (r.status == 0) {
    EXPECT_TRUE(r.out == full) << "status 0 with " << r.out.size() << " of " << full.size()
                               << " bytes";
  }
  if (r.signal != 0 || (r.status == 0 && f.msg.empty())) {
    EXPECT_EQ(err, "");
  } else if (r.status != 0) {
    EXPECT_EQ(r.status, 2);
    // The line itself is written with write(): where writes go on failing,
    // it may be lost too.
    const bool may_be_lost = f.fail.rfind("posix/io/rw/write:", 0) == 0 &&
                             f.fail.find_first_of("+/") != std::string::npos;
    if (!f.msg.empty()) {
      EXPECT_EQ(err, f.msg);
    } else if (!(may_be_lost && err.empty())) {
      EXPECT_TRUE(documented(err)) << err;
    }
  } else {
    EXPECT_EQ(err, f.msg);
  }
}

constexpr auto file = wiring_kind::file;
constexpr auto output_file = wiring_kind::output_file;

INSTANTIATE_TEST_SUITE_P(
    calls, injected,
    testing::Values(
        // write: the first, a later one, at random; interrupted; short.
        fault{"write_first", fails("posix/io/rw/write", "1", EIO), file, 2,
              "stackgen: write error: Input/output error\n"},
        fault{"write_fifth", fails("posix/io/rw/write", "5", ENOSPC), file, 2,
              "stackgen: write error: No space left on device\n"},
        fault{"write_from_the_third", fails("posix/io/rw/write", "3+", EIO), file, 2, ""},
        fault{"write_interrupted", fails("posix/io/rw/write", "2", EINTR), file, 0, ""},
        fault{"write_random_5", fails("posix/io/rw/write", "0.05/1", EIO), file, -1, ""},
        fault{"write_random_30", fails("posix/io/rw/write", "0.3/2", EFBIG), file, -1, ""},
        fault{"write_short", fails("posix/io/rw/write/reduce", "0.5/3", 0), file, 0, ""},
        // close: the input's is harmless, the output's may be the first to
        // report of lost data.
        fault{"close_of_the_input", fails("posix/io/oc/close", "1", EIO), file, 0, ""},
        fault{"close_of_the_output", fails("posix/io/oc/close", "2", EIO), file, 2,
              "stackgen: write error: Input/output error\n"},
        fault{"close_random", fails("posix/io/oc/close", "0.5/4", EIO), file, -1, ""},
        // read
        fault{"read_first", fails("posix/io/rw/read", "1", EIO), file, 2,
              "stackgen: DIR/big.in: Input/output error\n"},
        fault{"read_third", fails("posix/io/rw/read", "3", EIO), file, 2,
              "stackgen: DIR/big.in: Input/output error\n"},
        fault{"read_interrupted", fails("posix/io/rw/read", "2", EINTR), file, 0, ""},
        fault{"read_random_10", fails("posix/io/rw/read", "0.1/5", EIO), file, -1, ""},
        fault{"read_random_50", fails("posix/io/rw/read", "0.5/6", EIO), file, -1, ""},
        fault{"read_short", fails("posix/io/rw/read/reduce", "0.5/7", 0), file, 0, ""},
        // open
        fault{"open_first", fails("posix/io/oc/open", "1", EACCES), file, 2,
              "stackgen: DIR/big.in: Permission denied\n"},
        // poll, waited on only where a descriptor is non-blocking
        fault{"poll_on_output", fails("posix/io/net/poll", "1", ENOMEM), wiring_kind::slow_reader,
              2, "stackgen: write error: Cannot allocate memory\n"},
        fault{"poll_on_output_interrupted", fails("posix/io/net/poll", "1", EINTR),
              wiring_kind::slow_reader, 0, ""},
        fault{"poll_on_input", fails("posix/io/net/poll", "1", ENOMEM), wiring_kind::slow_writer, 2,
              "stackgen: read error: Cannot allocate memory\n"},
        fault{"poll_random", fails("posix/io/net/poll", "0.3/8", ENOMEM), wiring_kind::slow_writer,
              -1, ""},
        // -o: the new file is made, written, given FILE's mode, synced,
        // closed and renamed over FILE; a failure of any step leaves FILE
        // alone, and nothing beside it.
        fault{"making_the_new_file", fails("posix/io/oc/openat", "2", ENOSPC), output_file, 2,
              "stackgen: DIR/out: cannot create a file in DIR: No space left on device\n"},
        fault{"write_to_the_output_file", fails("posix/io/rw/write", "3", ENOSPC), output_file, 2,
              "stackgen: DIR/out: No space left on device\n"},
        fault{"mode_of_the_output_file", fails("posix/io/perm/fchmod", "1", EPERM), output_file, 2,
              "stackgen: DIR/out: Operation not permitted\n"},
        fault{"sync_of_the_output_file", fails("posix/io/sync/fsync", "1", EIO), output_file, 2,
              "stackgen: DIR/out: Input/output error\n"},
        fault{"close_of_the_output_file", fails("posix/io/oc/close", "0.5/9", EIO), output_file, -1,
              ""},
        fault{"close_of_the_new_file", fails("stackgen/close-of//#", "1", EIO), output_file, 2,
              "stackgen: DIR/out: Input/output error\n"},
        fault{"rename_of_the_output_file", fails("posix/io/dir/renameat", "1", EXDEV), output_file,
              2, "stackgen: DIR/out: Invalid cross-device link\n"},
        // Refused in a folder that is not sticky: told as it is, not with
        // the sticky folder's words.
        fault{"rename_refused_in_a_plain_folder", fails("posix/io/dir/renameat", "1", EPERM),
              output_file, 2, "stackgen: DIR/out: Operation not permitted\n"},
        // A new file that cannot have FILE's owner and group is refused.
        fault{"owner_of_the_output_file", fails("posix/io/perm/fchown", "1+", EPERM), output_file,
              2,
              not_atomic("DIR/out",
                         "a new file cannot have its owner and group (Operation not permitted)")},
        // The rename done, FILE holds the new text: a failed sync of its
        // directory is reported, but the status says what FILE holds.
        fault{"sync_of_the_directory", fails("posix/io/sync/fsync", "2", EIO), output_file, 0,
              "stackgen: DIR/out: replaced, but its directory could not be synced: Input/output "
              "error\n"},
        // A signal before the rename ends the run, after removing the new
        // file; one after it is held, and the status reports.
        fault{"signal_before_the_rename", fails("posix/io/sync/fsync", "1", -SIGTERM), output_file,
              -1, "", SIGTERM},
        fault{"signal_after_the_rename", fails("posix/io/sync/fsync", "2", -SIGTERM), output_file,
              0, ""},
        // One that comes as the rename is made is held with it: FILE holds
        // the new text, and the status says so.
        fault{"signal_at_the_rename", fails("posix/io/dir/renameat", "1", -SIGTERM), output_file, 0,
              ""},
        fault{"quit_while_writing", fails("posix/io/rw/write", "2", -SIGQUIT), output_file, -1, "",
              SIGQUIT}),
    [](const auto &info) { return std::string(info.param.name); });

// A FILE written in place (a device): a failed close of it may be the first
// word of lost data, and the status says so.
TEST(injected, a_failed_close_of_a_file_written_in_place_is_reported) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir({{std::string("big.in"), big_input()}});
  wiring w;
  w.env = {
      "LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix,
      "STACKGEN_FAIL=" + fails("stackgen/close-of//dev/null", "2", EIO)};  // the first: its look
  w.args = {"-o", "/dev/null", "big.in"};
  w.dir = dir.path;
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: /dev/null: Input/output error\n");
}

// A write into a pipe that took part of it, then failed (here its poll):
// the text stops there, and no byte the pipe took is written again. The
// pipe holds a byte before the run, so that the fourth piece of 256 KiB
// finds less room than it needs in the 1 MiB stackgen asks for: cut short,
// whatever the timing, and the poll that follows fails.
TEST(injected, a_write_cut_short_then_failed_writes_nothing_twice) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir({{std::string("big.in"), big_input()}});
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  wiring w;
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix,
           "STACKGEN_FAIL=" + fails("posix/io/net/poll", "1", ENOMEM)};
  w.args = {"big.in"};
  w.dir = dir.path;
  w.out = p[1];
  child c = start("", w);
  close(p[1]);
  usleep(200000);  // a write that would go on after the failure finds the pipe full
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: write error: Cannot allocate memory\n");
  ASSERT_EQ(out.substr(0, 1), "x");
  out.erase(0, 1);
  EXPECT_LT(out.size(), std::size_t{1024} * 1024);  // what the pipe took, and no more
  EXPECT_TRUE(big_output().compare(0, out.size(), out) == 0) << "not a prefix of the full text";
}

// Standard output's write fails, then its close too: the write's reason is
// the one told, as the first word of the loss; after a read error, the
// close's own.
TEST(injected, a_failed_close_after_a_failed_write_tells_the_write) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir;
  const int sink = open((dir.path + "/sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(sink, 0);
  wiring w;
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix,
           "STACKGEN_FAIL=" + fails("posix/io/rw/write", "1", ENOSPC) + "," +
               fails("stackgen/close-of/sink", "1", EIO)};
  w.out = sink;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: write error: No space left on device\n");

  // After a read error, a failed close is the loss told, with its own reason.
  w.env[1] = "STACKGEN_FAIL=" + fails("stackgen/close-of/sink", "1", EIO);
  w.args = {"nosuch"};
  w.dir = dir.path;
  const result s = run_binary("", w);
  close(sink);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.err, "stackgen: write error: Input/output error\n");
}

// A new file that cannot be removed is reported, beside the failure that
// made it go.
TEST(injected, a_new_file_that_cannot_be_removed_is_reported) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir({{std::string("big.in"), big_input()}, {std::string("out"), "old"}});
  wiring w;
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix,
           "STACKGEN_FAIL=" + fails("posix/io/dir/renameat", "1", EIO) + "," +
               fails("posix/io/dir/unlinkat", "1", EACCES)};
  w.args = {"-o", "out", "big.in"};
  w.dir = dir.path;
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(contents_of(dir.path + "/out"), "old");
  const std::vector<std::string> names = names_in(dir.path);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(".out.stackgen-", 0), 0u) << names[0];
  EXPECT_EQ(r.err,
            "stackgen: out: Input/output error\n"
            "stackgen: cannot remove ./" +
                names[0] + ": Permission denied\n");
}

}  // namespace

namespace {

// A run with the preloads and these settings for them.
wiring preloaded(const std::string &dir, std::vector<std::string> env) {
  wiring w;
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix};
  w.env.insert(w.env.end(), env.begin(), env.end());
  w.dir = dir;
  return w;
}

std::string link_at(const std::string &path) {
  char to[4096];
  const ssize_t n = readlink(path.c_str(), to, sizeof to);
  return n < 0 ? "(no link)" : std::string(to, static_cast<std::size_t>(n));
}

// Another party's moves, made at the worst moment: -o writes what it
// looked at or nothing, never what was put in its place.
TEST(injected, another_partys_link_is_never_written_through) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const std::string old = "old", victim = "victim";
  {
    // FILE's name no longer holds the file opened: what is there now is
    // left, and so is the link's target.
    SCOPED_TRACE("FILE made a link after it was opened, before the new file is made");
    const scratch_dir dir({{std::string("f"), old}, {std::string("victim"), victim}});
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/oc/openat:1:@f>victim"});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, moved("f"));
    EXPECT_EQ(contents_of(dir.path + "/victim"), victim);
    EXPECT_EQ(link_at(dir.path + "/f"), "victim");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f", "victim"}));
  }
  {
    SCOPED_TRACE("a link planted at the new file's name, known in advance");
    const scratch_dir dir({{std::string("f"), old}, {std::string("victim"), victim}});
    ASSERT_EQ(symlink("victim", (dir.path + "/.f.stackgen-AAAAAA").c_str()), 0);
    wiring w = preloaded(dir.path, {"STACKGEN_RANDOM=zero"});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "stackgen: f: cannot create a file in .: File exists\n");
    EXPECT_EQ(contents_of(dir.path + "/victim"), victim);
    EXPECT_EQ(contents_of(dir.path + "/f"), old);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".f.stackgen-AAAAAA", "f", "victim"}));
  }
  {
    // FILE was missing when opened; what another put there meanwhile is
    // theirs: neither replaced nor written through.
    SCOPED_TRACE("a link made at FILE after it was found missing");
    const scratch_dir dir({{std::string("victim"), victim}});
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/oc/openat:1:@f>victim"});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "stackgen: f: another file appeared there while the programs were made; it is left "
              "as it is\n");
    EXPECT_EQ(contents_of(dir.path + "/victim"), victim);
    EXPECT_EQ(link_at(dir.path + "/f"), "victim");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f", "victim"}));
  }
  {
    // FILE ends 40 dangling links: refused as a link to nothing, before
    // anything is made, whatever is done to the chain meanwhile.
    SCOPED_TRACE("a chain of links to a missing FILE made longer meanwhile");
    const scratch_dir dir;
    ASSERT_TRUE(link_chain(dir.path, 40, "new"));
    ASSERT_EQ(symlink("new", (dir.path + "/l40").c_str()), 0);
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/oc/openat:1:@l39>l40"});
    w.args = {"-o", "l0"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, not_atomic("l0", "it is a symbolic link to a file that does not exist"));
    EXPECT_EQ(names_in(dir.path).size(), 41u);  // no new file
  }
}

// The new file that will replace FILE, from its making to its rename:
// it has no name anyone could open or swap, not even before it has FILE's
// owners and mode; a hidden name already taken (a stray left by a run
// killed with SIGKILL) is passed over for another; a file system that
// keeps no extended attributes has none to copy, and a list of them that
// cannot be read is a refusal that says so.
TEST(injected, the_new_file_on_its_way) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  // Stopped as the new file is made, before it has FILE's owners and mode:
  // it has no name, or, where the file system makes no file without one,
  // a hidden name, private until it has FILE's mode.
  for (const bool nameless : {true, false}) {
    SCOPED_TRACE(nameless ? "nameless" : "no nameless files here");
    const scratch_dir dir({{std::string("f"), "secret"}});
    ASSERT_EQ(chmod((dir.path + "/f").c_str(), 0640), 0);
    std::string fail = fails("posix/io/perm/fchown", "1", -SIGSTOP);
    if (!nameless)
      fail += "," + fails("posix/io/oc/openat", "2", EOPNOTSUPP);
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=" + fail});
    w.args = {"-o", "f"};
    const mode_t mask = umask(022);  // what would let others read a new file
    child c = start("1 5 6", w);
    umask(mask);
    int st = 0;
    ASSERT_EQ(waitpid(c.pid, &st, WUNTRACED), c.pid);
    ASSERT_TRUE(WIFSTOPPED(st));
    const std::vector<std::string> now = names_in(dir.path);
    ASSERT_EQ(now.size(), nameless ? 1u : 2u);
    if (!nameless) {
      EXPECT_EQ(now[0].rfind(".f.stackgen-", 0), 0u) << now[0];
      struct stat made {};
      ASSERT_EQ(stat((dir.path + "/" + now[0]).c_str(), &made), 0) << now[0];
      EXPECT_EQ(made.st_mode & 07777, 0600u) << now[0];
    }
    kill(c.pid, SIGCONT);
    const result r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
    struct stat done {};
    ASSERT_EQ(stat((dir.path + "/f").c_str(), &done), 0);
    EXPECT_EQ(done.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
  }
  {
    SCOPED_TRACE("a stray at the first name drawn");
    const std::string stray = ".f.stackgen-AAAAAA";
    const scratch_dir dir({{std::string("f"), "old"}, {stray, "stray"}});
    wiring w = preloaded(dir.path, {"STACKGEN_RANDOM=count"});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
    EXPECT_EQ(contents_of(dir.path + "/" + stray), "stray");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{stray, "f"}));
  }
  {
    SCOPED_TRACE("no extended attributes where FILE is");
    const scratch_dir dir({{std::string("f"), "old"}});
    ASSERT_EQ(chmod((dir.path + "/f").c_str(), 0640), 0);
    wiring w = preloaded(
        dir.path, {"STACKGEN_FAIL=posix/io/xattr/flistxattr:1:" + std::to_string(EOPNOTSUPP)});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // -o f refused at the injected failure, f holding "old" (and user.k
  // where `attribute`): one line, f as it was, nothing beside it.
  auto refused_at = [](const std::string &fail, bool attribute, const std::string &why) {
    const scratch_dir dir({{std::string("f"), "old"}});
    if (attribute && setxattr((dir.path + "/f").c_str(), "user.k", "v", 1, 0) != 0)
      return false;
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=" + fail});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, not_atomic("f", why));
    EXPECT_EQ(contents_of(dir.path + "/f"), "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
    return true;
  };
  {
    // The second change of owner is the one made again at the end.
    SCOPED_TRACE("FILE's owners cannot be given again at the end");
    refused_at(fails("posix/io/perm/fchown", "2", EPERM), false,
               "a new file cannot have its owner and group (Operation not permitted)");
  }
  {
    SCOPED_TRACE("FILE's extended attributes cannot be listed");
    refused_at(fails("posix/io/xattr/flistxattr", "1", EIO), false,
               "its extended attributes cannot be listed (Input/output error)");
  }
  {
    SCOPED_TRACE("one of FILE's extended attributes cannot be set on the new file");
    // The first set is the ACL's, from the mode; the second user.k's.
    if (!refused_at(fails("posix/io/xattr/fsetxattr", "2", ENOSPC), true,
                    "its extended attribute 'user.k' cannot be kept (No space left on device)"))
      GTEST_SKIP() << "no user extended attributes here";
  }
}

// Where the file system makes no file without a name, the new file has a
// hidden one while the run goes on: an ending signal removes it before the
// process ends (the real-time ones too), and one the parent ignored stays
// ignored.
TEST(injected, a_hidden_new_file_and_the_signals) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGRTMIN, SIGRTMAX, 0}) {
    SCOPED_TRACE(sig == 0 ? "SIGHUP, ignored by the parent" : strsignal(sig));
    const scratch_dir dir({{std::string("f"), "old"}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w =
        preloaded(dir.path, {"STACKGEN_FAIL=" + fails("posix/io/oc/openat", "2", EOPNOTSUPP)});
    w.in = p[0];
    w.args = {"-o", "f"};
    if (sig == 0)
      w.ignore = {SIGHUP};
    child c = start("", w);
    close(p[0]);
    ASSERT_EQ(write(p[1], "1 5 6\n", 6), 6);
    for (int i = 0; i < 500 && names_in(dir.path).size() < 2; ++i)
      usleep(10000);
    ASSERT_EQ(names_in(dir.path).size(), 2u) << "no hidden new file";
    kill(c.pid, sig == 0 ? SIGHUP : sig);
    if (sig == 0) {
      EXPECT_EQ(write(p[1], "0\n", 2), 2);
    }
    close(p[1]);
    const result r = finish(c);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(contents_of(dir.path + "/f"), sig == 0 ? program({{5, 6}}) : "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
  }
}

// A file system with neither nameless files nor a rename that keeps a
// name: a new FILE cannot be put in place without a moment in which
// another's file at its name would be replaced, or two names stand, so
// the run refuses and leaves nothing; an existing FILE is replaced.
TEST(injected, no_nameless_files_and_no_rename_that_keeps_a_name) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const std::string nameless_none = "STACKGEN_FAIL=" + fails("posix/io/oc/openat", "2", EOPNOTSUPP);
  const std::string neither = nameless_none + "," + fails("posix/io/dir/renameat", "1", EINVAL);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing FILE" : "a new FILE");
    const scratch_dir dir(existing ? std::vector<std::pair<std::string, std::string>>{{"f", "old"}}
                                   : std::vector<std::pair<std::string, std::string>>{});
    // An existing FILE is renamed over, which needs no flag.
    wiring w = preloaded(dir.path, {existing ? nameless_none : neither});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, existing ? 0 : 2);
    EXPECT_EQ(r.err, existing ? ""
                              : not_atomic("f",
                                           "its file system can neither make a file "
                                           "without a name nor rename one without "
                                           "replacing another"));
    EXPECT_EQ(contents_of(dir.path + "/f"), existing ? program({{5, 6}}) : "");
    EXPECT_EQ(names_in(dir.path),
              existing ? std::vector<std::string>{"f"} : std::vector<std::string>{});
  }
}

// A signal that comes while the ending signals are held for the rename,
// and a rename that fails: the hidden name goes before the signal ends
// the process.
TEST(injected, a_signal_held_through_a_failed_rename_leaves_nothing) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir({{std::string("f"), "old"}});
  wiring w = preloaded(dir.path, {"STACKGEN_FAIL=" + fails("stackgen/close-of//#", "1", -SIGTERM) +
                                  "," + fails("posix/io/dir/renameat", "1", EIO)});
  w.args = {"-o", "f"};
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(contents_of(dir.path + "/f"), "old");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
}

// FILE, a regular file when looked at, made a link to a FIFO before it is
// opened: the open by its name reaches the FIFO, as `>`'s would, and the
// programs go to its reader, as `>` would send them, not a refusal its
// reader sees as an empty input.
TEST(injected, a_fifo_put_at_file_before_its_open_is_written_as_redirect_writes_it) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  const scratch_dir dir({{std::string("f"), "old"}});
  ASSERT_EQ(mkfifo((dir.path + "/p").c_str(), 0644), 0);
  const int reader = open((dir.path + "/p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The first open is the look, the second the open for writing.
  wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/oc/open:2:@f>p"});
  w.args = {"-o", "f"};
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_upto(reader, 1 << 16, 2000), program({{5, 6}}));
  close(reader);
  EXPECT_EQ(link_at(dir.path + "/f"), "p");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f", "p"}));
}

// A dangling link is refused wherever it is and whoever owns it: where
// `>` would make its target is for the kernel alone to say, and none of
// its settings is read to guess (the settings' files here say 1).
TEST(injected, a_dangling_link_is_refused_without_a_look_at_the_settings) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a link to another user";
  for (const mode_t folder : {mode_t{01775}, mode_t{0777}, mode_t{01777}}) {
    SCOPED_TRACE(folder);
    const scratch_dir dir;
    ASSERT_EQ(mkdir((dir.path + "/fs").c_str(), 0755), 0);
    std::ofstream(dir.path + "/fs/protected_symlinks") << "1\n";
    const std::string sk = dir.path + "/sk";
    ASSERT_EQ(mkdir(sk.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sk.c_str(), folder), 0);
    ASSERT_EQ(symlink("t", (sk + "/l").c_str()), 0);
    ASSERT_EQ(lchown((sk + "/l").c_str(), nobody_uid(), nobody_gid()), 0);
    wiring w = preloaded(dir.path, {"STACKGEN_SYSCTL=" + dir.path + "/fs"});
    w.args = {"-o", "sk/l"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    const std::string real = contents_of("/proc/sys/fs/protected_symlinks");
    if (folder == 01777 && real != "0\n")  // the kernel's own refusal comes first
      EXPECT_EQ(r.err, "stackgen: sk/l: Permission denied\n");
    else
      EXPECT_EQ(r.err, not_atomic("sk/l", "it is a symbolic link to a file that does not exist"));
    EXPECT_EQ(names_in(sk), std::vector<std::string>{"l"});
    EXPECT_EQ(link_at(sk + "/l"), "t");
  }
}

// A read that fails while looking past an end marker is trouble, as any
// failed read: told, naming FILE, status 2.
TEST(injected, a_read_error_past_the_marker_is_told) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  // The read error ends the input: u.in, after it, is not read.
  const scratch_dir dir({{std::string("t.in"), "1 3 40 0" + std::string(70000, ' ') + "7"},
                         {std::string("u.in"), "1 5 6"}});
  wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/rw/read:2:5"});
  w.args = {"t.in", "u.in"};
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: t.in: Input/output error\n");
  EXPECT_EQ(r.out, program({{3, 40}}));

  // A token begun in the first read and cut by the failed one is not told
  // as left unread: the error is all there is to say.
  std::string head = "1 3 40 0 ";
  head += std::string(65536 - 4 - head.size(), ' ') + "word-across-the-reads";
  const scratch_dir across({{std::string("t.in"), head}});
  w.dir = across.path;
  w.args = {"t.in"};
  const result cut = run_binary("", w);
  EXPECT_EQ(cut.status, 2);
  EXPECT_EQ(cut.err, "stackgen: t.in: Input/output error\n");
  EXPECT_EQ(cut.out, program({{3, 40}}));
}

// A read that fails within a number (here the one after "4" of 40, the
// last byte of the first read) is the read error, not the number 4 nor a
// bad token: nothing of the case is written.
TEST(injected, a_read_error_within_a_number_is_told_as_the_read_error) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  std::string text = "1 3 ";
  text += std::string(65536 - 1 - text.size(), ' ') + "40 0";
  ASSERT_EQ(text[65535], '4');
  const scratch_dir dir({{std::string("t.in"), text}});
  wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/rw/read:2:5"});
  w.args = {"t.in"};
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: t.in: Input/output error\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

// An inode flag of path, through the ioctl chattr uses: -1 where the file
// system keeps none.
int inode_flags(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    flags = -1;
  if (fd >= 0)
    close(fd);
  return flags;
}

bool set_inode_flags(const std::string &path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0)
    close(fd);
  return ok;
}

// -o f, stopped by SIGSTOP just before the new file is synced, with
// `meanwhile` run then as another party would: the result.
result stopped_before_the_rename(const std::string &dir, const std::function<void()> &meanwhile) {
  wiring w = preloaded(dir, {"STACKGEN_FAIL=posix/io/sync/fsync:1:-" + std::to_string(SIGSTOP)});
  w.args = {"-o", "f"};
  child c = start("1 5 6", w);
  int st = 0;
  if (waitpid(c.pid, &st, WUNTRACED) != c.pid || !WIFSTOPPED(st)) {
    ADD_FAILURE() << "not stopped";
    return finish(c);
  }
  meanwhile();
  kill(c.pid, SIGCONT);
  return finish(c);
}

// What FILE is at the rename, not at the start: its owner's changes made
// while the programs were written reach the new file (a FILE made private
// stays private), and a FILE that was missing at the start and made by
// another meanwhile is theirs, kept.
TEST(injected, file_as_it_stands_at_the_rename) {
  if (fail_at == nullptr)
    GTEST_SKIP() << "libfiu is not installed, or this is a sanitizer build";
  {
    SCOPED_TRACE("FILE made private during the run");
    const scratch_dir dir({{std::string("f"), "old"}});
    const std::string f = dir.path + "/f";
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
    const bool attributes = setxattr(f.c_str(), "user.shared", "yes", 3, 0) == 0;
    const result r = stopped_before_the_rename(dir.path, [&] {
      EXPECT_EQ(chmod(f.c_str(), 0600), 0);
      if (attributes) {
        EXPECT_EQ(removexattr(f.c_str(), "user.shared"), 0);
      }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(f), program({{5, 6}}));
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    char v[8];
    EXPECT_LT(getxattr(f.c_str(), "user.shared", v, sizeof v), 0) << "the attribute is back";
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
  }
  {
    SCOPED_TRACE("FILE given an inode flag during the run");
    const scratch_dir dir({{std::string("f"), "old"}});
    const std::string f = dir.path + "/f";
    if (inode_flags(f) < 0)
      GTEST_SKIP() << "no inode flags here";
    const result r = stopped_before_the_rename(
        dir.path, [&] { EXPECT_TRUE(set_inode_flags(f, inode_flags(f) | FS_NODUMP_FL)); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(inode_flags(f) & FS_NODUMP_FL, 0) << "no-dump lost";
  }
  // A new FILE made by another meanwhile is theirs, kept: refused by the
  // rename, or, where the file system's rename cannot refuse (EINVAL), by
  // the link that stands for it.
  for (const std::string &also :
       {std::string(), ",posix/io/dir/renameat:1:" + std::to_string(EINVAL)}) {
    SCOPED_TRACE("a new FILE made by another meanwhile" + also);
    const scratch_dir dir({{std::string("victim"), "theirs"}});
    wiring w = preloaded(dir.path, {"STACKGEN_FAIL=posix/io/sync/fsync:1:@f>victim" + also});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "stackgen: f: another file appeared there while the programs were made; it is left "
              "as it is\n");
    EXPECT_EQ(link_at(dir.path + "/f"), "victim");
    EXPECT_EQ(contents_of(dir.path + "/victim"), "theirs");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f", "victim"}));
  }
  {
    // A file system whose rename cannot refuse an existing name (EINVAL):
    // a new FILE, made without a name, is linked at its name, and needs
    // no such rename.
    SCOPED_TRACE("a new FILE where the rename cannot refuse");
    const scratch_dir dir;
    wiring w =
        preloaded(dir.path, {"STACKGEN_FAIL=posix/io/dir/renameat:1:" + std::to_string(EINVAL)});
    w.args = {"-o", "f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
  }
}

// The inode flags a user may set, which `>` keeps, kept; a folder where a
// new file could be made but not renamed or removed is refused before one
// is made: nothing left behind.
TEST(output_file, keeps_inode_flags_and_refuses_a_folder_it_could_not_leave_clean) {
  // FILE's flags, and its folder's, which a new file takes from it (ext4
  // passes on +d and +A) and FILE, made before the folder had them, has not.
  for (const bool on_folder : {false, true}) {
    SCOPED_TRACE(on_folder ? "the folder's flags, which FILE has not" : "FILE's flags");
    const scratch_dir dir;
    const std::string d = dir.path + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::ofstream(d + "/f") << "old";
    const std::string flagged = on_folder ? d : d + "/f";
    const int before = inode_flags(flagged);
    if (before < 0 || !set_inode_flags(flagged, before | FS_NODUMP_FL | FS_NOATIME_FL))
      GTEST_SKIP() << "no inode flags here";
    wiring w;
    w.dir = dir.path;
    w.args = {"-o", "d/f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents_of(d + "/f"), program({{5, 6}}));
    EXPECT_EQ(inode_flags(d + "/f") & (FS_NODUMP_FL | FS_NOATIME_FL),
              on_folder ? 0 : FS_NODUMP_FL | FS_NOATIME_FL);
  }
  for (const auto &[flag, why] :
       {std::pair<int, std::string>{FS_APPEND_FL,
                                    "its folder d is append-only (+a), where no new file can be "
                                    "put in place"},
        {FS_IMMUTABLE_FL,
         "its folder d is immutable (+i), where no new file can be put in place"}}) {
    SCOPED_TRACE(why);
    const scratch_dir dir;
    const std::string d = dir.path + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::ofstream(d + "/f") << "old";
    const int before = inode_flags(d);
    if (before < 0 || !set_inode_flags(d, before | flag))
      GTEST_SKIP() << "no append-only or immutable folders here (root on ext4 or tmpfs)";
    wiring w;
    w.dir = dir.path;
    w.args = {"-o", "d/f"};
    const result r = run_binary("1 5 6", w);
    EXPECT_TRUE(set_inode_flags(d, before));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, not_atomic("d/f", why));
    EXPECT_EQ(contents_of(d + "/f"), "old");
    EXPECT_EQ(names_in(d), std::vector<std::string>{"f"});
  }
}

}  // namespace
