// --short: the text as the manual states it, its line counts, and its
// programs run on the model machine at the edges the text turns on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "case_text.h"
#include "harness.h"
#include "machine.h"
#include "program_text.h"
#include "short_form.h"

namespace {

// A run of n pairs from input a, each with output b.
pairs run_of(std::int64_t a, std::int64_t n, std::int64_t b) {
  pairs ps;
  for (std::int64_t i = 0; i < n; ++i)
    ps.push_back({a + i, b});
  return ps;
}

pairs operator+(pairs l, const pairs &r) {
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

struct line_row {
  const char *name;
  pairs ps;
  std::size_t lines;  // the case's, its empty line among them
};

// The lines a case takes: blocks of 10 while every output so far is at or
// above zero, 12 from the first that is not, a run one block, 1024 * b
// split where it is no 32-bit operand, the trailer's 4 lines or 12.
TEST(short_form, each_case_takes_the_lines_the_manual_gives) {
  const line_row rows[] = {
      {"a pair", {{3, 40}}, 10 + 4},
      {"pairs that change nothing", {{3, 0}, {2000, 5}, {-1, 7}, {1024, 1}}, 4},
      {"a run", run_of(3, 3, 7), 10 + 4},
      {"a run of 512", run_of(0, 512, 1), 10 + 4},
      {"a run of 513", run_of(0, 513, 1), 12 + 4},
      {"every input, one output", run_of(0, 1024, -9), 12 + 12},
      {"12 lines from the first negative output", {{3, -1}, {5, 2}, {6, 3}}, 10 + 12 + 12 + 12},
      {"a sum back at zero keeps the plain trailer", {{3, -1}, {3, 1}}, 10 + 12 + 4},
      {"output 2^21 - 1 is one operand", {{3, 2097151}}, 10 + 4},
      {"output 2^21 is split", {{3, 2097152}}, 12 + 4},
      {"output -2^21 is one operand", {{3, -2097152}}, 10 + 12},
      {"output -2^21 - 1 is split", {{3, -2097153}}, 12 + 12},
      // A block is written once the next pair is read (the inline path),
      // or at the case's end: the edges again, each with a pair after it.
      {"2^21 - 1 one operand, a pair after", {{3, 2097151}, {5, 1}}, 10 + 12 + 4},
      {"2^21 split, a pair after", {{3, 2097152}, {5, 1}}, 12 + 12 + 4},
      {"-2^21 one operand, a pair after", {{3, -2097152}, {5, 1}}, 10 + 12 + 12},
      {"-2^21 - 1 split, a pair after", {{3, -2097153}, {5, 1}}, 12 + 12 + 12},
      {"a sum back in range, the shorter lines again",
       {{3, 2097152}, {3, -2097152}, {5, 1}, {7, 1}},
       12 + 12 + 10 + 10 + 4},
      {"the extremes", {{0, INT_MAX}, {1, INT_MIN}}, 12 + 14 + 12},
      {"a run cut by a gap", run_of(3, 2, 7) + run_of(6, 2, 7), 10 + 10 + 4},
      {"a run cut by another output", run_of(3, 2, 7) + run_of(5, 2, 8), 10 + 10 + 4},
      {"a run cut by a repeated input", run_of(3, 3, 7) + run_of(4, 2, 7), 10 + 10 + 4},
      {"a run not cut by a pair that changes nothing",
       pairs{{3, 7}, {4, 0}, {9999, 7}, {4, 7}, {5, 7}}, 10 + 4},
      {"a falling run is no run", {{5, 7}, {4, 7}, {3, 7}}, 30 + 4},
  };
  for (const line_row &row : rows) {
    SCOPED_TRACE(row.name);
    wiring w;
    w.args = {"--short"};
    const result r = run_binary(input_of({row.ps}), w);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, short_text(row.ps));
    EXPECT_EQ(lines_in(r.out), row.lines);
  }
}

// A run held when its case ends, or when the next case starts with the
// input that would go on with it, is its own case's.
TEST(short_form, a_run_ends_with_its_case) {
  const std::vector<pairs> cases = {run_of(3, 2, 7), run_of(5, 2, 7), {{7, 7}}};
  wiring w;
  w.args = {"--short"};
  const result r = run_binary(input_of(cases), w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, short_text(cases[0]) + short_text(cases[1]) + short_text(cases[2]));
}

// Input that stops within a case: the text written covers every pair read,
// the run held among them, and no trailer follows.
TEST(short_form, bad_input_within_a_case_writes_the_run_held) {
  wiring w;
  w.args = {"--short"};
  const result r = run_binary("4 3 7 4 7 5 x", w);
  EXPECT_EQ(r.status, 2);
  short_program p;
  std::string want = p.take(3, 7);
  want += p.take(4, 7);
  want += p.cut();
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(lines_in(r.out), 10u);
  EXPECT_NE(r.err.find("expected the output of pair 3 of 4 in case 1, found 'x'"),
            std::string::npos)
      << r.err;
}

// Every start value on every machine of the width, for cases whose values
// all fit: the listed output (the sum for an input listed again), or 0.
void right_everywhere(const pairs &ps, const std::string &text, int bits) {
  std::map<std::int64_t, std::int64_t> want;
  for (const auto &[a, b] : ps)
    want[a] += b;
  const std::vector<instr> code = parse(text.substr(0, text.size() - 1));  // the empty line off
  for (const machine &m : machines_of(bits)) {
    for (std::int64_t x = 0; x < 1024; ++x) {
      const auto it = want.find(x);
      ASSERT_EQ(execute(code, x, m), it == want.end() ? 0 : it->second)
          << bits << " bits, DIV " << (m.div_toward_zero ? "toward zero" : "down") << ", MOD "
          << (m.mod_toward_zero ? "toward zero" : "down") << ", start value " << x;
    }
  }
}

// The edges of the 32-bit machine, where the shorter first lines would
// leave the width: a sum of 2^21 - 2 keeps them, 2^21 - 1 (x = 1023 then
// holds 2^31 - 1) takes the longer ones; and the least sum, -2^21, with
// blocks and the exact trailer after it.
TEST(short_form, exact_at_the_ends_of_32_bits) {
  const std::vector<pairs> cases = {
      {{1023, 2097150}, {0, 5}, {512, 6}, {1000, 1}},
      {{1023, 2097151}, {0, 5}, {512, 6}, {1000, 1}},
      {{1023, 2097151}, {1023, -2097151}, {0, 5}},
      {{0, -2097152}, {1023, -2097152}, {1, 3}, {1, -3}, {2, 1}},
      {{1, -2097152}, {1022, 2097151}, {0, 1}},
  };
  wiring w;
  w.args = {"--short", "--check=32"};
  const result r = run_binary(input_of(cases), w);
  ASSERT_EQ(r.status, 0) << r.err;  // the notes of the inputs listed again alone
  EXPECT_EQ(r.err.find(" bits"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("below zero"), std::string::npos) << r.err;
  std::size_t at = 0;
  for (const pairs &ps : cases) {
    const std::string want = short_text(ps);
    ASSERT_EQ(r.out.substr(at, want.size()), want);
    at += want.size();
    right_everywhere(ps, want, 32);
  }
}

// One process, two runs (as the fuzz targets make them): the second knows
// nothing of the first's sums. Here an earlier 5 for input 5 would hide
// the later -3's sum below zero, and its exact trailer.
TEST(short_form, a_second_run_in_one_process_starts_with_no_sums) {
  auto text_of = [](short_state &s, std::int32_t b) {
    char buf[2 * short_form_most];
    form_init(s);
    form_case(s);
    char *end = form_pair(s, buf, 5, b);
    end = form_end(s, end);
    return std::string(buf, end);
  };
  static short_state used{};
  static short_state fresh{};
  text_of(used, 5);
  const std::string again = text_of(used, -3);
  EXPECT_EQ(again, text_of(fresh, -3));
  EXPECT_EQ(again, short_text({{5, -3}}));
}

TEST(golden, short_example) {
  const std::string input = contents_of(SOURCE_DIR "/examples/example.in");
  const std::string expected = contents_of(SOURCE_DIR "/tests/golden/example-short.out");
  ASSERT_FALSE(input.empty() || expected.empty());
  wiring w;
  w.args = {"--short"};
  const result r = run_binary(input, w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
}

}  // namespace
