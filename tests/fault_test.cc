// Every system call made to fail: write, close, read, open and poll, the
// first time, at a later call, and at random, through libfiu. Whatever
// fails, stackgen never exits 0 with output missing, never writes more than
// a prefix of the full text, and tells what failed in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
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
  const char *point;  // libfiu's failure point
  std::string when;   // N, N+ or P/SEED: see fault/fail_at.cc
  int err;
  wiring_kind how;
  int status;       // -1: either, as the random failures fall
  std::string msg;  // the diagnostic, or empty for any one of the documented form
};

void PrintTo(const fault &f, std::ostream *os) { *os << f.point << " " << f.when; }

// Whether err is one line of a documented form for a failed call.
bool documented(const std::string &err) {
  if (err.empty() || err.find('\n') != err.size() - 1)
    return false;
  for (const char *form : {"stackgen: write error: ", "stackgen: read error: ",
                           "stackgen: big.in: ", "stackgen: out: "}) {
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
  w.env = {"LD_PRELOAD=" + std::string(fail_at) + " " + fiu_posix,
           "STACKGEN_FAIL=" + std::string(f.point) + ":" + f.when + ":" + std::to_string(f.err)};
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
  const std::string folder = dir.path + "/";
  std::string err = r.err;
  for (std::size_t at; (at = err.find(folder)) != std::string::npos;)
    err.erase(at, folder.size());
  if (f.how == wiring_kind::output_file) {
    // What counts is out: the whole program, or the old text and nothing beside it.
    EXPECT_EQ(r.out, "");
    const std::string now = contents_of(folder + "out");
    r.out = r.status == 0 ? now : "";
    if (r.status != 0) {
      EXPECT_EQ(now, "old");
      EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"big.in", "out"}));
    }
  }

  EXPECT_EQ(r.signal, 0);
  EXPECT_LE(r.out.size(), full.size());
  EXPECT_TRUE(full.compare(0, r.out.size(), r.out) == 0) << "not a prefix of the full text";
  if (f.status >= 0) {
    EXPECT_EQ(r.status, f.status);
  }
  if (r.status == 0) {
    EXPECT_TRUE(r.out == full) << "status 0 with " << r.out.size() << " of " << full.size()
                               << " bytes";
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    // The line itself is written with write(): where writes go on failing,
    // it may be lost too.
    const bool may_be_lost = std::string(f.point) == "posix/io/rw/write" &&
                             f.when.find_first_of("+/") != std::string::npos;
    if (!f.msg.empty()) {
      EXPECT_EQ(err, f.msg);
    } else if (!(may_be_lost && err.empty())) {
      EXPECT_TRUE(documented(err)) << err;
    }
  }
}

constexpr auto file = wiring_kind::file;

INSTANTIATE_TEST_SUITE_P(
    calls, injected,
    testing::Values(
        // write: the first, a later one, at random; interrupted; short.
        fault{"write_first", "posix/io/rw/write", "1", EIO, file, 1,
              "stackgen: write error: Input/output error\n"},
        fault{"write_fifth", "posix/io/rw/write", "5", ENOSPC, file, 1,
              "stackgen: write error: No space left on device\n"},
        fault{"write_from_the_third", "posix/io/rw/write", "3+", EIO, file, 1, ""},
        fault{"write_interrupted", "posix/io/rw/write", "2", EINTR, file, 0, ""},
        fault{"write_random_5", "posix/io/rw/write", "0.05/1", EIO, file, -1, ""},
        fault{"write_random_30", "posix/io/rw/write", "0.3/2", EFBIG, file, -1, ""},
        fault{"write_short", "posix/io/rw/write/reduce", "0.5/3", 0, file, 0, ""},
        // close: the input's is harmless, the output's may be the first to
        // tell of lost data.
        fault{"close_of_the_input", "posix/io/oc/close", "1", EIO, file, 0, ""},
        fault{"close_of_the_output", "posix/io/oc/close", "2", EIO, file, 1,
              "stackgen: write error: Input/output error\n"},
        fault{"close_random", "posix/io/oc/close", "0.5/4", EIO, file, -1, ""},
        // read
        fault{"read_first", "posix/io/rw/read", "1", EIO, file, 1,
              "stackgen: big.in: Input/output error\n"},
        fault{"read_third", "posix/io/rw/read", "3", EIO, file, 1,
              "stackgen: big.in: Input/output error\n"},
        fault{"read_interrupted", "posix/io/rw/read", "2", EINTR, file, 0, ""},
        fault{"read_random_10", "posix/io/rw/read", "0.1/5", EIO, file, -1, ""},
        fault{"read_random_50", "posix/io/rw/read", "0.5/6", EIO, file, -1, ""},
        fault{"read_short", "posix/io/rw/read/reduce", "0.5/7", 0, file, 0, ""},
        // open
        fault{"open_first", "posix/io/oc/open", "1", EACCES, file, 1,
              "stackgen: big.in: Permission denied\n"},
        // poll, waited on only where a descriptor is non-blocking
        fault{"poll_on_output", "posix/io/net/poll", "1", ENOMEM, wiring_kind::slow_reader, 1,
              "stackgen: write error: Cannot allocate memory\n"},
        fault{"poll_on_output_interrupted", "posix/io/net/poll", "1", EINTR,
              wiring_kind::slow_reader, 0, ""},
        fault{"poll_on_input", "posix/io/net/poll", "1", ENOMEM, wiring_kind::slow_writer, 1,
              "stackgen: read error: Cannot allocate memory\n"},
        fault{"poll_random", "posix/io/net/poll", "0.3/8", ENOMEM, wiring_kind::slow_writer, -1,
              ""},
        // -o: the new file is synced and renamed over the old one; a failure
        // of either, or of a write, leaves the old one alone.
        fault{"sync_of_the_output_file", "posix/io/sync/fsync", "1", EIO, wiring_kind::output_file,
              1, "stackgen: out: Input/output error\n"},
        fault{"rename_of_the_output_file", "posix/io/dir/rename", "1", EXDEV,
              wiring_kind::output_file, 1, "stackgen: out: Invalid cross-device link\n"},
        fault{"write_to_the_output_file", "posix/io/rw/write", "3", ENOSPC,
              wiring_kind::output_file, 1, "stackgen: write error: No space left on device\n"},
        fault{"close_of_the_output_file", "posix/io/oc/close", "0.5/9", EIO,
              wiring_kind::output_file, -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
