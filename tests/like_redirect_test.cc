// -o FILE beside the shell's own `> FILE`, in the same set-up: each row is
// set up three times; `>` writes one, -o the next, the third is left as
// set up. -o leaves what `>` leaves (owner, group, mode, ACL, every
// extended attribute, the same text), or refuses with one line and FILE as
// it was; where `>` is refused, so is -o.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "program_text.h"

namespace {

struct row {
  const char *name;
  std::string setup;  // sh, as root, in the row's folder, which holds ex.in and ex.out
  std::string file;   // FILE, for `>` and -o alike
  bool as_nobody = false;
  std::string refused;          // -o's line where it must refuse; empty: as `>` leaves it
  bool redirect_fails = false;  // `>` itself is refused
  std::string prelude;          // sh, as the runner, in the shell that runs the command
};

// A row where -o leaves what `>` leaves.
row same(const char *name, std::string setup, std::string file, bool as_nobody = false) {
  return {name, std::move(setup), std::move(file), as_nobody, "", false, ""};
}

// A row where -o refuses with `line`, FILE as it was; `>` is refused too,
// or not.
row refused(const char *name, std::string setup, std::string file, bool as_nobody, std::string line,
            bool redirect_fails, std::string prelude = "") {
  return {name,           std::move(setup),  std::move(file), as_nobody, std::move(line),
          redirect_fails, std::move(prelude)};
}

const std::string input = "2 3 40 7 90 0\n";

// Runs sh as root; false when it fails.
bool sh(const std::string &script) {
  const std::string quoted = "'" + script + "'";
  return std::system(("sh -c " + quoted + " > /dev/null 2>&1").c_str()) == 0;
}

// What dir holds, as root sees it: each entry's type, owners, mode, link
// text, ACL, extended attributes, and a digest of a regular file's text.
std::string state_of(const std::string &dir) {
  const std::string out = dir + ".state";
  const std::string script =
      "cd " + dir +
      " && find . -mindepth 1 ! -name ex.in ! -name ex.out | LC_ALL=C sort | while IFS= read -r p; "
      "do stat -c \"%n %F %U:%G %a\" -- \"$p\"; "
      "if [ -L \"$p\" ]; then readlink -- \"$p\"; "
      "elif [ -f \"$p\" ] || [ -d \"$p\" ]; then getfacl -cpE -- \"$p\" 2>&1; "
      "getfattr -hd -m - -- \"$p\" 2>&1 | grep -v \"^# file\"; fi; "
      "if [ -f \"$p\" ] && [ ! -L \"$p\" ]; then md5sum < \"$p\"; fi; done > " +
      out + " 2>&1";
  if (std::system(script.c_str()) != 0)
    return "(the state of " + dir + " could not be read)";
  return contents_of(out);
}

// The row's command, as its runner, in a folder set up for it: `>` when
// redirect, else -o; neither when `neither`.
result run_in(const row &t, const std::string &dir, bool redirect, bool neither = false) {
  wiring w;
  w.dir = dir;
  w.as_nobody = t.as_nobody;
  std::string script = "umask 022\n" + t.prelude + "\n";
  if (neither)
    script += "exit 0";
  else if (redirect)
    script += "cat ex.out > '" + t.file + "'";
  else
    script += "exec \"$0\" -o '" + t.file + "' ex.in";
  w.wrapper = {"sh", "-c", script};
  child c = start("", w);
  return finish(c, 10000);
}

// A row's three folders under top: `>`'s, -o's and one left as set up,
// each holding ex.in and ex.out where `examples`, then set up by `setup`.
// Fewer than three where one could not be.
std::vector<std::string> set_up_three(const std::string &top, const std::string &name,
                                      const std::string &setup, bool examples) {
  std::vector<std::string> dirs;
  for (const char *which : {"redirect", "option", "as-set-up"}) {
    const std::string dir = top + "/" + name + "-" + which;
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (examples) {
      std::ofstream(dir + "/ex.in") << input;
      std::ofstream(dir + "/ex.out") << program({{3, 40}, {7, 90}});
    }
    if (!sh("cd '" + dir + "' && " + setup)) {
      ADD_FAILURE() << "set-up failed: " << setup;
      break;
    }
    dirs.push_back(dir);
  }
  return dirs;
}

void compare(const row &t, const std::string &top) {
  SCOPED_TRACE(t.name);
  const std::vector<std::string> dirs = set_up_three(top, t.name, t.setup, true);
  ASSERT_EQ(dirs.size(), 3u);
  const result redirect = run_in(t, dirs[0], true);
  const result option = run_in(t, dirs[1], false);
  const result none = run_in(t, dirs[2], false, true);
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(redirect.signal, 0);
  EXPECT_EQ(option.signal, 0);
  EXPECT_EQ(redirect.status != 0, t.redirect_fails) << redirect.err;
  EXPECT_EQ(option.out, "");
  if (t.refused.empty()) {
    EXPECT_EQ(option.status, 0);
    EXPECT_EQ(option.err, "");
    EXPECT_EQ(state_of(dirs[1]), state_of(dirs[0]));
  } else {
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, t.refused);
    EXPECT_EQ(state_of(dirs[1]), state_of(dirs[2]));
  }
}

// sh that makes links l0 to l(n-2), each to the next, in a chain; the
// caller makes the last.
std::string chain(int n) {
  return "i=0; while [ $i -lt " + std::to_string(n - 1) +
         " ]; do ln -s l$((i+1)) l$i; i=$((i+1)); done; ";
}

// Root, nobody, and the commands that show ACLs and attributes.
bool can_compare() {
  return can_run_as_nobody() && sh("command -v getfacl && command -v setfacl") &&
         sh("command -v getfattr && command -v setfattr");
}

const std::string owners = "a new file cannot have its owner and group (Operation not permitted)";

// A file capability (CAP_NET_BIND_SERVICE), as setcap writes it.
const std::string capability = "0sAQAAAgAEAAAAAAAAAAAAAAAAAAA=";

TEST(like_redirect, keeps_what_redirection_keeps) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  const std::string acl = "u::rw-,g::rw-,g:daemon:rw-,o::r--";
  for (const row &t : {
           same("acl-and-attribute",
                "echo old > a; chmod 640 a; chgrp nogroup a; setfacl -m g::---,g:daemon:rw- a; "
                "setfattr -n user.k -v v a",
                "a"),
           same("trusted-attribute", "echo old > a; setfattr -n trusted.t -v 1 a", "a"),
           same("new-under-default-acl", "mkdir d; setfacl -d -m " + acl + " d", "d/y"),
           same("old-under-default-acl", "mkdir d; echo old > d/x; setfacl -d -m " + acl + " d",
                "d/x"),
           same("capability",
                "echo old > c; setfattr -n security.capability -v " + capability + " c", "c"),
           same("set-user-id-by-root", "echo old > s; chmod 4755 s", "s"),
           same("set-ids-by-their-owner",
                "chmod 777 .; echo old > s; chown nobody:nogroup s; chmod 6775 s", "s", true),
           // No text at all: `>`'s truncation alone takes the set-ID bits.
           same("set-ids-and-no-text",
                "chmod 777 .; echo old > s; chown nobody:nogroup s; chmod 6775 s; echo 0 > ex.in; "
                ": > ex.out",
                "s", true),
           same("own-file-with-acl",
                "chmod 777 .; echo old > a; chown nobody:nogroup a; setfattr -n user.k -v v a; "
                "setfacl -m u:daemon:r-- a",
                "a", true),
           // A folder others may search and write but not read: `>` needs
           // no more, and neither does -o.
           same("folder-not-readable",
                "chmod 777 .; mkdir d; chmod 733 d; echo old > d/f; chown nobody:nogroup d/f",
                "d/f", true),
           // A non-root owner's file with a capability: `>`'s truncation
           // takes it away, and nobody may copy it.
           same("capability-of-their-own-file",
                "chmod 777 .; echo old > c; chown nobody:nogroup c; setfattr -n "
                "security.capability -v " +
                    capability + " c",
                "c", true),
           // Attributes that fill the room an ext4 inode has for them: the
           // new file's own from the default ACL go before FILE's come.
           same("attributes-that-fill-the-room-under-a-default-acl",
                "mkdir d; setfacl -d -m " + acl +
                    " d; echo old > d/x; setfacl -b d/x; "
                    "setfattr -n user.s -v $(printf %40s | tr \" \" b) d/x; "
                    "setfattr -n user.big -v $(printf %4000s | tr \" \" a) d/x",
                "d/x"),
           // FILE its owner may write but not read: its attribute cannot be
           // read to be kept, and the line says so.
           refused("write-only-with-an-attribute",
                   "chmod 777 .; echo old > f; chown nobody:nogroup f; setfattr -n user.k -v v f; "
                   "chmod 200 f",
                   "f", true,
                   not_atomic("f",
                              "its extended attribute 'user.k' cannot be kept (Permission "
                              "denied)"),
                   false),
           // FILE the caller may not write: refused as `>` is, before the
           // rules of a replacement (here its second link) are asked.
           refused("not-writable-with-two-links",
                   "chmod 777 .; echo old > f; ln f g; chown nobody:nogroup f; chmod 444 f", "f",
                   true, "stackgen: f: Permission denied\n", true),
           refused("another-owners-file", "chmod 777 .; echo old > f; chmod 666 f", "f", true,
                   not_atomic("f", owners), false),
           refused("a-group-not-ones-own",
                   "chmod 777 .; echo old > f; chown nobody:root f; chmod 666 f", "f", true,
                   not_atomic("f", owners), false),
           // A new FILE at the end of a chain of dangling links: where `>`
           // would make it is the kernel's to say, by making it, so -o
           // refuses; 41 links are too many, as the kernel says first.
           refused("forty-links-to-a-new-file", chain(40) + "ln -s new l39", "l0", false,
                   not_atomic("l0", "it is a symbolic link to a file that does not exist"), false),
           refused("forty-one-links-to-a-new-file", chain(41) + "ln -s new l40", "l0", false,
                   "stackgen: l0: Too many levels of symbolic links\n", true),
           refused("fifty-links-half-in-folder-parts",
                   "echo old > target; ln -s . dl; i=0; while [ $i -lt 25 ]; do ln -s "
                   "dl/l$((i+1)) l$i; i=$((i+1)); done; ln -s target l25",
                   "l0", false, "stackgen: l0: Too many levels of symbolic links\n", true),
           // A missing name with a slash after it names a folder, as `>` is told.
           refused("trailing-slash-on-a-missing-name", "true", "new/", false,
                   "stackgen: new/: Is a directory\n", true),
           // Standard output open on FILE for reading only: not a descriptor
           // that writes it, so FILE is replaced where it can be, and its
           // second link refuses that.
           refused("read-only-standard-output-and-two-links", "echo old > f; ln f g", "f", false,
                   "stackgen: f: has 2 hard links, which replacing it would split; write to it "
                   "with '>' instead\n",
                   false, "exec 1<f"),
           refused("deleted-file-and-a-fifo-at-its-name", "echo old > f; mkfifo \"f (deleted)\"",
                   "/proc/self/fd/3", false,
                   not_atomic("/proc/self/fd/3", "no name reaches the file it stands for"), false,
                   "exec 3<f; rm f"),
           refused("deleted-file-and-a-device-at-its-name",
                   "echo old > g; ln -s /dev/full \"g (deleted)\"", "/proc/self/fd/4", false,
                   not_atomic("/proc/self/fd/4", "no name reaches the file it stands for"), false,
                   "exec 4<g; rm g"),
       })
    compare(t, top.path);
}

// The settings of fs.protected_* are the machine's, shared by every test
// run on it: a change is made under one lock, taken by the first setting a
// process makes and held until its last is undone. Its holder writes each
// setting's value as it found it to a file beside the lock before changing
// it, and puts it back at the end; a holder that finds that file (a run
// killed while holding the lock) puts those values back first.
const char *const lock_path = "/tmp/stackgen-tests-fs-protected.lock";
const char *const saved_path = "/tmp/stackgen-tests-fs-protected.saved";

std::string setting_path(const std::string &name) { return "/proc/sys/fs/" + name; }

// Writes each "NAME VALUE" line of the saved file back, then removes it.
void put_back_saved() {
  std::ifstream saved(saved_path);
  for (std::string name, value; saved >> name >> value;)
    std::ofstream(setting_path(name)) << value << "\n";
  std::remove(saved_path);
}

struct settings_lock {
  int fd = -1;
  int users = 0;
  void take() {
    if (users++ > 0)
      return;
    fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
      flock(fd, LOCK_EX);
    put_back_saved();
  }
  void give() {
    if (--users > 0)
      return;
    put_back_saved();
    if (fd >= 0)
      close(fd);  // and the lock with it
    fd = -1;
  }
};
settings_lock &the_lock() {
  static settings_lock l;
  return l;
}

// A setting of fs.protected_*, for as long as the object lives.
struct sysctl {
  bool set = false;
  sysctl(const std::string &name, const std::string &value) {
    the_lock().take();
    const std::string was = contents_of(setting_path(name));
    if (was.empty())
      return;
    // Only the first value found is the machine's: a later one is ours.
    std::ifstream saved(saved_path);
    bool known = false;
    for (std::string n, v; saved >> n >> v;)
      known = known || n == name;
    if (!known)
      std::ofstream(saved_path, std::ios::app) << name << " " << was;  // was ends its line
    std::ofstream(setting_path(name)) << value << "\n";
    set = contents_of(setting_path(name)) == value + "\n";
  }
  ~sysctl() { the_lock().give(); }
  sysctl(const sysctl &) = delete;
  sysctl &operator=(const sysctl &) = delete;
};

// Every setting as it stands, read under the lock.
std::string all_settings() {
  the_lock().take();
  std::string s;
  for (const char *name : {"protected_regular", "protected_fifos", "protected_symlinks"})
    s += std::string(name) + "=" + contents_of(setting_path(name));
  the_lock().give();
  return s;
}

// At the end of the tests of a process, one line if a setting differs from
// what it was at their start.
struct settings_kept : testing::Environment {
  std::string at_start;
  void SetUp() override { at_start = all_settings(); }
  void TearDown() override {
    if (const std::string now = all_settings(); now != at_start)
      std::cout << "fs.protected_* differ from their values at the start: were\n"
                << at_start << "now\n"
                << now;
  }
};
[[maybe_unused]] testing::Environment *const settings_check =
    testing::AddGlobalTestEnvironment(new settings_kept);

// The kernel's protections for sticky folders, set as a stock system sets
// them and stricter: what `>` may not open, -o may not replace.
TEST(like_redirect, refuses_where_the_kernel_protects) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  struct setting {
    const char *name;
    const char *value;
    std::vector<row> rows;
  };
  const std::string sticky = "chmod 1777 .; ";
  const std::string theirs = "chown nobody:nogroup nf; chmod 666 nf";
  const std::string denied = "stackgen: nf: Permission denied\n";
  const std::string group = "chgrp nogroup .; chmod 1770 .; echo old > nf; " + theirs;
  for (const setting &s : {
           setting{"protected_regular",
                   "1",
                   {refused("regular-1", sticky + "echo old > nf; " + theirs, "nf", false, denied,
                            true),
                    same("regular-1-group", group, "nf"),
                    // The folder's owner owns the file too: the kernel lets it be.
                    same("regular-1-folder-owners-file",
                         sticky + "chown nobody .; echo old > nf; " + theirs, "nf"),
                    // Reopened through a descriptor, a link of /proc: the
                    // kernel applies no sticky rule there.
                    row{"regular-1-through-a-descriptor", sticky + "echo old > nf; " + theirs,
                        "/dev/fd/3", false, "", false, "exec 3<nf"}}},
           // A device in a sticky folder anyone may write, not the caller's
           // nor the folder's: refused whatever the settings.
           setting{"protected_regular",
                   "0",
                   {refused("device-0", sticky + "mknod nf c 1 3; " + theirs, "nf", false, denied,
                            true)}},
           // At 0 the kernel lets `>` open another user's file, and -o
           // replaces it, as root may.
           setting{"protected_regular",
                   "0",
                   {same("regular-0", sticky + "echo old > nf; " + theirs, "nf")}},
           setting{"protected_symlinks",
                   "0",
                   {same("symlinks-0-their-link",
                         sticky + "echo old > t; ln -s t tl; chown -h nobody tl", "tl")}},
           setting{"protected_regular",
                   "2",
                   {refused("regular-2-group", group, "nf", false, denied, true)}},
           setting{"protected_fifos",
                   "1",
                   {refused("fifo-1", sticky + "mkfifo nf; " + theirs, "nf", false, denied, true)}},
           setting{
               "protected_symlinks",
               "1",
               {same("link-in-folder-part",
                     sticky + "mkdir real; chmod 777 real; ln -s real dl; chown -h nobody dl",
                     "dl/f"),
                refused("trailing-link", sticky + "echo old > t; ln -s t tl; chown -h nobody tl",
                        "tl", false, "stackgen: tl: Permission denied\n", true),
                refused("trailing-dangling-link", sticky + "ln -s t tl; chown -h nobody tl", "tl",
                        false, "stackgen: tl: Permission denied\n", true),
                // The link's owner owns the folder too: the kernel follows it,
                // to nothing, and -o refuses a link to nothing.
                refused("trailing-dangling-link-of-the-folders-owner",
                        sticky + "chown nobody .; ln -s t tl; chown -h nobody tl", "tl", false,
                        not_atomic("tl", "it is a symbolic link to a file that does not exist"),
                        false)}},
       }) {
    SCOPED_TRACE(std::string(s.name) + "=" + s.value);
    const sysctl set(s.name, s.value);
    if (!set.set)
      GTEST_SKIP() << "cannot set fs." << s.name << " here";
    const scratch_dir top;
    ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
    for (const row &t : s.rows)
      compare(t, top.path);
  }
}

}  // namespace

namespace {

// The inotify events path raises from now on: read with events().
struct watch {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  explicit watch(const std::string &path) { inotify_add_watch(fd, path.c_str(), IN_ALL_EVENTS); }
  ~watch() { close(fd); }
  watch(const watch &) = delete;
  watch &operator=(const watch &) = delete;
  // The events since the last call, by mask, in order.
  std::vector<std::uint32_t> events() const {
    std::vector<std::uint32_t> got;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        got.push_back(e->mask);
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    return got;
  }
};

// Where the kernel's sticky-folder rules refuse `>` another user's FIFO,
// device or file, -o decides so before it opens anything: no watcher sees
// an open, a FIFO's reader never sees a writer come and go. And without
// /proc, where the folder must be found otherwise, it refuses as `>` does.
TEST(like_redirect, decides_before_it_opens) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  const sysctl regular("protected_regular", "1");
  const sysctl fifos("protected_fifos", "1");
  if (!regular.set || !fifos.set)
    GTEST_SKIP() << "cannot set fs.protected_regular and fs.protected_fifos here";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  std::ofstream(top.path + "/ex.in") << input;
  std::ofstream(top.path + "/ex.out") << program({{3, 40}, {7, 90}});
  ASSERT_TRUE(sh("cd '" + top.path +
                 "' && mkdir st && chmod 1777 st && mkfifo st/nf && mknod st/nd c 1 3 && "
                 "echo old > st/nr && chown nobody:nogroup st/nf st/nd st/nr && "
                 "chmod 666 st/nf st/nd st/nr"));
  auto run = [&](const std::string &command) {
    wiring w;
    w.dir = top.path;
    w.wrapper = {"sh", "-c", command};
    child c = start("", w);
    return finish(c, 10000);
  };
  for (const char *name : {"nf", "nd", "nr"}) {
    SCOPED_TRACE(name);
    const std::string object = top.path + "/st/" + name;
    const int reader = open(object.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the FIFO's
    const watch seen(object);
    const result redirect = run(std::string("cat ex.out > st/") + name);
    EXPECT_NE(redirect.status, 0) << "> is let through";
    const std::vector<std::uint32_t> by_redirect = seen.events();
    const result option = run(std::string("exec \"$0\" -o st/") + name + " ex.in");
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, std::string("stackgen: st/") + name + ": Permission denied\n");
    EXPECT_EQ(seen.events(), by_redirect) << "-o touched what > leaves alone";
    EXPECT_TRUE(by_redirect.empty());
    close(reader);
  }
  EXPECT_EQ(contents_of(top.path + "/st/nr"), "old\n");

  // No /proc, in a mount namespace of its own: the FIFO's folder is found
  // by the name given, and the rule decides as before. Not under the
  // sanitizers, whose runtime reads /proc to start and to end.
#if defined(STACKGEN_SANITIZED)
  return;
#endif
  const std::string bare =
      "unshare -m sh -c 'umount -l /proc && exec \"$0\" -o st/nf ex.in' \"$0\"";
  const int reader = open((top.path + "/st/nf").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const watch seen(top.path + "/st/nf");
  const result option = run(bare);
  const std::vector<std::uint32_t> events = seen.events();
  close(reader);
  if (option.err.find("unshare") != std::string::npos ||
      option.err.find("umount") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << option.err;
  EXPECT_EQ(option.status, 2);
  EXPECT_EQ(option.err, "stackgen: st/nf: Permission denied\n");
  EXPECT_TRUE(events.empty()) << "opened without /proc";
}

}  // namespace

namespace {

// The settings as the lock keeps them: two runs that overlap leave the
// machine's value, and so does one killed while it held a change.
TEST(like_redirect, settings_are_left_as_they_were_found) {
  const std::string path = setting_path("protected_regular");
  // Read under the lock: another test process may hold a change now.
  auto machines = [&] {
    the_lock().take();
    const std::string v = contents_of(path);
    the_lock().give();
    return v;
  };
  const std::string found = machines();
  if (getuid() != 0 || found.empty())
    GTEST_SKIP() << "needs root and fs.protected_regular";
  const std::string other = found == "2\n" ? "1" : "2";
  {
    SCOPED_TRACE("two runs at once");
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      {
        const sysctl mine("protected_regular", other);
        usleep(300000);
      }
      _exit(0);
    }
    usleep(100000);
    {
      const sysctl mine("protected_regular", "0");
      EXPECT_TRUE(mine.set);
    }
    int st = 0;
    ASSERT_EQ(waitpid(first, &st, 0), first);
    EXPECT_EQ(machines(), found);
  }
  {
    SCOPED_TRACE("a run killed while it held a change");
    const int killed = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(killed, 0);
    ASSERT_EQ(flock(killed, LOCK_EX), 0);
    std::ofstream(saved_path) << "protected_regular " << found;
    std::ofstream(path) << other << "\n";
    close(killed);  // its lock goes with it; the change and its record stay
    { const sysctl any("protected_fifos", contents_of(setting_path("protected_fifos"))); }
    EXPECT_EQ(machines(), found);
  }
}

}  // namespace

namespace {

// A row whose other party acts while the run goes on: after FILE is open
// and the run waits for its input, `during` runs as root in the row's
// folder; then the input comes.
struct live_row {
  const char *name = "";
  std::string setup = {};    // sh, as root, in the row's folder
  std::string file = {};     // FILE, for `>` and -o alike
  std::string during = {};   // sh, as root, in the row's folder, while the run waits
  std::string refused = {};  // -o's line where it must refuse; empty: as `>` leaves it
  bool redirect_fails = false;
  std::string prelude = {};  // sh, in the runner's shell before the command
  std::string after = {};    // sh, in the runner's shell after it
  std::string wrap = {};     // a command that runs the command's shell, as `unshare -m sh -c ...`
  std::string undo = {};     // sh, as root, in the row's folder, once its state is read
};

// The pids of pid's descendants.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> all;
  std::istringstream kids(
      contents_of("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t k = 0; kids >> k;) {
    all.push_back(k);
    for (const pid_t d : descendants(k))
      all.push_back(d);
  }
  return all;
}

// Waits until a process under pid reads its standard input (the command
// has opened FILE and waits for its input), or the command has ended (it
// was refused before it read). false after five seconds.
bool reading_input(pid_t pid) {
  bool seen = false;  // the command has started
  for (int i = 0; i < 500; ++i) {
    const std::vector<pid_t> under = descendants(pid);
    for (const pid_t d : under)
      if (contents_of("/proc/" + std::to_string(d) + "/syscall").rfind("0 0x0 ", 0) == 0)
        return true;
    const std::string stat = contents_of("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if ((paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0) ||
        (seen && under.empty()))
      return true;
    seen = seen || !under.empty();
    usleep(10000);
  }
  return false;
}

// Runs the row's command (`>`, -o, or neither) in dir, with `during`
// between FILE's open and the input: `>` is stackgen's own output
// redirected, reading the same input.
result run_live(const live_row &t, const std::string &dir, int which) {
  const std::string command = which == 0   ? "\"$0\" > '" + t.file + "'"
                              : which == 1 ? "\"$0\" -o '" + t.file + "'"
                                           : "cat > /dev/null";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    return {};
  wiring w;
  w.dir = dir;
  w.in = p[0];
  w.env = {"CMD=" + command};
  const std::string inner = "sh -c \"$CMD\" \"$0\"";
  w.wrapper = {"sh", "-c",
               "umask 022\n" + t.prelude + "\n" + (t.wrap.empty() ? "" : t.wrap + " ") + inner +
                   "; s=$?\n" + t.after + "\nexit $s"};
  child c = start("", w);
  close(p[0]);
  const bool ready = reading_input(c.pid);
  EXPECT_TRUE(ready) << "the command never waited for its input";
  if (ready && !t.during.empty()) {
    EXPECT_TRUE(sh("cd '" + dir + "' && " + t.during)) << t.during;
  }
  // A command refused before it read has no reader left: nothing to feed.
  [[maybe_unused]] const ssize_t fed = write(p[1], input.data(), input.size());
  close(p[1]);
  return finish(c, 10000);
}

void compare_live(const live_row &t, const std::string &top) {
  SCOPED_TRACE(t.name);
  const std::vector<std::string> dirs = set_up_three(top, t.name, t.setup, false);
  ASSERT_EQ(dirs.size(), 3u);
  const result redirect = run_live(t, dirs[0], 0);
  const result option = run_live(t, dirs[1], 1);
  const result none = run_live(t, dirs[2], 2);
  std::vector<std::string> states;
  for (const std::string &dir : dirs)
    states.push_back(state_of(dir));
  for (const std::string &dir : dirs)
    if (!t.undo.empty())
      sh("cd '" + dir + "' && " + t.undo);
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(redirect.status != 0, t.redirect_fails) << redirect.err;
  if (t.refused.empty()) {
    EXPECT_EQ(option.status, 0);
    EXPECT_EQ(option.err, "");
    EXPECT_EQ(states[1], states[0]);
  } else {
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, t.refused);
    EXPECT_EQ(states[1], states[2]);
  }
}

// What another party does to FILE or its folder while a run goes on, and
// what the caller does with the descriptors it shares: -o ends as `>`
// ends, or refuses with FILE as the other party left it.
TEST(like_redirect, while_the_run_goes_on) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  const std::string old = "echo old > f; ";
  const std::string refused_moved = moved("f");
  for (const live_row &t : {
           // `>` writes the file it opened, under its new name; -o will not
           // put its text at a name that holds another file now.
           live_row{.name = "moved-away-and-another-put-there",
           .setup = old,
           .file = "f",
           .during = "mv f away; echo other > f",
           .refused = refused_moved},
           live_row{.name = "removed",
           .setup = old,
           .file = "f",
           .during = "rm f",
           .refused = refused_moved},
           live_row{.name = "hard-link-made",
           .setup = old,
           .file = "f",
           .during = "ln f g",
           .refused = "stackgen: f: has 2 hard links, which replacing it would split; "
                      "write to it with '>' instead\n"},
           // No hidden name exists while the run goes on: another user of a
           // folder anyone may write finds none to rename theirs over.
           live_row{.name = "their-file-renamed-over-any-hidden-name",
           .setup = "chmod 777 .; " + old + "echo theirs > t; chown nobody t",
           .file = "f",
           .during = "for n in .f.stackgen-*; do [ -e \"$n\" ] && mv -f t \"$n\"; "
                     "done; true"},
           live_row{.name = "mode-and-acl-changed",
           .setup = old + "setfacl -m u:daemon:rw- f",
           .file = "f",
           .during = "chmod 600 f; setfacl -x u:daemon f; setfattr -n user.k -v v f"},
           live_row{.name = "attribute-taken-away",
           .setup = old + "setfattr -n user.k -v v f",
           .file = "f",
           .during = "setfattr -x user.k f"},
           // The caller's own descriptor on FILE, written after the run;
           // FILE's old text longer than the new.
           live_row{.name = "a-descriptor-appending-to-file",
           .setup = "printf %04000d 0 > log",
           .file = "/dev/fd/3",
           .prelude = "exec 3>>log; echo header >&3",
           .after = "echo footer >&3"},
           // Immutable from the start: the kernel refuses the open, as `>`'s.
           live_row{.name = "immutable",
           .setup = old + "chattr +i f",
           .file = "f",
           .refused = "stackgen: f: Operation not permitted\n",
           .redirect_fails = true,
           .undo = "chattr -i f"},
           live_row{.name = "append-only-made",
           .setup = old,
           .file = "f",
           .during = "chattr +a f",
           .refused = not_atomic("f",
                                 "it is append-only (+a), which no rename may "
                                 "replace"),
           .undo = "chattr -a f"},
           live_row{.name = "folder-made-append-only",
           .setup = old,
           .file = "f",
           .during = "chattr +a .",
           .refused = not_atomic("f",
                                 "its folder . is append-only (+a), where no new "
                                 "file can be put in place"),
           .undo = "chattr -a ."},
       }) {
    if (t.undo.rfind("chattr", 0) == 0 && !sh("cd '" + top.path +
                                              "' && touch c && chattr +a c "
                                              "&& chattr -a c && rm c")) {
      std::cout << "skipped " << t.name << ": no inode flags here\n";
      continue;
    }
    compare_live(t, top.path);
  }
}

// Where the kernel's settings decide: the caller's standard output open
// on another user's file in a sticky folder, which `>` may not open with
// fs.protected_regular at 1; and a machine without /proc, where `>` opens
// what the settings, at 0, let it.
TEST(like_redirect, the_kernels_settings_decide_while_the_run_goes_on) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  const std::string sticky = "chmod 1777 .; echo old > nf; chmod 666 nf";
  {
    const sysctl set("protected_regular", "1");
    if (!set.set)
      GTEST_SKIP() << "cannot set fs.protected_regular here";
    const scratch_dir top;
    ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
    compare_live(live_row{.name = "standard-output-on-their-file",
                          .setup = sticky,
                          .file = "nf",
                          .refused = "stackgen: nf: Permission denied\n",
                          .redirect_fails = true,
                          .prelude = "exec 1>>nf; chown nobody:nogroup nf"},
                 top.path);
  }
#if !defined(STACKGEN_SANITIZED)  // whose runtime reads /proc to start and to end
  const sysctl set("protected_regular", "0");
  const scratch_dir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  if (!set.set || !sh("unshare -m sh -c \"umount -l /proc\""))
    GTEST_SKIP() << "cannot set fs.protected_regular, or no private mount namespace here";
  compare_live(live_row{.name = "no-proc-and-their-file",
                        .setup = sticky + "; chown nobody:nogroup nf",
                        .file = "nf",
                        .wrap = "unshare -m sh -c 'umount -l /proc && exec \"$0\" \"$@\"'"},
               top.path);
#endif
}

// A file system whose times count whole seconds (ext4 with 128-byte
// inodes, mounted from a file): a change of mode, ACL and attributes made
// during the run in the same second as FILE's last change is kept, as
// `>` keeps it.
TEST(like_redirect, changes_within_a_second_of_the_last_are_kept) {
  if (!can_compare())
    GTEST_SKIP() << "needs root, a user nobody, and acl and attr (getfacl, getfattr)";
  const scratch_dir top;
  const std::string image = top.path + "/image", mnt = top.path + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (!sh("truncate -s 16M '" + image + "' && mkfs.ext4 -q -I 128 '" + image +
          "' && mount -o loop '" + image + "' '" + mnt + "'"))
    GTEST_SKIP() << "cannot make and mount an ext4 file system with 128-byte inodes here";
  for (const live_row &t : {
           live_row{.name = "mode-acl-and-attribute-changed",
          .setup = "echo old > f; setfacl -m u:daemon:rw- f; setfattr -n user.k -v v f",
          .file = "f",
          .during = "chmod 600 f; setfacl -x u:daemon f; setfattr -x user.k f"},
       })
    compare_live(t, mnt);
  sh("umount '" + mnt + "'");
}

// The suite's first step and its last (CTest's fixture): what a test
// killed while it held the settings' lock left changed is put back, and
// the scratch folders of dead test processes go.
TEST(suite_fixture, puts_back_what_dead_runs_left) {
  the_lock().take();  // puts back a dead holder's saved values
  EXPECT_FALSE(std::ifstream(saved_path).good()) << saved_path << " is still there";
  the_lock().give();
  EXPECT_EQ(tidy_after_dead_runs(), std::vector<std::string>{});
}

// A test process killed while its scratch folder stood: the next tidy
// removes the folder, and leaves a living process's alone.
TEST(like_redirect, a_killed_tests_scratch_folder_is_tidied_away) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    close(p[0]);
    const auto *made = new scratch_dir({{std::string("f"), "old"}});  // never removed
    const std::string path = made->path + "\n";
    [[maybe_unused]] const ssize_t n = write(p[1], path.data(), path.size());
    _exit(0);
  }
  close(p[1]);
  const std::string path = read_upto(p[0], 4096, 10000);
  close(p[0]);
  int st = 0;
  ASSERT_EQ(waitpid(dead, &st, 0), dead);
  ASSERT_FALSE(path.empty());
  const std::string folder = path.substr(0, path.size() - 1);
  const scratch_dir mine;
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(tidy_after_dead_runs(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(std::filesystem::exists(mine.path));
}

}  // namespace
