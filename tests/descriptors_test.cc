// Output and the descriptors: what reaches the reader and when, failed
// writes and reads, non-blocking descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "program_text.h"
#include "reader.h"
#include "writer.h"

namespace {

// Starts stackgen reading pipe `in` and writing pipe `out`, and closes
// their ends it holds, so that each pipe ends when its other end closes.
child start_between(const int in[2], const int out[2]) {
  wiring w;
  w.in = in[0];
  w.out = out[1];
  child c = start("", w);
  close(in[0]);
  close(out[1]);
  return c;
}

// A case typed at a terminal, or sent through a pipe that stays open, shows
// its whole program before stackgen waits for more.
TEST(interactive, each_case_arrives_while_input_stays_open) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  child c = start_between(in, out);

  for (const auto &[line, want] :
       {std::pair{"1 3 4\n", program({{3, 4}})}, std::pair{"2 5 6 7", program({{5, 6}}, false)}}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(write(in[1], line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    EXPECT_EQ(read_upto(out[0], want.size(), 10000), want);
  }
  ASSERT_EQ(write(in[1], " 8\n0\n", 5), 5);
  close(in[1]);
  EXPECT_EQ(read_upto(out[0], SIZE_MAX, 10000), block(7, 8) + trailer);
  close(out[0]);
  EXPECT_EQ(finish(c).status, 0);
}

// With --check, a case's findings and notes arrive too before stackgen
// waits for more.
TEST(interactive, each_case_is_checked_while_input_stays_open) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  wiring w;
  w.in = in[0];
  w.out = out[1];
  w.err = err[1];
  w.args = {"--check"};
  child c = start("", w);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  const std::string line = "2 3 2097152 3 1\n";
  ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const std::string want =
      "stackgen: line 1: case 1: with start value 3 the program computes 1024 * 2097152 = "
      "2147483648, which needs 33 bits: 32 bits hold outputs -2097152..2097151; for a wider "
      "machine, use --check=33\n"
      "stackgen: line 1: case 1: input 3 is listed again: the program ends with the sum of its "
      "outputs, 2097153 so far\n";
  EXPECT_EQ(read_upto(err[0], want.size(), 10000), want);
  EXPECT_EQ(read_upto(out[0], program({{3, 2097152}, {3, 1}}).size(), 10000),
            program({{3, 2097152}, {3, 1}}));
  close(in[1]);
  read_upto(err[0], SIZE_MAX, 10000);  // the closing count
  close(out[0]);
  close(err[0]);
  EXPECT_EQ(finish(c).status, 1);
}

struct write_failure {
  const char *name;
  const char *device;  // stdout opened on this, or closed when null
  const char *reason;
};

void PrintTo(const write_failure &f, std::ostream *os) { *os << f.reason; }

class write_errors : public testing::TestWithParam<write_failure> {};

TEST_P(write_errors, are_one_line_and_status_2) {
  for (const std::string &input : {std::string("1 3 4"), big_input()}) {
    SCOPED_TRACE(input.size());
    wiring w;
    if (GetParam().device != nullptr)
      w.out = open(GetParam().device, O_WRONLY);
    else
      w.close_out = true;
    const result r = run_binary(input, w);
    if (w.out >= 0)
      close(w.out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("stackgen: write error: ") + GetParam().reason + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(stdout, write_errors,
                         testing::Values(write_failure{"full_disk", "/dev/full",
                                                       "No space left on device"},
                                         write_failure{"closed", nullptr, "Bad file descriptor"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A reader that goes away: quietly killed by SIGPIPE as filters are, or,
// where the parent ignores SIGPIPE, a write error.
TEST(write_errors, reader_gone) {
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "SIGPIPE ignored" : "SIGPIPE default");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.out = p[1];
    w.ignore_sigpipe = ignore;
    child c = start(big_input(), w);
    close(p[1]);
    EXPECT_FALSE(read_upto(p[0], 1000, 10000).empty());
    close(p[0]);
    const result r = finish(c);
    if (ignore) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "stackgen: write error: Broken pipe\n");
    } else {
      EXPECT_EQ(r.signal, SIGPIPE);
      EXPECT_EQ(r.err, "");
    }
  }
}

// A standard descriptor that starts closed is never taken by a file
// stackgen opens: its use fails as a closed one's would, and the file is
// neither read as input nor filled with diagnostics.
TEST(closed_descriptors, are_never_taken_by_a_file) {
  struct round {
    const char *name;
    int closed;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;  // the file out afterwards
  };
  const std::string old = "old\n";
  // A closed descriptor reached by `name`: the run fails as its use would,
  // and out stays as it was.
  auto bad_fd = [&old](const char *what, int closed, std::vector<std::string> args,
                       const std::string &name) {
    return round{what, closed, std::move(args), 2, "stackgen: " + name + ": Bad file descriptor\n",
                 old};
  };
  for (const round &t : {
           round{"standard error, with findings",
                 2,
                 {"--check", "-o", "out", "in"},
                 1,
                 "",
                 program({{5, -1}, {5, 1}})},
           round{"standard input",
                 0,
                 {"-o", "out"},
                 2,
                 "stackgen: read error: Bad file descriptor\n",
                 old},
           round{"standard input named",
                 0,
                 {"-o", "out", "-"},
                 2,
                 "stackgen: read error: Bad file descriptor\n",
                 old},
           round{"standard output",
                 1,
                 {"in"},
                 2,
                 "stackgen: write error: Bad file descriptor\n",
                 old},
           round{"standard output, with -o",
                 1,
                 {"-o", "out", "in"},
                 0,
                 "",
                 program({{5, -1}, {5, 1}})},
           // Named by path, a closed descriptor fails as its use would.
           bad_fd("standard output named", 1, {"-o", "/dev/stdout", "in"}, "/dev/stdout"),
           bad_fd("standard output named by /dev/fd", 1, {"-o", "/dev/fd/1", "in"}, "/dev/fd/1"),
           bad_fd("standard output named by /proc", 1, {"-o", "/proc/self/fd/1", "in"},
                  "/proc/self/fd/1"),
           round{"standard error named", 2, {"-o", "/dev/stderr", "in"}, 2, "", old},
           bad_fd("standard input named by path", 0, {"/dev/stdin"}, "/dev/stdin"),
           bad_fd("standard input named by path, with -o", 0, {"-o", "out", "/dev/stdin"},
                  "/dev/stdin"),
           round{"the null device as output", 1, {"-o", "/dev/null", "in"}, 0, "", old},
           round{"the null device as input", 0, {"-o", "out", "/dev/null"}, 0, "", ""},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir(
        {{std::string("in"), std::string("2 5 -1 5 1 0")}, {std::string("out"), old}});
    wiring w;
    w.args = t.args;
    w.dir = dir.path;
    w.close_in = t.closed == 0;
    w.close_out = t.closed == 1;
    w.close_err = t.closed == 2;
    const result r = run_binary("", w);
    EXPECT_EQ(r.status, t.status);
    if (t.closed != 2) {
      EXPECT_EQ(r.err, t.err);
    }
    EXPECT_EQ(contents_of(dir.path + "/out"), t.out);
    EXPECT_EQ(contents_of(dir.path + "/in"), "2 5 -1 5 1 0");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in", "out"}));
  }
}

// With standard input and output both closed, the placeholders' source
// cannot take a standard number either: /dev/stdout still fails as the
// closed descriptor's use would.
TEST(closed_descriptors, two_closed_are_both_held_by_placeholders) {
  const scratch_dir dir({{std::string("in"), std::string("2 5 1 5 1 0")}});
  wiring w;
  w.args = {"-o", "/dev/stdout", "in"};
  w.dir = dir.path;
  w.close_in = true;
  w.close_out = true;
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: /dev/stdout: Bad file descriptor\n");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in"}));
}

// An input that would read what stackgen writes is refused, as cat refuses
// it, and nothing is read from it: output's regular file read from before
// its end once all output so far is written, or output's own pipe.
TEST(input_file_is_output_file, is_refused_where_it_would_read_its_output) {
  struct round {
    const char *name;
    int out_flags;    // standard output opened on f so
    bool out_at_end;  //   and moved to its end
    int in;           // standard input: -1 none, 0 f at its start, 1 f at its end,
                      //   2 f one byte before its end
    std::vector<std::string> args;
    const char *refused;  // the name reported, or null when the run goes ahead
    std::string f;        // what f holds afterwards
  };
  const std::string f0 = "1 3 4\n";  // f and g hold this at first
  const std::string g = program({{3, 4}});
  constexpr int append = O_WRONLY | O_APPEND, trunc = O_WRONLY | O_TRUNC;
  for (const round &t : {
           round{"appended, operand", append, false, -1, {"f"}, "f", f0},
           round{"appended, standard input", append, false, 0, {}, "-", f0},
           round{"written from its start", O_WRONLY, false, -1, {"f"}, "f", f0},
           round{"written past its end", O_WRONLY, true, -1, {"f"}, "f", f0},
           round{"after another input's program", trunc, false, -1, {"g", "f"}, "f", g},
           round{"standard input, after another's", trunc, false, 0, {"g", "-"}, "-", g},
           round{"by another name, after another's",
                 trunc,
                 false,
                 -1,
                 {"g", "/dev/stdout"},
                 "/dev/stdout",
                 g},
           round{"truncated first", trunc, false, -1, {"f"}, nullptr, ""},
           round{"empty and appended", trunc | O_APPEND, false, -1, {"f"}, nullptr, ""},
           round{"appended, standard input at its end", append, false, 1, {}, nullptr, f0},
           round{"appended, standard input a byte before its end", append, false, 2, {}, "-", f0},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir({{std::string("f"), f0}, {std::string("g"), f0}});
    const std::string f = dir.path + "/f";
    wiring w;
    w.in = t.in < 0 ? -1 : open(f.c_str(), O_RDONLY);  // as `<f >f` opens it: first
    if (t.in >= 1)
      lseek(w.in, t.in == 1 ? 0 : -1, SEEK_END);
    w.out = open(f.c_str(), t.out_flags);
    if (t.out_at_end)
      lseek(w.out, 0, SEEK_END);
    w.args = t.args;
    w.dir = dir.path;
    const result r = run_binary("", w);
    close(w.out);
    if (w.in >= 0)
      close(w.in);
    EXPECT_EQ(r.status, t.refused != nullptr ? 2 : 0);
    EXPECT_EQ(r.err, t.refused != nullptr
                         ? "stackgen: " + std::string(t.refused) + ": input file is output file\n"
                         : "");
    EXPECT_EQ(contents_of(f), t.f);
  }
}

// Another file appended to is no input of ours: `stackgen in >> log`.
TEST(input_file_is_output_file, another_file_appended_to_is_read) {
  const scratch_dir dir({{std::string("in"), "1 3 4\n"}, {std::string("log"), "x\n"}});
  wiring w;
  w.out = open((dir.path + "/log").c_str(), O_WRONLY | O_APPEND);
  w.args = {"in"};
  w.dir = dir.path;
  const result r = run_binary("", w);
  close(w.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir.path + "/log"), "x\n" + program({{3, 4}}));
}

// Its own pipe: `stackgen /dev/stdout | cat` would wait for itself forever.
TEST(input_file_is_output_file, its_own_pipe_is_refused) {
  const scratch_dir dir({{std::string("g"), "1 3 4\n"}});
  ASSERT_EQ(mkfifo((dir.path + "/p").c_str(), 0644), 0);
  for (const auto &[args, fifo] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"/dev/stdout"}, false}, {{"g", "/dev/stdout"}, false}, {{"p"}, true}}) {
    SCOPED_TRACE(args.back() + (fifo ? " opened read-write" : ""));
    int p[2] = {-1, -1};
    if (fifo)  // stackgen p 1<>p
      p[0] = p[1] = open((dir.path + "/p").c_str(), O_RDWR);
    else
      ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.out = p[1];
    w.args = args;
    w.dir = dir.path;
    child c = start("", w);
    if (!fifo)
      close(p[1]);
    const result r = finish(c, 10000);
    const std::string got = read_upto(p[0], SIZE_MAX, 100);
    close(p[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "stackgen: " + args.back() + ": input file is output file\n");
    EXPECT_EQ(got, args.size() == 2 ? program({{3, 4}}) : "");
  }
}

// Only the output's pipe is made larger (1 MiB, where the system allows
// it): its reader gets larger pieces. The input's is left as it is.
TEST(pipes, the_output_pipe_alone_is_made_larger) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const int before_in = fcntl(in[0], F_GETPIPE_SZ), before_out = fcntl(out[0], F_GETPIPE_SZ);
  child c = start_between(in, out);
  ASSERT_EQ(write(in[1], "1 3 4 0", 7), 7);
  close(in[1]);
  EXPECT_EQ(read_upto(out[0], SIZE_MAX, 10000), program({{3, 4}}));
  EXPECT_EQ(finish(c).status, 0);
  EXPECT_EQ(before_in, before_out);
  EXPECT_EQ(fcntl(out[0], F_GETPIPE_SZ), 1024 * 1024);
  close(out[0]);
  int again[2];
  ASSERT_EQ(pipe(again), 0);
  wiring w;
  w.in = again[0];
  c = start("", w);
  close(again[0]);
  ASSERT_EQ(write(again[1], "1 3 4 0\n", 8), 8);  // the marker ends the input: no end needed
  EXPECT_EQ(finish(c).status, 0);
  EXPECT_EQ(fcntl(again[1], F_GETPIPE_SZ), before_in) << "the input's pipe was changed";
  close(again[1]);
}

// Standard error closed, and -o writing in place (here through a link to
// standard output, a pipe): the findings must
// not take the output's place on descriptor 2 and go into the program.
TEST(closed_descriptors, standard_error_is_not_the_output) {
  const scratch_dir dir({{std::string("in"), std::string("2 5 -1 5 1 0")}});
  ASSERT_EQ(symlink("/proc/self/fd/1", (dir.path + "/to-stdout").c_str()), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  wiring w;
  w.args = {"--check", "-o", "to-stdout", "in"};
  w.dir = dir.path;
  w.out = p[1];
  w.close_err = true;
  const result r = run_binary("", w);
  close(p[1]);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_upto(p[0], SIZE_MAX, 1000), program({{5, -1}, {5, 1}}));
  close(p[0]);
}

// Standard input and output closed, and a limit of one open descriptor:
// 0 can be held, 1 cannot, and the run says so rather than go on with 1
// free for the first file it opens, or end without a word.
TEST(closed_descriptors, a_place_that_cannot_be_held_is_said) {
#ifdef STACKGEN_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to start";
#endif
  wiring w;
  w.close_in = true;
  w.close_out = true;
  w.open_files = 1;
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "stackgen: descriptor 1 is closed, and nothing could be opened to hold its place: Too "
            "many open files\n");
}

// Standard output closed by the caller, and nothing to write: nothing fails.
TEST(closed_descriptors, standard_output_with_nothing_written) {
  wiring w;
  w.close_out = true;
  const result r = run_binary("0", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(read_errors, stdin_a_directory) {
  wiring w;
  w.in = open("/", O_RDONLY | O_DIRECTORY);
  const result r = run_binary("", w);
  close(w.in);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stackgen: read error: Is a directory\n");
}

// Descriptors inherited with O_NONBLOCK, as some parents leave them: a write
// that would block, or a read with nothing yet to read, waits instead of
// failing, and nothing is lost or repeated.

// A pipe whose end `which` (0 or 1) is non-blocking and goes to the child.
child start_with_nonblocking(int which, std::string_view input, int (&p)[2]) {
  if (pipe(p) != 0 || fcntl(p[which], F_SETFL, O_NONBLOCK) != 0)
    throw std::runtime_error("pipe");
  wiring w;
  (which == 0 ? w.in : w.out) = p[which];
  return start(input, w);
}

TEST(nonblocking, stdout_with_a_slow_reader) {
  int p[2];
  child c = start_with_nonblocking(1, big_input(), p);
  close(p[1]);
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0; usleep(200))
    got.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(got == big_output()) << "got " << got.size() << " bytes";
}

TEST(nonblocking, stdin_fed_slowly) {
  int p[2];
  child c = start_with_nonblocking(0, "", p);
  close(p[0]);
  std::string want;
  ASSERT_EQ(write(p[1], "300", 3), 3);
  for (int i = 0; i < 300; ++i) {
    std::string pair = " ";
    pair += std::to_string(i);
    pair += ' ';
    pair += std::to_string(-i);
    ASSERT_EQ(write(p[1], pair.data(), pair.size()), static_cast<ssize_t>(pair.size()));
    want += block(i, -i);
    usleep(100);
  }
  close(p[1]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want + trailer);
}

// A non-blocking input fed slowly is waited for with poll, not read over
// and over: a system-call trace, where strace is installed, counts a few
// reads a piece, where a loop that spins makes thousands.
TEST(nonblocking, a_slow_input_is_waited_for_not_spun_on) {
  // Containers often forbid ptrace; there strace cannot run at all.
  if (std::system("strace -qq -o /dev/null true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed, or cannot trace here";
  const scratch_dir dir;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  wiring w;
  w.in = p[0];
  w.wrapper = {"strace", "-qq", "-e", "trace=read,poll", "-o", dir.path + "/trace"};
  w.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under a tracer
  child c = start("", w);
  close(p[0]);
  constexpr int pieces = 30;
  ASSERT_EQ(write(p[1], "30", 2), 2);
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a slow writer
    ASSERT_EQ(write(p[1], " 3 4", 4), 4);
  }
  close(p[1]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream trace(contents_of(dir.path + "/trace"));
  int reads = 0, polls = 0;
  for (std::string line; std::getline(trace, line);) {
    reads += line.rfind("read(0,", 0) == 0 ? 1 : 0;
    polls += line.rfind("poll(", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(polls, 0) << "never waited";
  EXPECT_LE(reads, 4 * pieces + 10) << polls << " polls";
}

// The reader and writer under interruption: a signal handler installed
// without SA_RESTART makes blocked reads and writes return EINTR or short.
std::atomic<int> interruptions{0};

// Interrupts the calling thread every 100 microseconds while alive; other
// threads started while it is alive do not take the signal.
struct ticking {
  struct sigaction old {};
  sigset_t alarm{};

  ticking() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++interruptions; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &old);
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  }
  void start() {
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    const itimerval every{{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~ticking() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
  }
};

void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

TEST(interrupted, writes_lose_and_repeat_nothing) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ticking tick;
  std::string got;
  std::thread reader([&] {  // slow, so that writes block and get interrupted
    char buf[8192];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      pause_briefly();
    }
  });
  tick.start();
  interruptions = 0;

  auto out = std::make_unique<out_buf>();
  outcome record;
  writer_init(*out, p[1], record);
  std::string want;
  bool ok = true;
  for (int round = 0; round < 8 && ok; ++round) {
    std::string piece;
    for (std::size_t i = 0; i < out_piece_max + 100 + round * 1000; ++i)
      piece += static_cast<char>('a' + (round * 7 + i) % 26);
    want += piece;
    ok = put(*out, piece.data(), piece.size()) && (round % 2 == 0 || flush(*out));
  }
  ok = ok && flush(*out);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(ok && ended_well(record));
  EXPECT_GT(interruptions.load(), 10);
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
}

TEST(interrupted, reads_lose_and_repeat_nothing) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ticking tick;
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += std::to_string(i * 7919 % 100003 - 50000) + (i % 5 ? " " : "\n");
  std::thread writer([&] {  // in small pieces, so that reads block and get interrupted
    for (std::size_t at = 0; at < text.size(); pause_briefly()) {
      const ssize_t w =
          write(p[1], text.data() + at, std::min<std::size_t>(1000, text.size() - at));
      if (w < 0 && errno != EINTR)
        break;
      at += w > 0 ? static_cast<std::size_t>(w) : 0;
    }
    close(p[1]);
  });
  tick.start();
  interruptions = 0;

  auto in = std::make_unique<in_buf>();
  const std::string name = "/proc/self/fd/" + std::to_string(p[0]);
  const char *const files[] = {name.c_str(), nullptr};
  outcome record;
  cursor at = reader_init(*in, files, -1, nullptr, nullptr, record);
  token t{};
  int i = 0;
  while ((at = read_int(*in, at, t)), t.kind == tok::num) {
    if (t.value != i * 7919 % 100003 - 50000)
      break;
    ++i;
  }
  close(p[0]);
  writer.join();
  EXPECT_EQ(t.kind, tok::end);
  EXPECT_TRUE(ended_well(record));
  EXPECT_EQ(i, 20000);
  EXPECT_EQ(at.line, 4001u);
  EXPECT_GT(interruptions.load(), 10);
}

}  // namespace
