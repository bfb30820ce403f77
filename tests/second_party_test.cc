// -o against a second party: other runs writing the same FILE at once,
// another user renaming folders under a run, and which names a run looks
// FILE up by. Each race is repeated until a fault would have shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program_text.h"

namespace {

using names = std::vector<std::string>;

// One case of n pairs (k, k + 1), and the text it must give.
std::string input_of(int n, int k) {
  std::ostringstream s;
  s << n;
  for (int i = 0; i < n; ++i)
    s << ' ' << k << ' ' << k + 1;
  s << " 0\n";
  return s.str();
}

// Three lanes of runs, back to back, write one FILE, their texts short and
// of different lengths, while a reader opens and reads FILE all along: so
// one run's rename often lands while another is deciding about FILE. FILE
// is never written or truncated itself (inotify says), and is only ever
// the old text or the whole text of one run. A run whose FILE was
// replaced by another's while it ran refuses with one line, leaving the
// other's, and one overtaken just after its rename says so; some runs
// succeed.
TEST(second_party, runs_writing_one_file_at_once_never_leave_a_part) {
  constexpr int lanes = 3;
  constexpr int runs = 600;  // in each lane
  std::vector<std::pair<std::string, std::string>> files{{"f", "old"}};
  std::vector<std::string> texts;
  for (int k = 0; k < lanes; ++k) {
    const int n = 40 + 60 * k;
    files.emplace_back("in" + std::to_string(k), input_of(n, k));
    texts.push_back(program(pairs(static_cast<std::size_t>(n), {k, k + 1})));
  }
  const scratch_dir dir(files);
  const std::string f = dir.path + "/f";
  auto whole = [&](const std::string &s) {
    return s == "old" || std::find(texts.begin(), texts.end(), s) != texts.end();
  };
  // Any write or truncation of f itself, as the kernel reports it: the
  // new files are written under their own names and renamed over f.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY), 0);
  std::atomic<int> in_place{0};
  auto count_writes_of_f = [&] {
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
      for (const char *p = events; p < events + n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(p);
        if (e->len > 0 && std::string(e->name) == "f")
          ++in_place;
        p += sizeof(inotify_event) + e->len;
      }
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> parts{0};
  std::thread reader([&] {
    while (!done) {
      if (!whole(contents_of(f)))
        ++parts;
      ++reads;
      count_writes_of_f();
    }
  });
  std::atomic<int> failed{0};
  std::atomic<int> succeeded{0};
  // Another run's rename landed between this one's and its look after.
  const std::string overtaken =
      "stackgen: f: another file was put at its name as the programs were put there; it holds "
      "that file now\n";
  std::vector<std::thread> lane;
  for (int k = 0; k < lanes; ++k)
    lane.emplace_back([&, k] {
      for (int i = 0; i < runs && failed < 3; ++i) {
        wiring w;
        w.args = {"-o", "f", "in" + std::to_string(k)};
        w.dir = dir.path;
        const result r = run_binary("", w);
        if (r.status == 0 && r.err.empty())
          ++succeeded;
        else if (r.status != 2 || (r.err != moved("f") && r.err != overtaken)) {
          ++failed;
          std::fprintf(stderr, "lane %d, run %d: status %d: %s", k, i, r.status, r.err.c_str());
        }
      }
    });
  for (std::thread &t : lane)
    t.join();
  done = true;
  reader.join();
  count_writes_of_f();
  close(watch);
  EXPECT_EQ(in_place.load(), 0) << "f itself was written or truncated";
  EXPECT_EQ(failed.load(), 0) << "runs that neither succeeded nor refused as they must";
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(parts.load(), 0) << "of " << reads.load() << " reads of f, some saw a part";
  const std::string now = contents_of(f);
  EXPECT_TRUE(now != "old" && whole(now)) << "f holds " << now.size() << " bytes, no run's text";
  EXPECT_EQ(names_in(dir.path).size(), files.size()) << "something was left beside f";
}

// Root writes through a link that another user planted in a sticky folder,
// while that user swaps a folder of theirs for a link to a folder only root
// may write, over and over. Whatever the run meets, a file root leaves in
// that folder is root's: FILE's owner is read from the very folder the new
// file is made in.
TEST(second_party, a_folder_swapped_by_another_user_never_gets_a_file_of_theirs) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root, a user nobody, and a binary nobody can run";
  constexpr int trials = 3000;
  const scratch_dir top({{std::string("in"), std::string("1 5 6 0\n")}});
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  const std::string sticky = top.path + "/sticky";
  const std::string rootonly = top.path + "/rootonly";
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(rootonly.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sticky + "/ad").c_str(), 0755), 0);
  const std::string theirs = sticky + "/ad/victim";
  const int fd = open(theirs.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  const int root_fd = open((rootonly + "/victim").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(root_fd, 0);
  close(root_fd);
  ASSERT_EQ(symlink(rootonly.c_str(), (sticky + "/swap").c_str()), 0);
  ASSERT_EQ(symlink("ad/victim", (sticky + "/out").c_str()), 0);
  for (const std::string &p : {sticky + "/ad", theirs, sticky + "/swap", sticky + "/out"})
    ASSERT_EQ(lchown(p.c_str(), nobody_uid(), nobody_gid()), 0);

  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(nobody_gid()) != 0 || setuid(nobody_uid()) != 0)
      _exit(1);
    const std::string a = sticky + "/ad", b = sticky + "/swap";
    for (;;)
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  int theirs_in_root_folder = 0, replaced = 0;
  for (int trial = 0; trial < trials; ++trial) {
    wiring w;
    w.args = {"-o", sticky + "/out", "in"};
    w.dir = top.path;
    const result r = run_binary("", w);
    replaced += r.status == 0 ? 1 : 0;
    for (const std::string &name : names_in(rootonly)) {
      struct stat st {};
      if (lstat((rootonly + "/" + name).c_str(), &st) == 0 && st.st_uid != 0) {
        ++theirs_in_root_folder;
        unlink((rootonly + "/" + name).c_str());
      }
    }
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(theirs_in_root_folder, 0) << "of " << trials << " runs";
  RecordProperty("replaced", replaced);
}

// FILE is named by its path twice: looked at with O_PATH, then opened for
// writing with `>`'s flags but no truncation, so that the kernel decides
// as for `>`. Its folder is opened by name, with O_PATH, where the name
// given says (a link there leads elsewhere) and where /proc says; every
// later call on FILE's name or the new file's goes through that folder's
// descriptor: a system-call trace, where strace can run.
TEST(second_party, file_is_named_twice_and_its_folder_by_descriptor_after) {
  if (std::system("strace -qq -o /dev/null true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed, or cannot trace here";
  const scratch_dir dir({{std::string("in"), std::string("1 5 6 0\n")}});
  ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("g", (dir.path + "/sub/f").c_str()), 0);
  const int g = open((dir.path + "/sub/g").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(g, 0);
  close(g);
  wiring w;
  w.args = {"-o", "sub/f", "in"};
  w.dir = dir.path;
  w.wrapper = {"strace", "-qq", "-e", "trace=%file,%desc", "-o", dir.path + "/trace"};
  w.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under a tracer
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents_of(dir.path + "/sub/g"), program({{5, 6}}));
  std::istringstream trace(contents_of(dir.path + "/trace"));
  std::vector<std::string> by_name;  // calls that name FILE by its path
  int folder_by_name = 0;
  int at_folder = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("execve(", 0) == 0)
      continue;  // the arguments, not a look-up
    EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << line;
    if (line.find("\"sub/f\"") != std::string::npos)
      by_name.push_back(line.substr(0, line.find(')')));
    if (line.find("\"sub/.\"") != std::string::npos ||
        line.find("\"" + dir.path + "/sub/.\"") != std::string::npos) {
      ++folder_by_name;
      EXPECT_EQ(line.rfind("openat(AT_FDCWD, \"", 0), 0u) << line;
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
    }
    const bool names_file = line.find("\"f\"") != std::string::npos ||
                            line.find("\"g\"") != std::string::npos ||
                            line.find(".g.stackgen-") != std::string::npos;
    if (!names_file)
      continue;
    // call(..., FD, "NAME": relative to a folder's descriptor, never to a path.
    const std::size_t quote = line.find("\"f\"") != std::string::npos ? line.find("\"f\"")
                              : line.find("\"g\"") != std::string::npos
                                  ? line.find("\"g\"")
                                  : line.rfind('"', line.find(".g.stackgen-"));
    const std::size_t comma = line.rfind(", ", quote);
    const std::size_t before = line.find_last_of("(, ", comma - 1);
    ASSERT_NE(comma, std::string::npos) << line;
    const std::string dirfd = line.substr(before + 1, comma - before - 1);
    EXPECT_TRUE(!dirfd.empty() && std::isdigit(static_cast<unsigned char>(dirfd[0]))) << line;
    ++at_folder;
  }
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_NE(by_name[0].find("O_PATH"), std::string::npos) << by_name[0];
  EXPECT_NE(by_name[1].find("O_WRONLY|O_CREAT"), std::string::npos) << by_name[1];
  EXPECT_EQ(folder_by_name, 2);
  // f and g looked at, the new file's hidden name made and renamed.
  EXPECT_GE(at_folder, 3);
}

}  // namespace
