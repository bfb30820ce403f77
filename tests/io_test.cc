// The reader and writer under interruption: a signal handler installed
// without SA_RESTART makes blocked reads and writes return EINTR or short.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "reader.h"
#include "writer.h"

namespace {

// Runs a writer and a reader over pipes while a timer signal keeps breaking into their system
// calls, and checks that the bytes or numbers arriving are exactly those sent. A second thread
// works the other end of each pipe slowly, so the tested side often blocks. The ticking object is
// built before that thread starts and started after it, which leaves the ticks to the main thread.
// The handler counts them here, and each test requires more than ten.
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
    // A new thread inherits this mask, so the helper keeps SIGALRM blocked when start() unblocks
    // it for the main thread.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  }
  void start() {
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    const itimerval every{{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~ticking() {
    const itimerval off{};
    // Stop the timer before restoring the old action: a late tick under the default action would
    // end the process.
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
    // Only end of file ends this loop, so the join below needs p[1] closed first.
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
    for (std::size_t i = 0; i < out_piece_max + 100; ++i)
      out->data[out->len++] = static_cast<char>('a' + (round * 7 + i) % 26);
    want.append(out->data, out->len);
    ok = flush(*out);
  }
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
  // Opening this path opens the pipe again, by name.
  const std::string name = "/proc/self/fd/" + std::to_string(p[0]);
  const char *const files[] = {name.c_str(), nullptr};
  reader_init(*in, files, nullptr);
  token t;
  int i = 0;
  tok kind;
  while ((kind = read_int(*in, in->at, t)) == tok::num) {
    // Leaving on a mismatch keeps kind at tok::num, so the check for tok::end fails too.
    if (t.value != i * 7919 % 100003 - 50000)
      break;
    ++i;
  }
  close(p[0]);
  writer.join();
  EXPECT_EQ(kind, tok::end) << "read error " << in->err;
  EXPECT_EQ(i, 20000);
  EXPECT_EQ(in->at.line, 4001u);
  EXPECT_GT(interruptions.load(), 10);
}

}  // namespace
