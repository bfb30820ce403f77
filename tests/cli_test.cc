// End to end: the built binary, its standard streams and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "program_text.h"

namespace {

using pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The text of one complete case whose blocks carry the given operands.
std::string text(const pairs &ps, bool closed = true) {
  // Operands go in as the output should show them, not as the input gave them: an input of 5000 is
  // expected as 1024, so callers pass 1024 here.
  std::string s;
  for (const auto &[a, b] : ps)
    s += block(a, b);
  // With closed false the trailer is left off, as for a case that stops before its last pair:
  // text({{3, 4}}, false) is block(3, 4) alone.
  return closed ? s + trailer : s;
}

// One run: what goes in, and everything that must come out. For a failure,
// out is all the text written before it.
struct io_case {
  // Becomes the last part of the test's name, so it must be unique in its table and hold just
  // letters, digits and underscores.
  const char *name;
  std::string input;
  int status;
  std::string out;
  std::string err;  // without the program's name and the line feed
};

// Inputs show in test listings cut short: some are 100 KB.
void PrintTo(const io_case &c, std::ostream *os) {
  *os << testing::PrintToString(c.input.size() > 40 ? c.input.substr(0, 40) + "..." : c.input);
}

class table : public testing::TestWithParam<io_case> {};

TEST_P(table, writes_the_expected_text_status_and_diagnostic) {
  const io_case &c = GetParam();
  const result r = run_binary(c.input);
  EXPECT_EQ(r.status, c.status);
  // Standard error is compared whole, so a second line, or any output at all where err is empty,
  // fails the test.
  EXPECT_EQ(r.err, c.err.empty() ? "" : "stackgen: " + c.err + "\n");
  // Checked for failures too: the blocks finished before the bad token must still have been
  // written.
  EXPECT_EQ(r.out, c.out);
}

io_case good(const char *name, std::string input, std::string out) {
  return {name, std::move(input), 0, std::move(out), ""};
}

io_case bad(const char *name, std::string input, std::string out, std::string err) {
  return {name, std::move(input), 1, std::move(out), std::move(err)};
}

// Longer than the 64 KiB input buffer, so a number padded with it cannot lie within one chunk.
const std::string hundred_k_zeros(100000, '0');

// End of input is a normal end where a count is due, but an error inside a pair. Range is judged
// after leading zeros are dropped, and the message shows the number without them: -0002147483649
// is told as -2147483649. The row nul_byte gives its length, 5, because a string built from the
// bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    inputs, table,
    testing::Values(
        good("empty", "", ""), good("white_space_only", " \t\n\v\f\r", ""),
        good("zero_count", "0", ""), good("minus_zero_count", "-0 1 2", ""),
        good("negative_count_ends_unread", "-1 5 6 x", ""),
        good("no_end_marker", "1 3 4", text({{3, 4}})),
        good("nothing_read_after_end_marker", "1 3 4 0 x", text({{3, 4}})),
        good("signs_and_leading_zeros", "1 +7 007", text({{7, 7}})),
        good("count_with_leading_zeros", "0000000000002 1 2 3 4", text({{1, 2}, {3, 4}})),
        good("glued_sign", "1 3-4", text({{3, -4}})),
        good("every_white_space_kind", "\v1\f3\r\n4\t 0", text({{3, 4}})),
        good("one_line", "2 3 4 5 6 0", text({{3, 4}, {5, 6}})),
        good("one_per_line", "2\n3\n4\n5\n6\n0\n", text({{3, 4}, {5, 6}})),
        good("crlf_lines", "2\r\n3 4\r\n5 6\r\n", text({{3, 4}, {5, 6}})),
        good("two_cases", "2 3 4 5 6 1 7 8 0", text({{3, 4}, {5, 6}}) + text({{7, 8}})),
        good("zero_pair", "1 0 0", text({{0, 0}})),
        good("outputs_written_in_full", "2 0 2147483647 1 -2147483648",
             text({{0, 2147483647}, {1, -2147483648LL}})),
        good("range_edges_judged_by_value", "1 -0000000000002147483648 +0002147483647",
             text({{-1, 2147483647}})),
        // An input that can never match is written as -1 or 1024.
        good("inputs_outside_0_to_1023",
             "7 -1 1 -5 2 1023 3 1024 4 5000 5 -2147483648 6 2147483647 7",
             text({{-1, 1}, {-1, 2}, {1023, 3}, {1024, 4}, {1024, 5}, {-1, 6}, {1024, 7}})),

        // A pair cut short: no block for it, no trailer for its case.
        bad("input_missing", "2 3 4", text({{3, 4}}, false),
            "line 1: expected the input of pair 2 of 2 in case 1, found end of input"),
        bad("output_missing", "1 3", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found end of input"),
        bad("end_line_is_the_last_line", "1\n3\n\n", "",
            "line 3: expected the output of pair 1 of 1 in case 1, found end of input"),
        bad("junk_in_second_case", "1 5 6 1 3 x", text({{5, 6}}),
            "line 1: expected the output of pair 1 of 1 in case 2, found 'x'"),
        bad("junk_count", "1 3 4\n\nabc 1 2", text({{3, 4}}),
            "line 3: expected the count of case 2, found 'a'"),
        bad("sign_then_letter", "1 3 4 -x", text({{3, 4}}),
            "line 1: expected the count of case 2, found '-x'"),
        bad("sign_then_space", "+ 1 2", "", "line 1: expected the count of case 1, found '+'"),
        bad("sign_at_end", "1 3 -", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '-'"),
        bad("double_sign", "1 --3 4", "",
            "line 1: expected the input of pair 1 of 1 in case 1, found '--'"),
        bad("nul_byte", std::string("1 3 \0", 5), "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '\\x00'"),
        bad("non_ascii", "1 3 \xc3\xa9", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '\\xC3'"),
        // Out of range, judged by value.
        bad("count_too_large", "\n\n\n\n\n\n99999999999", "",
            "line 7: count 99999999999 is out of range"),
        bad("count_just_too_large", "2147483648", "", "line 1: count 2147483648 is out of range"),
        bad("input_too_large", "1 3 4 1 2147483648 0", text({{3, 4}}),
            "line 1: input 2147483648 of pair 1 of 1 in case 2 is out of range"),
        bad("output_too_small", "1 0 -0002147483649", "",
            "line 1: output -2147483649 of pair 1 of 1 in case 1 is out of range"),
        bad("hundred_thousand_digits", "1 3 1" + hundred_k_zeros, "",
            "line 1: output 100000000000000000... of pair 1 of 1 in case 1 is out of range")),
    [](const auto &info) { return std::string(info.param.name); });

TEST(golden, overview_example) {
  std::ifstream in(SOURCE_DIR "/examples/example.in", std::ios::binary);
  std::ifstream want(SOURCE_DIR "/tests/golden/example.out", std::ios::binary);
  // A file that cannot be opened stops the test here, before two empty texts could compare equal.
  ASSERT_TRUE(in && want);
  std::stringstream input, expected;
  input << in.rdbuf();
  expected << want.rdbuf();
  const result r = run_binary(input.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.str());
  // The golden file fixes the exact bytes; this fixes what the example means, one case with the
  // pairs 3, 40 and 7, 90. It also catches a golden file and a text() that have drifted apart.
  EXPECT_EQ(r.out, text({{3, 40}, {7, 90}}));
}

// Tokens and white space of every length, so that the reader's chunk
// boundaries fall everywhere inside them.
TEST(reader, tokens_straddle_chunk_boundaries) {
  // The fixed seed gives the same input on the next run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char *blanks[] = {" ", "\n", "\t", "\r\n", "   ", "\v\f"};
  // Writes v in one of its many spellings, followed by white space: 7 may come out as "+0007\r\n".
  // The value stays the same, so the expected text needs just the plain numbers.
  auto token = [&](std::int64_t v) {
    std::string s = v < 0 ? "-" : (rng() % 4 == 0 ? "+" : "");
    s += std::string(rng() % 8 == 0 ? rng() % 40 : 0, '0');
    // The sign is already written, so the magnitude follows. In 64 bits, negating -2147483648 does
    // not overflow.
    s += std::to_string(v < 0 ? -v : v);
    // At least one blank follows each token, so two numbers cannot run together.
    s += blanks[rng() % 6];
    if (rng() % 64 == 0)
      s += std::string(rng() % 3000, ' ');
    return s;
  };
  std::string input, want;
  for (int kase = 0; kase < 30; ++kase) {
    // From 1 to 2000 pairs; a count of 0 would end the input early.
    const int n = 1 + static_cast<int>(rng() % 2000);
    input += token(n);
    pairs ps;
    for (int i = 0; i < n; ++i) {
      // Kept within 0..1023, where an input is written as it was read and not as -1 or 1024.
      const std::int64_t a = static_cast<std::int64_t>(rng() % 1024);
      // Shifts 0..4294967295 down to the whole signed 32-bit range: 0 becomes -2147483648 and
      // 4294967295 becomes 2147483647.
      const std::int64_t b = static_cast<std::int64_t>(rng()) - 2147483648LL;
      input += token(a) + token(b);
      ps.push_back({a, b});
    }
    want += text(ps);
  }
  // Guards the test itself: if the generator is changed to make less, the input might cross too
  // few chunk boundaries to prove anything.
  ASSERT_GT(input.size(), 8u * 65536);
  const result r = run_binary(input + "0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A plain comparison, since EXPECT_EQ would print both huge texts on failure.
  EXPECT_TRUE(r.out == want) << "output differs from the expected text";
}

TEST(reader, tokens_and_blanks_longer_than_a_chunk) {
  // Reads as "1 3 -4 0". The minus sign stands 100,000 zeros before its digit, so it has to be
  // remembered from one chunk to a later one.
  const result r = run_binary("1 " + hundred_k_zeros + "3" + std::string(200000, ' ') + "-" +
                              hundred_k_zeros + "4 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, text({{3, -4}}));
}

TEST(reader, counts_lines_across_chunks) {
  const result r = run_binary(std::string(200000, '\n') + "1 2 3\nx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, text({{2, 3}}));
  EXPECT_EQ(r.err, "stackgen: line 200002: expected the count of case 2, found 'x'\n");
}

// Every byte arrives in a read of its own.
TEST(reader, one_byte_per_read) {
  int writer = -1;
  const int reader = packet_pipe(&writer);
  wiring w;
  w.in = reader;
  child c = start("", w);
  close(reader);
  const std::string input = "3 3-4\n+5 0006 1023\r\n-2147483648 2 x";
  for (char ch : input)
    ASSERT_EQ(write(writer, &ch, 1), 1);
  close(writer);
  const result r = finish(c);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, text({{3, -4}, {5, 6}, {1023, -2147483648LL}}));
  EXPECT_EQ(r.err, "stackgen: line 3: expected the input of pair 1 of 2 in case 2, found 'x'\n");
}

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
  // The parent gives up its copies of the child's ends. While it held out[1], the last read below
  // could not see the end of the output.
  close(in[0]);
  close(out[1]);

  // The second entry stops right after 7, which might still grow into 70, and its output is
  // missing. So just the first pair's block can be shown, with no trailer.
  for (const auto &[line, want] :
       {std::pair{"1 3 4\n", text({{3, 4}})}, std::pair{"2 5 6 7", text({{5, 6}}, false)}}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(write(in[1], line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    // Asks for exactly the expected length, so it need not wait for more; any surplus byte shows
    // up in the next comparison.
    EXPECT_EQ(read_upto(out[0], want.size(), 10000), want);
  }
  // The space ends the 7 left open above, 8 completes the pair, and 0 ends the input.
  ASSERT_EQ(write(in[1], " 8\n0\n", 5), 5);
  close(in[1]);
  EXPECT_EQ(read_upto(out[0], SIZE_MAX, 10000), block(7, 8) + trailer);
  close(out[0]);
  EXPECT_EQ(finish(c).status, 0);
}

// About 50 KB of output for every 1 KB of input: enough to need many writes.
std::string big_input() {
  std::string s = "100000";
  for (int i = 0; i < 100000; ++i)
    s += " 1 2";
  return s;
}

struct write_failure {
  const char *name;
  const char *device;  // stdout opened on this, or closed when null
  const char *reason;
};

// Prints the reason because device may be null.
void PrintTo(const write_failure &f, std::ostream *os) { *os << f.reason; }

class write_errors : public testing::TestWithParam<write_failure> {};

TEST_P(write_errors, are_one_line_and_status_1) {
  // The short case has little to write, the long one needs many writes; either way the failure is
  // told once.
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

// /dev/full opens normally and then fails writes with ENOSPC; writing to a closed descriptor gives
// EBADF.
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
    // The output is far larger than a pipe holds, so the child is still writing when the reader
    // leaves.
    child c = start(big_input(), w);
    close(p[1]);
    // Waiting for some output proves the child has begun to write before the read end is closed.
    EXPECT_FALSE(read_upto(p[0], 1000, 10000).empty());
    close(p[0]);
    const result r = finish(c);
    if (ignore) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "stackgen: write error: Broken pipe\n");
    } else {
      // A process killed by a signal has no exit status of its own, so the signal is checked
      // instead.
      EXPECT_EQ(r.signal, SIGPIPE);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(read_errors, stdin_a_directory) {
  wiring w;
  // Opening a directory for reading succeeds; it is read() that fails, with EISDIR.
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
  // The flag belongs to one end of the pipe, so the parent's end still blocks. It throws because
  // ASSERT macros return void and cannot be used in a function that returns a value.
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
  // The pause after each read lets the pipe fill up, so the child meets writes that would block.
  // The loop ends at end of file, which needs the parent's copy of p[1] closed first.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0; usleep(200))
    got.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string want;
  for (int i = 0; i < 100000; ++i)
    want += block(1, 2);
  // One trailer after 100,000 blocks, as they form a single case. Just the size is printed on
  // failure, since the text runs to megabytes.
  EXPECT_TRUE(got == want + trailer) << "got " << got.size() << " bytes";
}

TEST(nonblocking, stdin_fed_slowly) {
  int p[2];
  child c = start_with_nonblocking(0, "", p);
  close(p[0]);
  std::string want;
  // Sent without a blank, so the count is not known to be complete until the first pair's leading
  // space arrives.
  ASSERT_EQ(write(p[1], "300", 3), 3);
  for (int i = 0; i < 300; ++i) {
    // Each piece starts with a space and ends in a digit, as " 12 -12" does, so the child has to
    // wait in the middle of a number.
    std::string pair = " ";
    pair += std::to_string(i);
    pair += ' ';
    pair += std::to_string(-i);
    ASSERT_EQ(write(p[1], pair.data(), pair.size()), static_cast<ssize_t>(pair.size()));
    want += block(i, -i);
    // Gives the child time to empty the pipe and find nothing to read.
    usleep(100);
  }
  // Closing the pipe ends both the last number, -299, and the input; no end marker is sent.
  close(p[1]);
  const result r = finish(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want + trailer);
}

}  // namespace
