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
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "harness.h"
#include "program_text.h"
#include "reader.h"
#include "writer.h"

namespace {

// A case typed at a terminal, or sent through a pipe that stays open, shows
// its whole program before stackgen waits for more.
TEST(interactive, each_case_arrives_while_input_stays_open) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  wiring w;
  w.in = in[0];
  w.out = out[1];
  child c = start("", w);
  close(in[0]);
  close(out[1]);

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

struct write_failure {
  const char *name;
  const char *device;  // stdout opened on this, or closed when null
  const char *reason;
};

void PrintTo(const write_failure &f, std::ostream *os) { *os << f.reason; }

class write_errors : public testing::TestWithParam<write_failure> {};

TEST_P(write_errors, are_one_line_and_status_1) {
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
    EXPECT_EQ(r.status, 1);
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
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "stackgen: write error: Broken pipe\n");
    } else {
      EXPECT_EQ(r.signal, SIGPIPE);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(read_errors, stdin_a_directory) {
  wiring w;
  w.in = open("/", O_RDONLY | O_DIRECTORY);
  const result r = run_binary("", w);
  close(w.in);
  EXPECT_EQ(r.status, 1);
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
  writer_init(*out, p[1]);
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
  EXPECT_TRUE(ok) << "write error " << out->err;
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
  cursor at = reader_init(*in, files, nullptr, nullptr);
  token t{};
  int i = 0;
  while ((at = read_int(*in, at, t)), t.kind == tok::num) {
    if (t.value != i * 7919 % 100003 - 50000)
      break;
    ++i;
  }
  close(p[0]);
  writer.join();
  EXPECT_EQ(t.kind, tok::end) << "read error " << in->err;
  EXPECT_EQ(i, 20000);
  EXPECT_EQ(at.line, 4001u);
  EXPECT_GT(interruptions.load(), 10);
}

}  // namespace
