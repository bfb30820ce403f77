// The input rules, end to end: tokens, cases, the end marker, numbers out
// of range, and reads that end anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "harness.h"
#include "program_text.h"

namespace {

// One run: what goes in, and everything that must come out. For a failure,
// out is all the text written before it.
struct io_case {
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
  EXPECT_EQ(r.err, c.err.empty() ? "" : "stackgen: " + c.err + "\n");
  EXPECT_EQ(r.out, c.out);
}

io_case good(const char *name, std::string input, std::string out) {
  return {name, std::move(input), 0, std::move(out), ""};
}

io_case bad(const char *name, std::string input, std::string out, std::string err) {
  return {name, std::move(input), 2, std::move(out), std::move(err)};
}

const std::string hundred_k_zeros(100000, '0');

INSTANTIATE_TEST_SUITE_P(
    inputs, table,
    testing::Values(
        good("empty", "", ""), good("white_space_only", " \t\n\v\f\r", ""),
        good("zero_count", "0", ""), good("minus_zero_count", "-0 1 2", ""),
        good("negative_count_ends_unread", "-1 5 6 x", ""),
        good("no_end_marker", "1 3 4", program({{3, 4}})),
        good("nothing_read_after_end_marker", "1 3 4 0 x", program({{3, 4}})),
        good("signs_and_leading_zeros", "1 +7 007", program({{7, 7}})),
        good("count_with_leading_zeros", "0000000000002 1 2 3 4", program({{1, 2}, {3, 4}})),
        good("glued_sign", "1 3-4", program({{3, -4}})),
        good("every_white_space_kind", "\v1\f3\r\n4\t 0", program({{3, 4}})),
        good("one_line", "2 3 4 5 6 0", program({{3, 4}, {5, 6}})),
        good("one_per_line", "2\n3\n4\n5\n6\n0\n", program({{3, 4}, {5, 6}})),
        good("crlf_lines", "2\r\n3 4\r\n5 6\r\n", program({{3, 4}, {5, 6}})),
        good("two_cases", "2 3 4 5 6 1 7 8 0", program({{3, 4}, {5, 6}}) + program({{7, 8}})),
        good("zero_pair", "1 0 0", program({{0, 0}})),
        good("outputs_written_in_full", "2 0 2147483647 1 -2147483648",
             program({{0, 2147483647}, {1, -2147483648LL}})),
        good("range_edges_judged_by_value", "1 -0000000000002147483648 +0002147483647",
             program({{-1, 2147483647}})),
        // An input that can never match is written as -1 or 1024.
        good("inputs_outside_0_to_1023",
             "7 -1 1 -5 2 1023 3 1024 4 5000 5 -2147483648 6 2147483647 7",
             program({{-1, 1}, {-1, 2}, {1023, 3}, {1024, 4}, {1024, 5}, {-1, 6}, {1024, 7}})),

        // A pair cut short: no block for it, no trailer for its case.
        bad("input_missing", "2 3 4", program({{3, 4}}, false),
            "line 1: expected the input of pair 2 of 2 in case 1, found end of input"),
        bad("output_missing", "1 3", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found end of input"),
        bad("end_line_is_the_last_line", "1\n3\n\n", "",
            "line 3: expected the output of pair 1 of 1 in case 1, found end of input"),
        bad("junk_in_second_case", "1 5 6 1 3 x", program({{5, 6}}),
            "line 1: expected the output of pair 1 of 1 in case 2, found 'x'"),
        bad("junk_count", "1 3 4\n\nabc def 1 2", program({{3, 4}}),
            "line 3: expected the count of case 2, found 'abc'"),
        bad("sign_then_letter", "1 3 4 -x", program({{3, 4}}),
            "line 1: expected the count of case 2, found '-x'"),
        bad("sign_then_space", "+ 1 2", "", "line 1: expected the count of case 1, found '+'"),
        bad("sign_at_end", "1 3 -", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '-'"),
        bad("double_sign", "1 --3 4", "",
            "line 1: expected the input of pair 1 of 1 in case 1, found '--3'"),
        bad("nul_byte", std::string("1 3 \0", 5), "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '\\x00'"),
        bad("byte_order_mark",
            "\xef\xbb\xbf"
            "2 3 4",
            "",
            "line 1: expected the count of case 1, found '\\xEF\\xBB\\xBF2', which starts with "
            "a UTF-8 byte-order mark"),
        bad("byte_order_mark_alone_on_its_line", "\xef\xbb\xbf\n1 3 40\n", "",
            "line 1: expected the count of case 1, found '\\xEF\\xBB\\xBF', which starts with a "
            "UTF-8 byte-order mark"),
        // The white-space class ends at \r (0x0D); DEL is no printable byte.
        bad("shift_out_inside",
            "1 3 4\x0e"
            "5",
            "", "line 1: expected the output of pair 1 of 1 in case 1, found '4\\x0E5'"),
        bad("delete_byte", "1 3 \x7f", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '\\x7F'"),
        bad("non_ascii", "1 3 \xc3\xa9", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '\\xC3\\xA9'"),
        // Out of range, judged by value.
        bad("count_too_large", "\n\n\n\n\n\n99999999999", "",
            "line 7: count 99999999999 of case 1 is out of range: a count is at most 2147483647"),
        bad("count_just_too_large", "1 3 4 2147483648", program({{3, 4}}),
            "line 1: count 2147483648 of case 2 is out of range: a count is at most 2147483647"),
        bad("count_too_small", "-2147483649 1 2", "",
            "line 1: count -2147483649 of case 1 is out of range: a count is at least -2147483648"),
        bad("plus_too_large", "1 3 +2147483648", "",
            "line 1: output 2147483648 of pair 1 of 1 in case 1 is out of range: an output is at "
            "most 2147483647"),
        bad("input_too_large", "1 3 4 1 2147483648 0", program({{3, 4}}),
            "line 1: input 2147483648 of pair 1 of 1 in case 2 is out of range: an input is at "
            "most 2147483647"),
        bad("ten_digits_too_large", "1 3 4294967296 0", "",
            "line 1: output 4294967296 of pair 1 of 1 in case 1 is out of range: an output is at "
            "most 2147483647"),
        bad("ten_digits_too_small", "1 -2147483649 0", "",
            "line 1: input -2147483649 of pair 1 of 1 in case 1 is out of range: an input is at "
            "least -2147483648"),
        bad("eleven_digits_then_blank", "1 3 12345678901 0", "",
            "line 1: output 12345678901 of pair 1 of 1 in case 1 is out of range: an output is at "
            "most 2147483647"),
        bad("output_too_small", "1 0 -0002147483649", "",
            "line 1: output -2147483649 of pair 1 of 1 in case 1 is out of range: an output is at "
            "least -2147483648"),
        bad("hundred_thousand_digits", "1 3 1" + hundred_k_zeros, "",
            "line 1: output 100000000000000000... of pair 1 of 1 in case 1 is out of range: an "
            "output is at most 2147483647"),

        // A number ends at white space, a sign or the end of the input; digits
        // glued to anything else make one bad token, quoted whole.
        good("sign_ends_a_number", "2 3+4 5-6 0", program({{3, 4}, {5, -6}})),
        good("junk_after_the_end_marker_unread", "1 3 4 0 ;", program({{3, 4}})),
        bad("exponent", "1 3 1e3", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '1e3'"),
        bad("decimal_point", "1 3 3.5", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '3.5'"),
        bad("letter_after_digits", "1 3 4x 0", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '4x'"),
        bad("hex_count_is_no_end_marker", "0x2 3 40 7 90", "",
            "line 1: expected the count of case 1, found '0x2'"),
        bad("glued_counts", "0.5", "", "line 1: expected the count of case 1, found '0.5'"),
        bad("glued_count_letters", "0abc", "",
            "line 1: expected the count of case 1, found '0abc'"),
        bad("glued_negative_count", "-1e3", "",
            "line 1: expected the count of case 1, found '-1e3'"),
        bad("end_marker_glued", "1 3 4 0;", program({{3, 4}}),
            "line 1: expected the count of case 2, found '0;'"),
        bad("junk_runs_to_white_space", "1 3 1e3-4+x\ty", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '1e3-4+x'"),
        bad("out_of_range_glued_is_junk", "1 3 99999999999x", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '99999999999x'"),
        bad("control_byte_inside", "1 3 4\x01z", "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '4\\x01z'"),
        bad("long_token_cut_after_24_bytes", "1 3 " + std::string(30, 'x'), "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '" + std::string(24, 'x') +
                "...'"),
        bad("token_of_exactly_24_bytes", "1 3 " + std::string(24, 'y'), "",
            "line 1: expected the output of pair 1 of 1 in case 1, found '" + std::string(24, 'y') +
                "'"),
        bad("bare_sign_before_sign", "1 3 4 -+5", program({{3, 4}}),
            "line 1: expected the count of case 2, found '-+5'"),

        // The largest count: pairs are numbered up to it.
        bad("largest_count", "2147483647 5 6 7 8 x", program({{5, 6}, {7, 8}}, false),
            "line 1: expected the input of pair 3 of 2147483647 in case 1, found 'x'")),
    [](const auto &info) { return std::string(info.param.name); });

// After the end marker a seekable standard input is left just past it, for
// the next command that shares it; not after an error.
TEST(input_offset, left_just_past_the_end_marker) {
  struct round {
    std::string input;
    off_t want;  // -1: the end of the input
  };
  // The marker ends a read chunk, and straddles two.
  const std::string pad(65536 - std::string("1 3 4 0").size(), ' ');
  for (const round &t :
       {round{"1 3 40 0 REST", 8}, round{pad + "1 3 4 0", 65536},
        round{pad + "1 3 4 -0 REST", 65537}, round{"1 3 40 0", 8}, round{"1 3 40 x REST", -1}}) {
    SCOPED_TRACE(t.input.substr(t.input.size() > 20 ? t.input.size() - 20 : 0));
    const int fd = memfd_create("input", 0);
    ASSERT_EQ(write(fd, t.input.data(), t.input.size()), static_cast<ssize_t>(t.input.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    wiring w;
    w.in = fd;
    const result r = run_binary("", w);
    EXPECT_EQ(r.status, t.want < 0 ? 2 : 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), t.want < 0 ? static_cast<off_t>(t.input.size()) : t.want);
    close(fd);
  }
}

// Standard input among other operands: its marker ends it, it is left just
// past the marker, and the next operand is read.
TEST(input_offset, left_just_past_the_marker_when_operands_follow) {
  const scratch_dir dir({{std::string("b.in"), std::string("1 7 90 0")}});
  const std::string input = "1 3 40 0 REST";
  const int fd = memfd_create("input", 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  wiring w;
  w.in = fd;
  w.args = {"-", "b.in"};
  w.dir = dir.path;
  const result r = run_binary("", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, program({{3, 40}}) + program({{7, 90}}));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 8);
  close(fd);
}

// Standard input named again, on a pipe: a pipe cannot be sought back, yet
// the later "-" starts just past the marker, as it does where it can seek.
// What the pipe gave past the last marker that no "-" uses is dropped,
// untold: how much of it one read took depends on how the writer's writes
// fell, and one input must give one status.
TEST(input_offset, a_pipe_named_again_goes_on_past_the_marker) {
  const scratch_dir dir({{std::string("b.in"), std::string("1 5 6 0")}});
  struct row {
    std::vector<std::string> args;
    std::string want;
    std::string err;
    std::string input = "1 3 40 0\n1 7 90 0 1 2 3";
    int status = -1;  // -1: 0, or 1 where err says something was left
  };
  const std::string lost;  // dropped, untold
  const row rows[] = {
      {{"-", "-"}, program({{3, 40}}) + program({{7, 90}}), lost},
      {{"-", "b.in", "-"}, program({{3, 40}}) + program({{5, 6}}) + program({{7, 90}}), lost},
      {{"-", "-", "-"}, program({{3, 40}}) + program({{7, 90}}) + program({{2, 3}}), ""},
      {{"-"}, program({{3, 40}}), lost},
      // The second "-" used every byte the first left: nothing lost, no line.
      {{"-", "-"}, program({{3, 40}}) + program({{7, 90}}), "", "1 3 40 0\n1 7 90 0\n"},
      // Kept bytes are served once: a third "-" finds the pipe at its end.
      {{"-", "-", "-"}, program({{1, 1}}) + program({{2, 2}}), "", "1 1 1 0 1 2 2\n"},
      // A sign can end a marker: what is kept begins with it, not a blank.
      {{"-", "-"},
       program({{1, 1}}),
       "stackgen: line 1: expected the count of case 2, found '-'\n",
       "1 1 1 0-",
       2},
      {{"-", "-", "-"}, program({{1, 1}}) + program({{2, 2}}), "", "1 1 1 0+1 2 2\n"},
  };
  for (const row &t : rows) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], t.input.data(), t.input.size()), static_cast<ssize_t>(t.input.size()));
    close(p[1]);
    wiring w;
    w.in = p[0];
    w.args = t.args;
    w.dir = dir.path;
    const result r = run_binary("", w);
    close(p[0]);
    EXPECT_EQ(r.status, t.status >= 0 ? t.status : t.err.empty() ? 0 : 1) << t.args.size();
    EXPECT_EQ(r.err, t.err) << t.args.size();
    EXPECT_TRUE(r.out == t.want) << t.args.size() << " operands, " << r.out.size() << " bytes";
  }
}

// Past its end marker a FILE that can wait (a FIFO, a pipe, a terminal) is
// never read: the program is out, and the run ended, while its writer
// still holds it open, waiting for the answer.
TEST(after_the_marker, an_input_that_can_wait_is_not_waited_on) {
  for (const char *how : {"a named FIFO", "/dev/stdin, a pipe", "-, a pipe", "no operand"}) {
    SCOPED_TRACE(how);
    const scratch_dir dir;
    const bool fifo = how[0] == 'a';
    int p[2] = {-1, -1};
    wiring w;
    w.dir = dir.path;
    if (fifo) {
      ASSERT_EQ(mkfifo((dir.path + "/q").c_str(), 0644), 0);
      w.args = {"q"};
    } else {
      ASSERT_EQ(pipe(p), 0);
      w.in = p[0];
      if (how[0] != 'n')
        w.args = {how[0] == '/' ? "/dev/stdin" : "-"};
    }
    child c = start("", w);
    // The FIFO's writer waits for stackgen to open it, as a co-process would.
    const int writer = fifo ? open((dir.path + "/q").c_str(), O_WRONLY) : p[1];
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "1 3 40 0\n", 9), 9);
    const result r = finish(c, 10000);  // killed there if it waits for the writer
    close(writer);
    if (!fifo)
      close(p[0]);
    EXPECT_EQ(r.signal, 0) << "it waited on its input after the marker";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, program({{3, 40}}));
  }
}

// One input, one status: text after the marker is told in a named regular
// file wherever it stands, and never through a pipe, however the writer's
// writes fall and however far past the marker it stands.
TEST(after_the_marker, one_input_gives_one_status) {
  const std::string two = "1 3 40 0\n1 7 90 0\n";
  for (int i = 0; i < 120; ++i) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.in = p[0];
    child c = start("", w);
    const std::size_t cut = i % 3 == 0 ? two.size() : 9;  // as `cat a b` may write it
    ASSERT_EQ(write(p[1], two.data(), cut), static_cast<ssize_t>(cut));
    if (i % 3 == 2)
      usleep(1000);
    ASSERT_EQ(write(p[1], two.data() + cut, two.size() - cut),
              static_cast<ssize_t>(two.size() - cut));
    close(p[1]);
    const result r = finish(c);
    close(p[0]);
    ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    ASSERT_EQ(r.out, program({{3, 40}})) << "run " << i;
  }
  const std::string told =
      "stackgen: t.in:1: the end marker 0 leaves '7' and what follows unread: a count of zero or "
      "less ends a FILE\n";
  for (const std::size_t gap : {std::size_t{1}, std::size_t{65528}, std::size_t{200000}}) {
    SCOPED_TRACE(gap);
    const std::string text = "1 3 40 0" + std::string(gap, ' ') + "7";
    const scratch_dir dir({{std::string("t.in"), text}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.in = p[0];
    child c = start("", w);
    close(p[0]);  // stackgen's alone: once it ends, a write fails rather than waits
    const std::string &piped = text;  // more than a pipe holds: written as stackgen reads
    std::size_t at = 0;
    while (at < piped.size()) {
      const ssize_t n = write(p[1], piped.data() + at, piped.size() - at);
      if (n <= 0)
        break;  // stackgen ended and closed its end
      at += static_cast<std::size_t>(n);
    }
    close(p[1]);
    result r = finish(c);
    EXPECT_EQ(r.status, 0) << "through a pipe";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, program({{3, 40}}));
    wiring named;
    named.args = {"t.in"};
    named.dir = dir.path;
    r = run_binary("", named);
    EXPECT_EQ(r.status, 1) << "a named file";
    EXPECT_EQ(r.err, told);
    EXPECT_EQ(r.out, program({{3, 40}}));
  }
}

// Tokens and white space of every length, so that the reader's chunk
// boundaries fall everywhere inside them.
TEST(reader, tokens_straddle_chunk_boundaries) {
  std::mt19937 rng(7);
  const char *blanks[] = {" ", "\n", "\t", "\r\n", "   ", "\v\f"};
  auto token = [&](std::int64_t v) {
    std::string s = v < 0 ? "-" : (rng() % 4 == 0 ? "+" : "");
    s += std::string(rng() % 8 == 0 ? rng() % 40 : 0, '0');
    s += std::to_string(v < 0 ? -v : v);
    s += blanks[rng() % 6];
    if (rng() % 64 == 0)
      s += std::string(rng() % 3000, ' ');
    return s;
  };
  std::string input, want;
  for (int case_number = 0; case_number < 30; ++case_number) {
    const int n = 1 + static_cast<int>(rng() % 2000);
    input += token(n);
    pairs ps;
    for (int i = 0; i < n; ++i) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 1024);
      const std::int64_t b = static_cast<std::int64_t>(rng()) - 2147483648LL;
      input += token(a) + token(b);
      ps.push_back({a, b});
    }
    want += program(ps);
  }
  ASSERT_GT(input.size(), 8u * 65536);
  const result r = run_binary(input + "0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == want) << "output differs from the expected text";
}

TEST(reader, tokens_and_blanks_longer_than_a_chunk) {
  const result r = run_binary("1 " + hundred_k_zeros + "3" + std::string(200000, ' ') + "-" +
                              hundred_k_zeros + "4 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, program({{3, -4}}));
}

TEST(reader, counts_lines_across_chunks) {
  const result r = run_binary(std::string(200000, '\n') + "1 2 3\nx");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, program({{2, 3}}));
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
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, program({{3, -4}, {5, 6}, {1023, -2147483648LL}}));
  EXPECT_EQ(r.err, "stackgen: line 3: expected the input of pair 1 of 2 in case 2, found 'x'\n");
}

// Each input arrives in two reads, split at every offset in turn, so that
// a read ends inside every kind of number, its sign and the white space.
TEST(reader, a_read_ends_at_every_offset) {
  struct round {
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const round rounds[] = {
      {"2 1023 -2147483648\r\n1000 +0001234567 0", 0,
       program({{1023, -2147483648LL}, {1000, 1234567}}), ""},
      {"1 7 -12345678901", 2, "",
       "stackgen: line 1: output -12345678901 of pair 1 of 1 in case 1 is out of range: an output "
       "is at least -2147483648\n"},
      {"1 7 12345678x 0", 2, "",
       "stackgen: line 1: expected the output of pair 1 of 1 in case 1, found '12345678x'\n"},
  };
  for (const round &t : rounds) {
    for (std::size_t at = 1; at < t.input.size(); ++at) {
      SCOPED_TRACE(t.input.substr(0, at) + "|" + t.input.substr(at));
      int writer = -1;
      wiring w;
      w.in = packet_pipe(&writer);
      child c = start("", w);
      close(w.in);
      ASSERT_EQ(write(writer, t.input.data(), at), static_cast<ssize_t>(at));
      const std::size_t rest = t.input.size() - at;
      ASSERT_EQ(write(writer, t.input.data() + at, rest), static_cast<ssize_t>(rest));
      close(writer);
      const result r = finish(c);
      EXPECT_EQ(r.status, t.status);
      EXPECT_EQ(r.out, t.out);
      EXPECT_EQ(r.err, t.err);
    }
  }
}

}  // namespace
