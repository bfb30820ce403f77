// -o FILE: FILE is replaced by the whole program or left as it was, nothing
// stays beside it, and the status says which; FILE is what `>` would write.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "harness.h"
#include "program_text.h"

namespace {

using names = std::vector<std::string>;

const std::string old = "1 3 4\n";

TEST(output_file, replaced_only_by_a_run_that_succeeds) {
  struct round {
    const char *name;
    std::vector<std::string> args;  // f is the old file, mode 0640
    std::string input;
    int status;
    std::string err;
    std::string f;  // what f holds afterwards
  };
  const std::string too_wide =
      "stackgen: line 1: case 1: with start value 3 the program computes 1024 * 2097152 = "
      "2147483648, which needs 33 bits: 32 bits hold outputs -2097152..2097151; for a wider "
      "machine, use --check=33\n"
      "stackgen: --check=32: 1 finding in 1 of 1 case: 1 value too wide\n";
  for (const round &t : {
           round{"its own input", {"-o", "f", "f"}, "", 0, "", program({{3, 4}})},
           round{"long form", {"--output=f"}, "1 5 6", 0, "", program({{5, 6}})},
           round{"findings leave the text exact",
                 {"--check", "-o", "f"},
                 "1 3 2097152",
                 1,
                 too_wide,
                 program({{3, 2097152}})},
           round{"bad input after a case",
                 {"-o", "f"},
                 "1 5 6 1 x",
                 2,
                 "stackgen: line 1: expected the input of pair 1 of 1 in case 2, found 'x'\n",
                 old},
           round{"findings, then bad input",
                 {"--check", "-o", "f"},
                 "1 3 2097152 x",
                 2,
                 too_wide + "stackgen: line 1: expected the count of case 2, found 'x'\n",
                 old},
           round{"an input that cannot be read",
                 {"-o", "f", "f", "nosuch.in"},
                 "",
                 2,
                 "stackgen: nosuch.in: No such file or directory\n",
                 old},
           round{"a directory that is not there",
                 {"-o", "nosuch/f"},
                 "1 5 6",
                 2,
                 "stackgen: nosuch/f: No such file or directory\n",
                 old},
           round{"a file below a file",
                 {"-o", "f/g"},
                 "1 5 6",
                 2,
                 "stackgen: f/g: Not a directory\n",
                 old},
           round{"a directory", {"-o", "."}, "1 5 6", 2, "stackgen: .: Is a directory\n", old},
           round{"a directory named with a slash",
                 {"-o", "./"},
                 "1 5 6",
                 2,
                 "stackgen: ./: Is a directory\n",
                 old},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir({{std::string("f"), old}});
    const std::string f = dir.path + "/f";
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    wiring w;
    w.args = t.args;
    w.dir = dir.path;
    const result r = run_binary(t.input, w);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.err, t.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contents_of(f), t.f);
    EXPECT_EQ(names_in(dir.path), names{"f"});
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode of f changed";
  }
}

// As `>` makes it: 0666 less the umask, whatever the umask lets through.
TEST(output_file, a_new_file_gets_the_mode_the_umask_allows) {
  for (const auto &[mask, want] :
       std::vector<std::pair<mode_t, mode_t>>{{027, 0640}, {002, 0664}, {0, 0666}, {077, 0600}}) {
    SCOPED_TRACE(mask);
    const scratch_dir dir;
    wiring w;
    w.args = {"-o", "new.prog"};
    w.dir = dir.path;
    const mode_t before = umask(mask);
    const result r = run_binary("1 5 6", w);
    umask(before);
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/new.prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want);
    EXPECT_EQ(contents_of(dir.path + "/new.prog"), program({{5, 6}}));
  }
}

std::string link_at(const std::string &path) {
  char to[4096];
  const ssize_t n = readlink(path.c_str(), to, sizeof to);
  return n < 0 ? "(no link)" : std::string(to, static_cast<std::size_t>(n));
}

// As `>` follows a symbolic link, -o follows it and replaces its target;
// the link stays. A link to nothing is refused: where `>` would make its
// target, only the kernel's own making of it could say.
TEST(output_file, follows_symbolic_links_to_their_target) {
  const scratch_dir dir({{std::string("target"), old}});
  ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
  std::ofstream(dir.path + "/sub/t") << old;
  for (const auto &[link, to] : std::vector<std::pair<std::string, std::string>>{
           {"link", "target"}, {"l1", "sub/l2"}, {"sub/l2", "t"}, {"dangling", "sub/new"}})
    ASSERT_EQ(symlink(to.c_str(), (dir.path + "/" + link).c_str()), 0);
  for (const auto &[name, replaced] :
       std::vector<std::pair<std::string, std::string>>{{"link", "target"}, {"l1", "sub/t"}}) {
    SCOPED_TRACE(name);
    wiring w;
    w.args = {"-o", name};
    w.dir = dir.path;
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(dir.path + "/" + replaced), program({{5, 6}}));
  }
  // A chain whose texts joined are longer than a path may be: each link is
  // followed from the folder that holds it, as the kernel follows it.
  std::string pad;
  for (std::size_t i = 0; i < 900; ++i)
    pad += "./";
  for (const auto &[link, to] : std::vector<std::pair<std::string, std::string>>{
           {"c1", pad + "c2"}, {"c2", pad + "sub/c3"}, {"sub/c3", pad + "t"}})
    ASSERT_EQ(symlink(to.c_str(), (dir.path + "/" + link).c_str()), 0);
  wiring w;
  w.args = {"-o", "c1"};
  w.dir = dir.path;
  result r = run_binary("1 7 8", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir.path + "/sub/t"), program({{7, 8}}));
  // A run that fails leaves the target as it was, through a link in a folder.
  ASSERT_EQ(symlink("t", (dir.path + "/sub/l").c_str()), 0);
  w.args = {"-o", "sub/l"};
  r = run_binary("1 5 x", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(contents_of(dir.path + "/sub/t"), program({{7, 8}}));
  for (const char *made : {"c1", "c2", "sub/c3", "sub/l"})
    ASSERT_EQ(unlink((dir.path + "/" + made).c_str()), 0);

  // As many links as the kernel follows, 40, and one more, which it
  // refuses: as `>` does.
  auto h = [](int i) {  // the chain's names, h0 to h41
    std::string name = "h";
    name += std::to_string(i);
    return name;
  };
  for (int i = 0; i < 41; ++i)
    ASSERT_EQ(symlink(h(i + 1).c_str(), (dir.path + "/" + h(i)).c_str()), 0);
  std::ofstream(dir.path + "/h41") << old;
  w.args = {"-o", "h1"};
  r = run_binary("1 7 8", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents_of(dir.path + "/h41"), program({{7, 8}}));
  w.args = {"-o", "h0"};
  r = run_binary("1 7 8", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: h0: Too many levels of symbolic links\n");
  for (int i = 0; i <= 41; ++i)
    ASSERT_EQ(unlink((dir.path + "/" + h(i)).c_str()), 0);

  w.args = {"-o", "dangling"};
  r = run_binary("1 7 8", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, not_atomic("dangling", "it is a symbolic link to a file that does not exist"));

  EXPECT_EQ(link_at(dir.path + "/link"), "target");
  EXPECT_EQ(link_at(dir.path + "/l1"), "sub/l2");
  EXPECT_EQ(link_at(dir.path + "/sub/l2"), "t");
  EXPECT_EQ(link_at(dir.path + "/dangling"), "sub/new");
  EXPECT_EQ(names_in(dir.path), (names{"dangling", "l1", "link", "sub", "target"}));
  EXPECT_EQ(names_in(dir.path + "/sub"), (names{"l2", "t"}));
}

// What is not a regular file is written in place, as `>` writes it, and
// stays what it was.
TEST(output_file, writes_other_files_in_place) {
  const scratch_dir dir;
  // A FIFO: its reader gets the program. Open first, and not waiting for a
  // writer, so that it cannot wait forever for one.
  const std::string fifo = dir.path + "/p";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  wiring w;
  w.args = {"-o", "p"};
  w.dir = dir.path;
  result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_upto(reader, SIZE_MAX, 1000), program({{5, 6}}));
  close(reader);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to standard output, which /proc names by no path: here a pipe.
  ASSERT_EQ(symlink("/proc/self/fd/1", (dir.path + "/to-stdout").c_str()), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  w.args = {"-o", "to-stdout"};
  w.out = p[1];
  r = run_binary("1 7 8", w);
  close(p[1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_upto(p[0], SIZE_MAX, 1000), program({{7, 8}}));
  close(p[0]);
  EXPECT_EQ(link_at(dir.path + "/to-stdout"), "/proc/self/fd/1");
  w.out = -1;

  // A device node, where the system lets us make one: null's numbers.
  const std::string node = dir.path + "/nul";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    w.args = {"-o", "nul"};
    r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
  }
  EXPECT_EQ(names_in(dir.path).size(), 2u + (access(node.c_str(), F_OK) == 0 ? 1 : 0));
}

// /dev/stdout and /proc/self/fd/N name an open file, not a path: a
// regular file reached so is replaced by the name /proc gives it, and one
// that no name reaches is refused rather than written in place.
TEST(output_file, a_regular_file_reached_through_proc_is_replaced_by_its_name) {
  const scratch_dir dir({{std::string("f"), old}});
  const int f = open((dir.path + "/f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(f, 0);
  wiring w;
  w.args = {"-o", "/dev/stdout"};
  w.dir = dir.path;
  w.out = f;
  result r = run_binary("1 5 6", w);
  close(f);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
  EXPECT_EQ(names_in(dir.path), names{"f"});

  // The harness's file, which has no name, as standard output: the
  // caller's own, written in place as `>` writes it.
  w.out = -1;
  w.args = {"-o", "/proc/self/fd/1"};
  r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, program({{5, 6}}));
  EXPECT_EQ(names_in(dir.path), names{"f"});
}

// The text as read back from an open file that has no name.
std::string read_back(int fd) {
  std::string s(1 << 16, '\0');
  const ssize_t n = pread(fd, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

// A regular file that no name reaches, which the run holds open for
// writing on another descriptor than standard output: written in place,
// as `>` writes it, like every file a descriptor of ours writes.
TEST(output_file, a_file_written_by_another_of_our_descriptors_is_written_in_place) {
  const scratch_dir dir;
  const int f = open((dir.path + "/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(unlink((dir.path + "/f").c_str()), 0);
  wiring w;
  w.args = {"-o", "/proc/self/fd/2"};
  w.dir = dir.path;
  w.err = f;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_back(f), program({{5, 6}}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(names_in(dir.path), names{});
  close(f);
}

// A file of /proc or /sys is written by `>` in place, and no file can be
// made beside it: -o says so.
TEST(output_file, a_file_of_proc_or_sys_is_refused_with_the_reason) {
  wiring w;
  w.args = {"-o", "/proc/self/comm"};
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, not_atomic("/proc/self/comm", "it is on /proc, where no file can be made"));

  // A setting root may write; opening it for writing changes nothing, and
  // -o writes nothing to it.
  const std::string setting = "/sys/kernel/profiling";
  if (geteuid() != 0 || access(setting.c_str(), W_OK) != 0)
    GTEST_SKIP() << "needs root and " << setting;
  const std::string was = contents_of(setting);
  w.args = {"-o", setting};
  const result s = run_binary("1 5 6", w);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.err, not_atomic(setting, "it is on /sys, where no file can be made"));
  EXPECT_EQ(contents_of(setting), was);
}

// Owner, group and mode are kept, as `>` keeps them; where a new file
// cannot have FILE's owner and group, FILE is left as it was, and the line
// says why and what to do instead.
TEST(output_file, keeps_owner_group_and_mode) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root, a user nobody, and a binary nobody can run";
  struct round {
    const char *name;
    bool as_nobody;
    unsigned uid, gid;  // the old file's
    mode_t mode;
    unsigned want_uid, want_gid;
    mode_t want_mode;
    bool refused = false;
  };
  const unsigned nu = nobody_uid(), ng = nobody_gid();
  for (const round &t : {
           round{"root keeps another's file theirs", false, nu, ng, 02640, nu, ng, 02640},
           round{"root keeps set-user-ID", false, 0, 0, 04755, 0, 0, 04755},
           round{"a group nobody is not in", true, nu, 0, 02664, nu, 0, 02664, true},
           round{"an owner nobody is not", true, 0, 0, 04777, 0, 0, 04777, true},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir({{std::string("f"), old}});
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string f = dir.path + "/f";
    ASSERT_EQ(chown(f.c_str(), t.uid, t.gid), 0);
    ASSERT_EQ(chmod(f.c_str(), t.mode), 0);
    wiring w;
    w.args = {"-o", "f"};
    w.dir = dir.path;
    w.as_nobody = t.as_nobody;
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, t.refused ? 2 : 0);
    EXPECT_EQ(r.err, t.refused ? not_atomic("f",
                                            "a new file cannot have its owner and group "
                                            "(Operation not permitted)")
                               : "");
    EXPECT_EQ(contents_of(f), t.refused ? old : program({{5, 6}}));
    EXPECT_EQ(names_in(dir.path), names{"f"});
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, t.want_uid);
    EXPECT_EQ(st.st_gid, t.want_gid);
    EXPECT_EQ(st.st_mode & 07777, t.want_mode);
  }
}

// What `>` would refuse is refused, and FILE left alone; what it would
// allow is allowed.
TEST(output_file, refuses_what_writing_would_refuse) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root, a user nobody, and a binary nobody can run";
  struct round {
    const char *name;
    std::string file;  // made with `old` and `mode` in `directory`
    mode_t mode;
    mode_t directory;
    std::string arg;  // -o's
    int status;
    std::string err;
  };
  for (const round &t : {
           round{"a file it may not write", "f", 0444, 0777, "f", 2,
                 "stackgen: f: Permission denied\n"},
           round{"a directory it may not write in", "f", 0666, 0755, "f", 2,
                 not_atomic("f", ". is not writable")},
           round{"the same, reached through the folder", "f", 0666, 0755, "sub/f", 2,
                 not_atomic("sub/f", "sub is not writable")},
           round{"a new file in a directory it may not write in", "f", 0666, 0755, "new", 2,
                 "stackgen: new: cannot create a file in .: Permission denied\n"},
           round{"a directory it may not search", "f", 0666, 0700, "sub/f", 2,
                 "stackgen: sub/f: Permission denied\n"},
           round{"the null device", "f", 0644, 0777, "/dev/null", 0, ""},
           round{"a new file at the root", "f", 0644, 0777, "/stackgen-test-new", 2,
                 "stackgen: /stackgen-test-new: cannot create a file in /: Permission denied\n"},
           round{"the folder named after a link in it", "f", 0666, 0755, "sub/l", 2,
                 not_atomic("sub/l", "TOP/sub is not writable")},  // as /proc names it
           round{"another user's file in a sticky folder", "f", 0666, 01777, "f", 2,
                 not_atomic("f",
                            "a new file cannot have its owner and group (Operation not "
                            "permitted)")},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir top;
    ASSERT_EQ(chmod(top.path.c_str(), 0777), 0);
    const std::string dir = top.path + "/sub";
    ASSERT_EQ(mkdir(dir.c_str(), t.directory), 0);
    ASSERT_EQ(chmod(dir.c_str(), t.directory), 0);
    const std::string f = dir + "/" + t.file;
    std::ofstream(f) << old;
    ASSERT_EQ(chmod(f.c_str(), t.mode), 0);
    const bool linked = t.arg == "sub/l";
    if (linked) {
      ASSERT_EQ(symlink(t.file.c_str(), (dir + "/l").c_str()), 0);
    }
    wiring w;
    w.args = {"-o", t.arg};
    w.dir = t.arg.rfind("sub/", 0) == 0 ? top.path : dir;
    w.as_nobody = true;
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, t.status);
    std::string err = t.err;
    if (const std::size_t at = err.find("TOP/"); at != std::string::npos)
      err.replace(at, 3, top.path);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(contents_of(f), old);
    EXPECT_EQ(names_in(dir), (linked ? names{t.file, "l"} : names{t.file}));
  }
}

// A new file in FILE's place would leave its other names with the old
// text: refused, and reported.
TEST(output_file, refuses_a_file_with_hard_links) {
  const scratch_dir dir({{std::string("h1"), old}});
  ASSERT_EQ(link((dir.path + "/h1").c_str(), (dir.path + "/h2").c_str()), 0);
  wiring w;
  w.args = {"-o", "h1"};
  w.dir = dir.path;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "stackgen: h1: has 2 hard links, which replacing it would split; write to it with "
            "'>' instead\n");
  EXPECT_EQ(contents_of(dir.path + "/h1"), old);
  EXPECT_EQ(names_in(dir.path), (names{"h1", "h2"}));
}

// Wherever `>` can write FILE, so can -o: the new file's name is shortened
// near the limit of a name, and never made longer than FILE's path.
TEST(output_file, names_as_long_as_the_system_allows) {
  const scratch_dir dir;
  const int top = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  // A name of 250 bytes, and a path of 4,090 from the directory (Linux takes
  // 4,095): too long to name from anywhere else, so all is done from top.
  const std::string level(240, 'd');
  std::string deep;
  int levels = 0;
  for (; deep.size() + level.size() + 1 < 4090 - 100; ++levels) {  // a last name of 100..240
    deep += level + "/";
    ASSERT_EQ(mkdirat(top, deep.c_str(), 0755), 0);
  }
  const std::string last(4090 - deep.size(), 'f');
  deep += last;
  // 250 bytes, and 255, the most a name may have: room for its NUL too. The
  // deep path twice: the second time it is replaced, and /proc cannot name
  // it (its whole path is longer than a path may be), so it is shown_by_walk to.
  for (const std::string &name : {std::string(250, 'n'), std::string(255, 'm'), deep, deep}) {
    SCOPED_TRACE(name.size());
    wiring w;
    w.args = {"-o", name};
    w.dir = dir.path;
    const result r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const int fd = openat(top, name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(1024, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(fd, got.data(), got.size()))));
    close(fd);
    EXPECT_EQ(got, program({{5, 6}}));
  }
  EXPECT_EQ(names_in(dir.path), (names{level, std::string(255, 'm'), std::string(250, 'n')}));
  // The chain renamed short from the top down, so that it can be named by
  // path: its last directory holds the new file alone; then it can be removed.
  std::string at;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(renameat(top, (at + level).c_str(), top, (at + "d").c_str()), 0);
    at += "d/";
  }
  EXPECT_EQ(names_in(dir.path + "/" + at), names{last});
  close(top);
}

// Waits until something in directory `dir` is written, or 10 seconds pass.
bool written_in(int watch) {
  pollfd p{watch, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1)
    return false;
  char events[4096];
  return read(watch, events, sizeof events) > 0;
}

// Killed while the new file is being written, by any signal that ends a
// process: the new file goes, the old stays.
TEST(output_file, every_ending_signal_leaves_the_old_file) {
  for (const int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    const scratch_dir dir({{std::string("f"), "old"}});
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.in = p[0];
    w.args = {"-o", "f"};
    w.dir = dir.path;
    child c = start("", w);
    close(p[0]);
    ASSERT_EQ(write(p[1], "1 5 6\n", 6), 6);
    // The case is written out before stackgen waits for more: then it waits.
    EXPECT_TRUE(written_in(watch)) << "nothing written beside f";
    kill(c.pid, sig);
    const result r = finish(c);
    close(p[1]);
    close(watch);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(contents_of(dir.path + "/f"), "old");
    EXPECT_EQ(names_in(dir.path), names{"f"});
  }
}

// A signal the parent ignored stays ignored, and one it blocked stays
// blocked: the run goes on to replace FILE.
TEST(output_file, signals_ignored_or_blocked_by_the_parent_stay_so) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "ignored");
    const scratch_dir dir({{std::string("f"), "old"}});
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.in = p[0];
    w.args = {"-o", "f"};
    w.dir = dir.path;
    (blocked ? w.block : w.ignore) = {SIGINT, SIGTERM};
    child c = start("", w);
    close(p[0]);
    ASSERT_EQ(write(p[1], "1 5 6\n", 6), 6);
    EXPECT_TRUE(written_in(watch));
    kill(c.pid, SIGINT);
    kill(c.pid, SIGTERM);
    ASSERT_EQ(write(p[1], "0\n", 2), 2);
    close(p[1]);
    const result r = finish(c);
    close(watch);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
    EXPECT_EQ(names_in(dir.path), names{"f"});
  }
}

// Ended by the file size limit or by a reader of standard error that went
// away: the old file stays, and nothing beside it.
TEST(output_file, limits_and_a_lost_standard_error_leave_the_old_file) {
  const scratch_dir dir({{std::string("big.in"), big_input()}, {std::string("f"), "old"}});
  wiring w;
  w.args = {"-o", "f", "big.in"};
  w.dir = dir.path;
  w.file_kib = 100;  // ulimit -f 100
  result r = run_binary("", w);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: f: File too large\n");
  EXPECT_EQ(contents_of(dir.path + "/f"), "old");
  EXPECT_EQ(names_in(dir.path), (names{"big.in", "f"}));

  // Without -o the same limit is the same failed write, not a death.
  const int out = open((dir.path + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  w.args = {"big.in"};
  w.out = out;
  r = run_binary("", w);
  close(out);
  ASSERT_EQ(unlink((dir.path + "/out").c_str()), 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: write error: File too large\n");

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  w = {};
  w.args = {"--check", "-o", "f"};
  w.dir = dir.path;
  w.err = p[1];
  r = run_binary("2 5 1 5 1", w);
  close(p[1]);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(contents_of(dir.path + "/f"), "old");
  EXPECT_EQ(names_in(dir.path), (names{"big.in", "f"}));
}

// A file system that fills up: a small tmpfs in a mount namespace of its
// own, where the machine allows one (root, unshare).
TEST(output_file, a_full_disk_leaves_the_old_file) {
  const scratch_dir dir({{std::string("big.in"), big_input()}});
  const std::string script = "unshare -m sh -c 'mount -t tmpfs -o size=256k none " + dir.path +
                             "/mnt || exit 77; " + "printf old > " + dir.path + "/mnt/f; " +
                             STACKGEN_BIN + " -o " + dir.path + "/mnt/f " + dir.path +
                             "/big.in 2> " + dir.path + "/err; echo $? > " + dir.path +
                             "/status; " + "cat " + dir.path + "/mnt/f > " + dir.path +
                             "/f; ls -A " + dir.path + "/mnt > " + dir.path + "/names' 2>/dev/null";
  ASSERT_EQ(mkdir((dir.path + "/mnt").c_str(), 0755), 0);
  const int rc = std::system(script.c_str());
  if (rc != 0 || contents_of(dir.path + "/status").empty())
    GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(contents_of(dir.path + "/status"), "2\n");
  EXPECT_EQ(contents_of(dir.path + "/err"),
            "stackgen: " + dir.path + "/mnt/f: No space left on device\n");
  EXPECT_EQ(contents_of(dir.path + "/f"), "old");
  EXPECT_EQ(contents_of(dir.path + "/names"), "f\n");
}

// A file with another mounted on it, which no rename can replace: said so,
// in a mount namespace of its own where the machine allows one.
TEST(output_file, a_mount_point_is_refused_with_the_reason) {
  const scratch_dir dir({{std::string("f"), old}, {std::string("other"), "other"}});
  const std::string d = dir.path;
  const std::string script = "unshare -m sh -c 'mount --bind " + d + "/other " + d +
                             "/f || exit 77; cd " + d + " && echo 1 5 6 | " + STACKGEN_BIN +
                             " -o f 2> err; echo $? > status; ls -A > names' 2>/dev/null";
  const int rc = std::system(script.c_str());
  if (rc != 0 || contents_of(d + "/status").empty())
    GTEST_SKIP() << "no private mount here";
  EXPECT_EQ(contents_of(d + "/status"), "2\n");
  EXPECT_EQ(contents_of(d + "/err"),
            not_atomic("f", "it is a mount point, which no rename replaces"));
  EXPECT_EQ(contents_of(d + "/names"), "err\nf\nnames\nother\nstatus\n");
  EXPECT_EQ(contents_of(d + "/f"), old);
  EXPECT_EQ(contents_of(d + "/other"), "other");
}

// A link to nothing, by an absolute text, into a folder the caller may not
// write: refused as a link to nothing, and nothing made there.
TEST(output_file, a_link_with_an_absolute_text_to_nothing_is_refused) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root, a user nobody, and a binary nobody can run";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((top.path + "/d").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((top.path + "/ro").c_str(), 0755), 0);
  ASSERT_EQ(symlink((top.path + "/ro/new").c_str(), (top.path + "/d/l").c_str()), 0);
  wiring w;
  w.args = {"-o", "d/l"};
  w.dir = top.path;
  w.as_nobody = true;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, not_atomic("d/l", "it is a symbolic link to a file that does not exist"));
  EXPECT_EQ(names_in(top.path + "/ro"), names{});
}

// The folder a refusal names is the one the last of 40 links leads to, as
// /proc names it.
TEST(output_file, the_folder_named_is_where_the_fortieth_link_leads) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root, a user nobody, and a binary nobody can run";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((top.path + "/sub").c_str(), 0755), 0);
  std::ofstream(top.path + "/sub/f") << old;
  ASSERT_EQ(chmod((top.path + "/sub/f").c_str(), 0666), 0);
  ASSERT_TRUE(link_chain(top.path, 40, "sub/f"));
  wiring w;
  w.args = {"-o", "l0"};
  w.dir = top.path;
  w.as_nobody = true;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, not_atomic("l0", top.path + "/sub is not writable"));
  EXPECT_EQ(contents_of(top.path + "/sub/f"), old);
}

// Each link followed gives back what it took: a chain of ten under a limit
// of ten open descriptors.
TEST(output_file, a_chain_of_links_under_a_small_descriptor_limit) {
  const scratch_dir dir({{std::string("t"), old}});
  ASSERT_TRUE(link_chain(dir.path, 10, "t"));
  wiring w;
  w.args = {"-o", "l0"};
  w.dir = dir.path;
  w.open_files = 10;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir.path + "/t"), program({{5, 6}}));
}

// The names made in dir while a run of stackgen with w goes on.
names made_during(const scratch_dir &dir, wiring w, const std::string &input) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE), 0);
  w.dir = dir.path;
  const result r = run_binary(input, w);
  EXPECT_EQ(r.status, 0) << r.err;
  names made;
  alignas(inotify_event) char events[65536];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
    for (char *at = events; at < events + n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(at);
      made.emplace_back(e->len > 0 ? e->name : "");
      at += sizeof(inotify_event) + e->len;
    }
  close(watch);
  return made;
}

// The new file is named after FILE while that name fits, to the last byte
// a name may have, and by the program's name alone past it.
TEST(output_file, the_new_file_is_named_after_file_while_the_name_fits) {
  for (const std::size_t length : {std::size_t{238}, std::size_t{239}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'a');
    const scratch_dir dir({{name, old}});
    wiring w;
    w.args = {"-o", name};
    const names made = made_during(dir, w, "1 5 6");
    ASSERT_EQ(made.size(), 1u);
    const std::string stem = length == 238 ? "." + name + ".stackgen-" : ".stackgen-";
    EXPECT_EQ(made[0].substr(0, made[0].size() - 6), stem);
    EXPECT_EQ(made[0].size(), stem.size() + 6);
    EXPECT_EQ(contents_of(dir.path + "/" + name), program({{5, 6}}));
  }
}

// A FIFO with no reader yet is waited on, as `>` waits, not refused.
TEST(output_file, a_fifo_waits_for_its_reader) {
  const scratch_dir dir;
  const std::string fifo = dir.path + "/p";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  wiring w;
  w.args = {"-o", "p"};
  w.dir = dir.path;
  child c = start("1 5 6", w);
  usleep(500000);  // the reader comes late: stackgen is waiting by now, or about to
  // Not waiting for a writer: a run that gave up is a failure, not a hang.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string got = read_upto(reader, SIZE_MAX, 10000);
  close(reader);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got, program({{5, 6}}));
}

// /proc names a deleted file by its old name and " (deleted)": another
// file that has that name now, on the same file system, is not it; the
// deleted one, which standard error writes, is written in place.
TEST(output_file, a_deleted_file_named_by_proc_is_not_another_of_its_name) {
  const scratch_dir dir;
  const int f = open((dir.path + "/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(unlink((dir.path + "/f").c_str()), 0);
  std::ofstream(dir.path + "/f (deleted)") << "other";
  wiring w;
  w.args = {"-o", "/proc/self/fd/2"};
  w.dir = dir.path;
  w.err = f;
  const result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_back(f), program({{5, 6}}));
  close(f);
  EXPECT_EQ(contents_of(dir.path + "/f (deleted)"), "other");
  EXPECT_EQ(names_in(dir.path), names{"f (deleted)"});
}

}  // namespace

namespace {

// -o naming the file the caller holds open as standard output, by any of
// its names: written as `>` writes it (truncated, then the text), not
// replaced, so that what the caller writes after the run lands in the file
// it has open, as after `>`.
TEST(output_file, the_callers_own_standard_output_is_written_as_redirect_writes_it) {
  for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "log"}) {
    SCOPED_TRACE(name);
    const scratch_dir dir({{std::string("ex.in"), "2 3 40 7 90 0\n"}});
    auto log_after = [&](const std::string &how) {
      const std::string script = "cd '" + dir.path + "' && rm -f log && { echo header; " +
                                 STACKGEN_BIN + " " + how + " ex.in; echo footer; } >> log";
      EXPECT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0) << how;
      return contents_of(dir.path + "/log");
    };
    const std::string redirected = log_after(std::string("> ") + name);
    EXPECT_EQ(redirected, program({{3, 40}, {7, 90}}) + "footer\n");
    EXPECT_EQ(log_after(std::string("-o ") + name), redirected);
    EXPECT_EQ(names_in(dir.path), (names{"ex.in", "log"}));
  }
}

}  // namespace

namespace {

// A FILE another process holds a read lease on: -o waits for the lease to
// be given up, as `>` waits, where a look that opened without waiting
// would fail at once.
TEST(output_file, a_leased_file_waits_for_the_lease_as_redirect_does) {
  const scratch_dir dir({{std::string("f"), "old"}});
  const int held = open((dir.path + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  if (fcntl(held, F_SETLEASE, F_RDLCK) != 0) {
    close(held);
    GTEST_SKIP() << "no leases here: " << std::strerror(errno);
  }
  const auto before = signal(SIGIO, SIG_IGN);  // the lease's break, told to its holder
  wiring w;
  w.dir = dir.path;
  w.args = {"-o", "f"};
  child c = start("1 5 6", w);
  usleep(300000);
  int st = 0;
  EXPECT_EQ(waitpid(c.pid, &st, WNOHANG), 0) << "did not wait for the lease";
  fcntl(held, F_SETLEASE, F_UNLCK);
  close(held);
  const result r = finish(c);
  signal(SIGIO, before);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
}

// The caller's folder lies under one it may not search: the name /proc
// gives FILE leads nowhere for it, but the name it gave does, as for `>`.
TEST(output_file, reached_by_the_callers_own_name_under_a_folder_it_may_not_search) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root and a user nobody";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  const std::string bin = top.path + "/stackgen", b = top.path + "/a/b";
  std::filesystem::copy_file(STACKGEN_BIN, bin);
  ASSERT_EQ(mkdir((top.path + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0777), 0);
  ASSERT_EQ(chmod(b.c_str(), 0777), 0);
  std::ofstream(b + "/f") << "old";
  std::ofstream(b + "/ex.in") << "1 5 6";
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  ASSERT_EQ(std::system(("chown nobody:nogroup '" + b + "/f' && chmod 755 '" + bin + "'").c_str()),
            0);
  const std::string script = "cd '" + b + "' && " + as_nobody + "'" + bin + "' -o f ex.in 2> '" +
                             top.path + "/err'; echo $? > '" + top.path + "/status'";
  ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0);
  EXPECT_EQ(contents_of(top.path + "/err"), "");
  EXPECT_EQ(contents_of(top.path + "/status"), "0\n");
  EXPECT_EQ(contents_of(b + "/f"), program({{5, 6}}));
  struct stat st {};
  ASSERT_EQ(stat((b + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
}

}  // namespace

namespace {

// libacl and libattr are loaded only to replace a FILE: where they cannot
// be, a FILE is refused with the loader's words and left as it was, and
// what needs neither (a new FILE, a device) is written all the same.
TEST(output_file, without_its_copying_libraries_a_file_is_not_replaced) {
  const scratch_dir dir({{std::string("f"), old}});
  const std::string libs = dir.path + "/libs";
  ASSERT_EQ(mkdir(libs.c_str(), 0755), 0);
  std::ofstream(libs + "/libacl.so.1") << "not a library";
  wiring w;
  w.dir = dir.path;
  w.env = {"LD_LIBRARY_PATH=" + libs};
  w.args = {"-o", "f"};
  result r = run_binary("1 5 6", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, not_atomic("f", "the libraries that copy its metadata cannot be loaded (" +
                                       libs + "/libacl.so.1: file too short)"));
  EXPECT_EQ(contents_of(dir.path + "/f"), old);
  for (const char *other : {"new", "/dev/null"}) {
    SCOPED_TRACE(other);
    w.args = {"-o", other};
    r = run_binary("1 5 6", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(contents_of(dir.path + "/new"), program({{5, 6}}));
  EXPECT_EQ(names_in(dir.path), (names{"f", "libs", "new"}));
}

}  // namespace

namespace {

// How many descriptors this process has open.
int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (const dirent *e = readdir(d))
    n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

// Every descriptor -o opens is closed when stackgen returns, whatever
// became of FILE: a caller that runs it again in one process (as the fuzz
// target does) must not run out of them. Where FILE was put in place, the
// ending signals are held when it returns, until stackgen_release gives
// the mask back as it was. In a child of its own, whose standard streams
// stackgen may close; its status says what went wrong (1: a descriptor
// left open, 2: not held, 3: not given back).
TEST(output_file, returns_with_every_descriptor_closed_and_the_signals_held_where_it_replaced) {
  const scratch_dir dir({{std::string("f"), old},
                         {std::string("g"), old},
                         {std::string("in"), "1 5 6\n"},
                         {std::string("bad"), "1 5 x\n"}});
  ASSERT_EQ(link((dir.path + "/g").c_str(), (dir.path + "/two").c_str()), 0);
  // The last: bad input, after the new file was made.
  for (const auto &[file, input] :
       std::vector<std::pair<std::string, std::string>>{{"f", "in"},
                                                        {"new", "in"},
                                                        {"/dev/null", "in"},
                                                        {"two", "in"},
                                                        {"no/such/folder", "in"},
                                                        {"f", "bad"}}) {
    SCOPED_TRACE(file + " " + input);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (chdir(dir.path.c_str()) != 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        _exit(125);
      const int before = open_descriptors();
      std::string args[] = {"stackgen", "-o", file, input};
      char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
      optind = 0;
      const bool replaced = stackgen(4, argv) == 0 && file[0] != '/';
      sigset_t held;
      sigprocmask(SIG_SETMASK, nullptr, &held);
      stackgen_release();
      sigset_t after;
      sigprocmask(SIG_SETMASK, nullptr, &after);
      dup2(null, 1);  // standard output is closed at the end
      _exit(open_descriptors() != before                   ? 1
            : replaced && sigismember(&held, SIGTERM) != 1 ? 2
            : sigismember(&after, SIGTERM) != 0            ? 3
                                                           : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  EXPECT_EQ(contents_of(dir.path + "/f"), program({{5, 6}}));
  EXPECT_EQ(contents_of(dir.path + "/new"), program({{5, 6}}));
  EXPECT_EQ(contents_of(dir.path + "/two"), old);
}

}  // namespace
