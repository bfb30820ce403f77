// The program check: each finding and the closing count as the README words
// them, and the two sides of its guarantee against the model machine: a
// case without a finding ends right on every machine of the width, and
// each finding is true of the case it is reported for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "gen.h"
#include "harness.h"
#include "machine.h"
#include "manual_words.h"
#include "program_text.h"
#include "wide_value.h"

namespace {

// The words of each finding, as the manual gives them.
std::string outside(std::int64_t a) {
  return "input " + std::to_string(a) + " is outside 0..1023: this pair never matches";
}

std::string again(std::int64_t a, std::int64_t sum) {
  return "input " + std::to_string(a) +
         " is listed again: the program ends with the sum of its outputs, " + std::to_string(sum) +
         " so far";
}

// What a note told once for its kind in a case adds: how many more of the
// kind there were, pairs outside 0..1023 or inputs listed again.
std::string and_more(std::int64_t n, const char *what) {
  return "; and so for " + std::to_string(n) + " more " + what + (n == 1 ? "" : "s") +
         " in this case";
}

// What a machine of `bits` holds, and the way out for a value needing n.
std::string fits_and_way(int bits, const char *what, int n) {
  const std::int64_t top = std::int64_t{1} << (bits - 11);
  return std::to_string(bits) + " bits hold " + what + " " + std::to_string(-top) + ".." +
         std::to_string(top - 1) + "; " +
         (n <= 64 ? "for a wider machine, use --check=" + std::to_string(n)
                  : std::string("no 64-bit machine holds it"));
}

std::string too_wide_output(std::int64_t x, std::int64_t b, int bits) {
  const wide v = wide{1024} * b;
  return "with start value " + std::to_string(x) + " the program computes 1024 * " +
         std::to_string(b) + " = " + decimal(v) + ", which needs " + std::to_string(bits_for(v)) +
         " bits: " + fits_and_way(bits, "outputs", bits_for(v));
}

std::string held(std::int64_t x, std::int64_t sum) {
  return "with start value " + std::to_string(x) + " the program holds " + std::to_string(x) +
         " + 1024 * " + std::to_string(sum) + " = " + decimal(x + wide{1024} * sum);
}

std::string too_wide_sum(std::int64_t x, std::int64_t sum, int bits) {
  const int n = bits_for(x + wide{1024} * sum);
  return held(x, sum) + ", which needs " + std::to_string(n) +
         " bits: " + fits_and_way(bits, "sums of outputs", n);
}

std::string below_zero(std::int64_t x, std::int64_t sum) {
  return held(x, sum) +
         ", below zero: exact where DIV and MOD both round down, perhaps not where either rounds "
         "toward zero";
}

// Each kind's words in the closing count, one and many, in the kinds'
// order, as the manual gives them.
const std::vector<std::pair<std::string, std::string>> manual_words =
    kind_words_from_manual(SOURCE_DIR "/docs/stackgen.1");

// What the closing count says: the width, the findings of each kind, by
// its name, how many were shown, the cases with some and the cases read.
struct count {
  int bits = 32;
  std::map<std::string, int> of;
  int shown = 0;
  int cases_with = 0;
  int cases = 0;
};

// The closing count's words. The rows make them when the tests are set up,
// before any runs: what is wrong here goes into the words, so that the rows
// that use them fail, not the whole test program.
std::string summary(const count &c) {
  const int bits = c.bits, shown = c.shown, with = c.cases_with, cases = c.cases;
  int all = 0;
  std::string kinds;
  // In the program's order of kinds, each in the manual's words.
  const auto table = finding_kinds();
  std::size_t named = 0;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const auto it = c.of.find(table[k].name);
    named += it == c.of.end() ? 0 : 1;
    const int n = it == c.of.end() ? 0 : it->second;
    all += n;
    static const std::pair<std::string, std::string> unworded = {
        "(a kind the manual does not word)", "(a kind the manual does not word)"};
    const auto &words = k < manual_words.size() ? manual_words[k] : unworded;
    if (n != 0)
      kinds += (kinds.empty() ? " " : ", ") + std::to_string(n) + " " +
               (n == 1 ? words.first : words.second);
  }
  if (named != c.of.size())
    kinds += " (and a count for a kind the program does not have)";
  return "--check=" + std::to_string(bits) + ": " + std::to_string(all) + " finding" +
         (all == 1 ? "" : "s") + (shown < all ? " (" + std::to_string(shown) + " shown)" : "") +
         " in " + std::to_string(with) + " of " + std::to_string(cases) + " case" +
         (cases == 1 ? "" : "s") + ":" + kinds;
}

// Every kind the check knows has its words in the manual, in the
// program's order, and the program's table words each as the manual does:
// a kind added without them fails here.
TEST(check, every_kind_has_its_words) {
  const auto table = finding_kinds();
  ASSERT_EQ(manual_words.size(), table.size())
      << "the manual's list of kinds and the program's differ in number";
  for (std::size_t k = 0; k < manual_words.size(); ++k) {
    SCOPED_TRACE(table[k].name);
    EXPECT_EQ(table[k].one, manual_words[k].first);
    EXPECT_EQ(table[k].many, manual_words[k].second);
  }
}

struct check_case {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::vector<std::string> err;  // every line, each without "stackgen: " and the line feed
};

void PrintTo(const check_case &c, std::ostream *os) { *os << testing::PrintToString(c.input); }

class findings : public testing::TestWithParam<check_case> {};

TEST_P(findings, are_reported_and_the_text_stays_the_same) {
  const check_case &c = GetParam();
  wiring plain, checked;
  checked.args = c.args;
  const result want = run_binary(c.input, plain);
  const result r = run_binary(c.input, checked);
  EXPECT_EQ(r.status, c.status);
  std::string err;
  for (const std::string &line : c.err)
    err += "stackgen: " + line + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_TRUE(r.out == want.out) << "the text differs from that without --check";
}

// One case read, one finding reported on line 1, and the count.
check_case one(const char *name, int bits, std::string input, const std::string &words,
               const char *kind) {
  return {name,
          {"--check=" + std::to_string(bits)},
          std::move(input),
          1,
          {"line 1: case 1: " + words,
           summary({.bits = bits, .of = {{kind, 1}}, .shown = 1, .cases_with = 1, .cases = 1})}};
}

// One case read, one note on line 1, and the count: notes alone leave the
// status 0.
check_case note(const char *name, int bits, std::string input, const std::string &words,
                const char *kind) {
  check_case c = one(name, bits, std::move(input), words, kind);
  c.status = 0;
  return c;
}

check_case clean(const char *name, int bits, std::string input) {
  return {name, {"--check=" + std::to_string(bits)}, std::move(input), 0, {}};
}

INSTANTIATE_TEST_SUITE_P(
    check, findings,
    testing::Values(
        clean("clean", 32, "2 3 40 7 90 0"),
        // With start value 0 the value stays a multiple of 1024: exact either way.
        clean("negative_output_for_start_value_0", 32, "1 0 -5"),
        clean("fits_32_bits", 32, "1 3 2097151"), clean("fits_33_bits", 33, "1 3 2097152"),
        clean("fits_64_bits", 64, "2 3 2097151 4 2147483647"),
        clean("lowest_that_fits", 32, "1 0 -2097152"),
        one("below_zero", 32, "2 3 -40 7 90 0", below_zero(3, -40), "below-zero"),
        one("below_zero_at_the_top", 32, "1 1023 -1", below_zero(1023, -1), "below-zero"),
        one("lowest_and_below_zero", 32, "1 3 -2097152", below_zero(3, -2097152), "below-zero"),
        one("wider_than_32_bits", 32, "1 0 2097152 0", too_wide_output(0, 2097152, 32), "too-wide"),
        one("just_too_wide", 32, "1 3 2097152", too_wide_output(3, 2097152, 32), "too-wide"),
        // The machine faults before the value could go below zero: no such finding.
        one("too_low_is_no_value_below_zero", 32, "1 3 -2097153", too_wide_output(3, -2097153, 32),
            "too-wide"),
        one("least_output_at_32_bits", 32, "1 9 -2147483648", too_wide_output(9, -2147483648LL, 32),
            "too-wide"),
        // Notes alone: the status 0. Each kind once a case, after the case,
        // at its first pair, with how many more there were.
        check_case{"listed_twice",
                   {"--check"},
                   "2\n3 40\n3 50",
                   0,
                   {"line 3: case 1: " + again(3, 90), summary({.bits = 32,
                                                                .of = {{"listed-again", 1}},
                                                                .shown = 1,
                                                                .cases_with = 1,
                                                                .cases = 1})}},
        note("input_outside", 32, "1 5000 7", outside(5000), "outside"),
        note("sum_fits_64_bits", 64, "2 5 2147483647 5 2147483647", again(5, 4294967294LL),
             "listed-again"),
        check_case{"listed_again_with_more",
                   {"--check"},
                   "6 3 1 3 2 5 1 5 2 9 4\n9 6",
                   0,
                   {"line 1: case 1: " + again(3, 3) + and_more(2, "input"),
                    summary({.bits = 32,
                             .of = {{"listed-again", 3}},
                             .shown = 3,
                             .cases_with = 1,
                             .cases = 1})}},
        // Findings: at their pairs, as found; the notes of the case after them.
        check_case{"sum_too_wide",
                   {"--check"},
                   "2 5 2000000 5 200000",
                   1,
                   {"line 1: case 1: " + too_wide_sum(5, 2200000, 32),
                    "line 1: case 1: " + again(5, 2200000),
                    summary({.bits = 32,
                             .of = {{"listed-again", 1}, {"too-wide", 1}},
                             .shown = 2,
                             .cases_with = 1,
                             .cases = 1})}},
        // Listed again, then twice more: each output counts toward the sum
        // that grows too wide, whichever pair it is.
        check_case{
            "sum_too_wide_at_the_fourth",
            {"--check"},
            "4 5 1 5 1 5 2000000 5 200000",
            1,
            {"line 1: case 1: " + too_wide_sum(5, 2200002, 32), "line 1: case 1: " + again(5, 2),
             summary({.bits = 32,
                      .of = {{"listed-again", 1}, {"too-wide", 1}},
                      .shown = 2,
                      .cases_with = 1,
                      .cases = 1})}},
        // Below zero; then the block too wide; listed again, told after.
        check_case{"three_kinds_for_one_input",
                   {"--check"},
                   "3 3 -40 7 90 3 2097152 0",
                   1,
                   {"line 1: case 1: " + below_zero(3, -40),
                    "line 1: case 1: " + too_wide_output(3, 2097152, 32),
                    "line 1: case 1: " + again(3, 2097112),
                    summary({.bits = 32,
                             .of = {{"listed-again", 1}, {"too-wide", 1}, {"below-zero", 1}},
                             .shown = 3,
                             .cases_with = 1,
                             .cases = 1})}},
        // Every input outside 0..1023 is counted, not only the first.
        check_case{
            "every_input_outside",
            {"--check"},
            "3 5000 1 -3 1 2000 1",
            0,
            {"line 1: case 1: " + outside(5000) + and_more(2, "pair"),
             summary(
                 {.bits = 32, .of = {{"outside", 3}}, .shown = 3, .cases_with = 1, .cases = 1})}},
        // --all-notes tells each note at its pair.
        check_case{
            "every_input_outside_told",
            {"--check", "--all-notes"},
            "3 5000 1 -3 1 2000 1",
            0,
            {"line 1: case 1: " + outside(5000), "line 1: case 1: " + outside(-3),
             "line 1: case 1: " + outside(2000),
             summary(
                 {.bits = 32, .of = {{"outside", 3}}, .shown = 3, .cases_with = 1, .cases = 1})}},
        check_case{"each_note_told_where_found",
                   {"--check", "--all-notes"},
                   "3 3 -40 7 90 3 2097152 0",
                   1,
                   {"line 1: case 1: " + below_zero(3, -40), "line 1: case 1: " + again(3, 2097112),
                    "line 1: case 1: " + too_wide_output(3, 2097152, 32),
                    summary({.bits = 32,
                             .of = {{"listed-again", 1}, {"too-wide", 1}, {"below-zero", 1}},
                             .shown = 3,
                             .cases_with = 1,
                             .cases = 1})}},
        // One line a kind and input in a case, the notes one a kind; the
        // count covers every case.
        check_case{"reported_once_for_an_input_in_a_case",
                   {"--check"},
                   "4 3 -1 3 -2 3 -3 9 -1\n3 -1 -1 2000 5 1024 0\n1 3 -1\n1 4 4",
                   1,
                   {"line 1: case 1: " + below_zero(3, -1), "line 1: case 1: " + below_zero(9, -1),
                    "line 1: case 1: " + again(3, -3),
                    "line 2: case 2: " + outside(-1) + and_more(2, "pair"),
                    "line 3: case 3: " + below_zero(3, -1),
                    summary({.bits = 32,
                             .of = {{"outside", 3}, {"listed-again", 1}, {"below-zero", 3}},
                             .shown = 7,
                             .cases_with = 3,
                             .cases = 4})}},
        // A cap: the lines stop, the count goes on.
        check_case{"max_findings",
                   {"--check", "--max-findings=2"},
                   "1 5 -1\n1 5 -1\n1 5 -1\n",
                   1,
                   {"line 1: case 1: " + below_zero(5, -1), "line 2: case 2: " + below_zero(5, -1),
                    summary({.bits = 32,
                             .of = {{"below-zero", 3}},
                             .shown = 2,
                             .cases_with = 3,
                             .cases = 3})}},
        // The cap counts lines: a note's line shows all it stands for.
        check_case{"max_findings_counts_lines",
                   {"--check", "--max-findings=2"},
                   "4 5000 1 -3 1 3 -1 6 -1\n",
                   1,
                   {"line 1: case 1: " + below_zero(3, -1), "line 1: case 1: " + below_zero(6, -1),
                    summary({.bits = 32,
                             .of = {{"outside", 2}, {"below-zero", 2}},
                             .shown = 2,
                             .cases_with = 1,
                             .cases = 1})}},
        check_case{"max_findings_0_is_no_limit",
                   {"--check", "--max-findings=0"},
                   "1 5 -1\n1 5 -1\n",
                   1,
                   {"line 1: case 1: " + below_zero(5, -1), "line 2: case 2: " + below_zero(5, -1),
                    summary({.bits = 32,
                             .of = {{"below-zero", 2}},
                             .shown = 2,
                             .cases_with = 2,
                             .cases = 2})}},
        // A bad token stops the run as without the option, after the
        // notes of the case before it and their count.
        check_case{
            "findings_then_bad_input",
            {"--check"},
            "1 5000 7 1 x",
            2,
            {"line 1: case 1: " + outside(5000),
             summary({.bits = 32, .of = {{"outside", 1}}, .shown = 1, .cases_with = 1, .cases = 2}),
             "line 1: expected the input of pair 1 of 1 in case 2, found 'x'"}},
        // Within a case, the notes held so far are told before the trouble.
        check_case{"notes_of_a_case_cut_short",
                   {"--check"},
                   "4 5000 7 4 1 4 2 x",
                   2,
                   {"line 1: case 1: " + outside(5000), "line 1: case 1: " + again(4, 3),
                    summary({.bits = 32,
                             .of = {{"outside", 1}, {"listed-again", 1}},
                             .shown = 2,
                             .cases_with = 1,
                             .cases = 1}),
                    "line 1: expected the input of pair 4 of 4 in case 1, found 'x'"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A sum that needs exactly 64 bits, checked at 63: the way out is
// --check=64, which holds it, not "no machine". 2^21 + 1 outputs of
// 2^31 - 1 for one input take 1024 times their sum just past 2^62.
TEST(check, a_sum_of_exactly_64_bits_points_to_64) {
  constexpr std::int64_t pairs = (std::int64_t{1} << 21) + 1;
  constexpr std::int64_t most = 2147483647;
  std::string input = std::to_string(pairs);
  input.reserve(static_cast<std::size_t>(pairs) * 13 + 16);
  for (std::int64_t i = 0; i < pairs; ++i)
    input += " 0 2147483647";
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  wiring w;
  w.args = {"--check=63"};
  w.out = null;  // a gigabyte of text
  const result r = run_binary(input, w);
  close(null);
  ASSERT_EQ(bits_for(wide{1024} * pairs * most), 64);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stackgen: line 1: case 1: " + too_wide_sum(0, pairs * most, 63) +
                       "\nstackgen: line 1: case 1: " + again(0, 2 * most) + "\nstackgen: " +
                       summary({.bits = 63,
                                .of = {{"listed-again", 1}, {"too-wide", 1}},
                                .shown = 2,
                                .cases_with = 1,
                                .cases = 1}) +
                       "\n");
}

// A kind's place in the program's table, by its name; a name it does not
// have fails the test.
std::uint8_t kind_of(const char *name) {
  const auto table = finding_kinds();
  for (std::size_t k = 0; k < table.size(); ++k)
    if (std::string(table[k].name) == name)
      return static_cast<std::uint8_t>(k);
  ADD_FAILURE() << "no kind " << name;
  return 0;
}

// A sum no machine of up to 64 bits holds: more than 2^22 outputs of
// 2^31 - 1 for one input, which only a table of gigabytes gives the
// program, so the check is driven here in place. Its finding points to no
// width, and is raised once.
TEST(check, a_sum_no_machine_holds_says_so) {
  static check_state c;
  check_init(c, 64, block_rules, rounding::either);
  ::check_case(c, 1);
  constexpr std::int64_t most = 2147483647;
  constexpr std::int64_t pairs = (std::int64_t{1} << 22) + 2;
  std::vector<std::string> wide_words;
  std::int64_t at = 0;
  finding found[check_most_per_pair];
  for (std::int64_t i = 1; i <= pairs; ++i) {
    const int n = check_pair(c, 0, static_cast<std::int32_t>(most), found);
    for (int k = 0; k < n; ++k) {
      if (found[k].kind != kind_of("too-wide"))
        continue;
      char words[1024];
      check_words(c, found[k], 0, words, sizeof words);
      wide_words.emplace_back(words);
      at = i;
    }
  }
  ASSERT_EQ(wide_words.size(), 1u);
  EXPECT_EQ(at, (std::int64_t{1} << 22) + 1);  // 1024 * its sum passes 2^63 - 1 there
  EXPECT_EQ(wide_words[0], too_wide_sum(0, at * most, 64));
  EXPECT_NE(wide_words[0].find("no 64-bit machine holds it"), std::string::npos);
}

// Every line of the check at most 240 bytes where its numbers allow: each
// kind at the widest numbers it can be told with, the place and case short.
TEST(check, the_longest_words_fit_a_line) {
  // A sum too wide is told where it first leaves the width: at 64 bits,
  // a sum past -2^53 by one more output of -2^31 at most.
  const std::int64_t wide_sum = -(std::int64_t{1} << 53) - 2147483648LL;
  const wide wide_held = 1023 + wide{1024} * wide_sum;
  // Below zero where the sum first goes there: one output of -2^31 at most.
  const wide low_held = 1023 + wide{1024} * -2147483648LL;
  struct row {
    const char *name;
    int bits;
    finding f;
    std::uint64_t more;
  };
  const row rows[] = {
      {"outside", 32, {0, 0, INT32_MIN, 1, 0, kind_of("outside"), false}, 2147483646},
      {"listed-again",
       32,
       {0, -4294967296LL, 1023, INT32_MIN, 0, kind_of("listed-again"), false},
       1023},
      {"too-wide",
       32,
       {wide{1024} * INT32_MIN, 0, 1023, INT32_MIN, bits_for(wide{1024} * INT32_MIN),
        kind_of("too-wide"), true},
       0},
      {"too-wide",
       64,
       {wide_held, wide_sum, 1023, INT32_MIN, bits_for(wide_held), kind_of("too-wide"), false},
       0},
      {"below-zero",
       32,
       {low_held, -2147483648LL, 1023, INT32_MIN, 0, kind_of("below-zero"), false},
       0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    static check_state c;
    check_init(c, r.bits, block_rules, rounding::either);
    char words[1024];
    check_words(c, r.f, r.more, words, sizeof words);
    const std::string line = std::string("stackgen: line 1: case 1: ") + words;
    EXPECT_LE(line.size(), 240u) << line;
  }
}

// A finding as parsed from its line.
struct parsed {
  std::uint64_t case_number;
  std::string kind;  // outside, again, wide, negative
  std::int64_t input;
  std::string value;  // the sum, or the value too wide or below zero
  int bits = 0;
};

// Whether line is the whole of format, as sscanf reads it (every %-field
// and its literal text); the fields land in the pointers.
template <typename... Fields>
bool whole(const std::string &line, const char *format, Fields... fields) {
  int end = -1;
  const std::string with_end = std::string(format) + "%n";
  const int got = std::sscanf(line.c_str(), with_end.c_str(), fields..., &end);
  return got == static_cast<int>(sizeof...(Fields)) && end == static_cast<int>(line.size());
}

std::vector<parsed> parse_findings(const std::string &err) {
  const std::string below_tail = below_zero(0, 0).substr(held(0, 0).size());
  std::vector<parsed> all;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    unsigned long long case_number = 0;
    long long input = 0;
    char value[64] = {};
    int bits = 0;
    const std::size_t head = line.find(": case ");
    const std::string words = head == std::string::npos ? line : line.substr(head + 2);
    if (line.rfind("stackgen: --check=", 0) == 0)
      continue;  // the count
    if (whole(words, "case %llu: input %lld is outside 0..1023: this pair never matches",
              &case_number, &input))
      all.push_back({case_number, "outside", input, ""});
    else if (whole(words,
                   "case %llu: input %lld is listed again: the program ends with the sum of its "
                   "outputs, %63[-0-9] so far",
                   &case_number, &input, value))
      all.push_back({case_number, "again", input, value});
    else if (whole(words,
                   "case %llu: with start value %lld the program computes 1024 * %*d = "
                   "%63[-0-9], which needs %d bits: %*d bits hold outputs %*d..%*d; %*[^\n]",
                   &case_number, &input, value, &bits) ||
             whole(words,
                   "case %llu: with start value %lld the program holds %*d + 1024 * %*d = "
                   "%63[-0-9], which needs %d bits: %*d bits hold sums of outputs "
                   "%*d..%*d; %*[^\n]",
                   &case_number, &input, value, &bits))
      all.push_back({case_number, "wide", input, value, bits});
    else if (const std::size_t tail = words.size() - below_tail.size();
             words.size() > below_tail.size() && words.substr(tail) == below_tail &&
             whole(
                 words.substr(0, tail),
                 "case %llu: with start value %lld the program holds %*d + 1024 * %*d = %63[-0-9]",
                 &case_number, &input, value))
      all.push_back({case_number, "negative", input, value});
    else
      ADD_FAILURE() << "not a finding: " << line;
  }
  return all;
}

// Random cases made to meet every finding and its edges: inputs listed
// twice or outside 0..1023, outputs around 2^21 and 2^31, negative ones,
// and, after a negative output, inputs more than 424 above it, whose
// blocks change the value where MOD rounds toward zero.
std::string random_cases(std::mt19937_64 &rng, int cases, std::vector<pairs> &listed) {
  const std::int64_t outside_inputs[] = {-1, -1449, 1024, 5000, INT_MIN, INT_MAX};
  const std::int64_t edges[] = {0,        1,       -1,       2097151, 2097152, -2097152,
                                -2097153, 1048576, -1048577, INT_MAX, INT_MIN, 1500000,
                                -1500000, 1000000, -40,      90};
  std::string input;
  for (int k = 0; k < cases; ++k) {
    const int n = 1 + static_cast<int>(rng() % 6);
    input += std::to_string(n) + "\n";
    pairs &ps = listed.emplace_back();
    std::int64_t went_below = -1;  // a start value given a negative output
    for (int i = 0; i < n; ++i) {
      std::int64_t a = static_cast<std::int64_t>(rng() % 1024);
      const auto r = rng() % 100;
      if (r < 3)
        a = outside_inputs[rng() % std::size(outside_inputs)];
      else if (r < 9 && !ps.empty())
        a = ps[rng() % ps.size()].first;
      else if (r < 19)
        a = static_cast<std::int64_t>(rng() % 3);  // 0 and its neighbours
      else if (r < 40 && went_below >= 0)          // far above it: the shape of 2 186 -1 837 1
        a = std::min<std::int64_t>(1024, went_below + 425 + static_cast<std::int64_t>(rng() % 200));
      const auto s = rng() % 100;
      std::int64_t b = static_cast<std::int64_t>(rng() % 1000001);
      if (s < 20)
        b = edges[rng() % std::size(edges)];
      else if (s < 30)
        b = -1 - static_cast<std::int64_t>(rng() % 3);
      else if (s < 34)
        b = -b;
      else if (s < 38)
        b = static_cast<std::int32_t>(rng());
      if (b < 0 && a > 0 && a < 1024)
        went_below = a;
      ps.push_back({a, b});
      input += std::to_string(a) + " " + std::to_string(b) + "\n";
    }
  }
  return input + "0\n";
}

// Whether the program of ps ends with the listed output, or 0, for every
// start value on every machine of the width: the promise of no finding.
bool clean_everywhere(const pairs &ps, const std::vector<instr> &code, int bits) {
  std::map<std::int64_t, std::int64_t> want;
  for (const auto &[a, b] : ps) {
    if (a < 0 || a > 1023 || want.count(a) != 0)
      return false;  // no one listed output
    want[a] = b;
  }
  for (const machine &m : machines_of(bits)) {
    for (std::int64_t x = 0; x < 1024; ++x) {
      const auto it = want.find(x);
      if (execute(code, x, m) != (it == want.end() ? 0 : it->second))
        return false;
    }
  }
  return true;
}

// Both sides, for random cases at 32, 40 and 64 bits. STACKGEN_CHECK_CASES
// sets how many cases a width (default 150).
TEST(check, no_finding_means_right_everywhere_and_each_finding_is_true) {
  // Instructions in a block, as the README gives the block: what runs
  // before block k's end is k of them.
  const std::size_t block_lines = parse(block(0, 0)).size();
  const char *env = std::getenv("STACKGEN_CHECK_CASES");
  const int cases = env != nullptr ? std::atoi(env) : 150;
  for (const int bits : {32, 40, 64}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::mt19937_64 rng(static_cast<std::uint64_t>(bits) * 7919);
    std::vector<pairs> listed;
    const std::string input = random_cases(rng, cases, listed);
    wiring w;
    w.args = {"--check=" + std::to_string(bits), "--all-notes"};  // every note at its pair
    const result r = run_binary(input, w);
    const std::vector<parsed> found = parse_findings(r.err);
    EXPECT_EQ(r.status, found.empty() ? 0 : 1);

    std::map<std::uint64_t, std::vector<parsed>> by_case;
    for (const parsed &f : found)
      by_case[f.case_number].push_back(f);
    int reported = 0, wrong = 0, below = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k + 1));
      const std::size_t stop = r.out.find("\n\n", at);
      ASSERT_NE(stop, std::string::npos);
      const std::vector<instr> code = parse(r.out.substr(at, stop + 1 - at));
      at = stop + 2;
      const pairs &ps = listed[k];
      const bool ok = clean_everywhere(ps, code, bits);
      const std::vector<parsed> &mine = by_case[k + 1];
      reported += mine.empty() ? 0 : 1;
      wrong += ok ? 0 : 1;
      EXPECT_EQ(mine.empty(), ok) << (ok ? "a clean case reported" : "a wrong case unreported");
      std::set<std::int64_t> faulted;  // start values reported too wide
      for (const parsed &f : mine) {
        SCOPED_TRACE(f.kind + " " + std::to_string(f.input));
        std::int64_t sum = 0;
        int times = 0;
        for (const auto &[a, b] : ps) {
          times += a == f.input ? 1 : 0;
          sum += a == f.input ? b : 0;
        }
        EXPECT_GT(times, 0) << "not an input of the case";
        if (f.kind == "outside") {
          EXPECT_TRUE(f.input < 0 || f.input > 1023);
        } else if (f.kind == "again") {
          EXPECT_GE(times, 2);
        } else if (f.kind == "wide") {
          faulted.insert(f.input);
          EXPECT_GT(f.bits, bits);
          EXPECT_EQ(execute(code, f.input, machine{bits}), std::nullopt)
              << "no fault with start value " << f.input;
        } else {  // below zero: x > 0, a value the machine holds on the way
          ++below;
          EXPECT_GT(f.input, 0);
          EXPECT_EQ(faulted.count(f.input), 0u) << "below zero after the machine faulted";
          std::size_t pair = 0;  // the pair that took it there
          std::int64_t so_far = 0;
          for (std::size_t i = 0; i < ps.size() && pair == 0; ++i) {
            so_far += ps[i].first == f.input ? ps[i].second : 0;
            if (ps[i].first == f.input && decimal(f.input + wide{1024} * so_far) == f.value)
              pair = i + 1;
          }
          ASSERT_NE(pair, 0u) << "no such value on the way: " << f.value;
          EXPECT_LE(bits_for(f.input + wide{1024} * so_far), bits) << "a value no machine holds";
          // Up to that pair all four machines hold the same values; from
          // there on some machine that rounds toward zero computes
          // otherwise than the one that rounds down, where the program
          // stays exact unless it faults.
          std::vector<std::vector<std::int64_t>> traces;
          std::optional<std::int64_t> down;
          for (const machine &m : machines_of(bits)) {
            const auto got = execute(code, f.input, m, &traces.emplace_back());
            if (!m.div_toward_zero && !m.mod_toward_zero)
              down = got;
          }
          const std::size_t until = pair * block_lines;
          for (std::size_t m = 1; m < 4; ++m) {
            ASSERT_GE(traces[m].size(), until);
            EXPECT_TRUE(std::equal(traces[0].begin(), traces[0].begin() + until, traces[m].begin()))
                << "machine " << m << " differs before the pair";
          }
          bool differs = false;
          for (std::size_t m = 1; m < 4; ++m)
            differs = differs || traces[m] != traces[0];
          EXPECT_TRUE(differs) << "every machine computes the same";
          if (down.has_value()) {
            EXPECT_EQ(*down, sum) << "not exact where both round down";
          }
        }
      }
    }
    EXPECT_EQ(at, r.out.size());
    // The cases must have met both sides, and negative values.
    EXPECT_GT(reported, cases / 10);
    EXPECT_LT(reported, cases);
    EXPECT_GT(below, cases / 20);
    std::cout << bits << " bits: " << listed.size() << " cases, " << wrong
              << " wrong on some machine, " << reported << " reported, " << found.size()
              << " findings, " << below << " below zero\n";
  }
}

}  // namespace

namespace {

// Tables the short form turns on: sparse and dense ones, step functions
// (runs of every length, 512 and 513 among them), inputs listed again or
// outside 0..1023, outputs of zero, negative and wide ones, and sums near
// the 32-bit width.
std::string random_tables(std::mt19937_64 &rng, int cases, std::vector<pairs> &listed) {
  const std::int64_t edges[] = {0,       1,        -1,       2097150, 2097151,
                                2097152, -2097152, -2097153, 1048576, INT_MAX,
                                INT_MIN, -40,      90,       1000000, -1000000};
  auto output = [&] {
    const auto r = rng() % 10;
    return r < 3   ? edges[rng() % std::size(edges)]
           : r < 5 ? -static_cast<std::int64_t>(rng() % 100000)
                   : static_cast<std::int64_t>(rng() % 100000);
  };
  std::string input;
  for (int k = 0; k < cases; ++k) {
    pairs &ps = listed.emplace_back();
    switch (rng() % 4) {
      case 0:  // sparse
        for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i)
          ps.push_back({static_cast<std::int64_t>(rng() % 1030) - 3, output()});
        break;
      case 1:  // steps: runs, some cut by a gap, a repeat or a pair outside
        for (std::int64_t a = static_cast<std::int64_t>(rng() % 4); a < 1024;) {
          const std::int64_t lengths[] = {1, 2, 3, 511, 512, 513, 700, 1024};
          const std::int64_t n = std::min(lengths[rng() % std::size(lengths)], 1024 - a);
          const std::int64_t b = output();
          for (std::int64_t i = 0; i < n; ++i)
            ps.push_back({a + i, b});
          const auto r = rng() % 4;
          if (r == 0)
            ps.push_back({a, output()});  // listed again
          else if (r == 1)
            ps.push_back({2000, b});  // outside: changes nothing
          a += n + static_cast<std::int64_t>(rng() % 3);
        }
        break;
      case 2:  // dense, each input once, in random order
        for (std::int64_t a = 0; a < 1024; ++a)
          ps.push_back({a, output()});
        std::shuffle(ps.begin(), ps.end(), rng);
        break;
      default:  // a few inputs listed many times, sums crossing zero and the width
        for (int i = 0; i < 30; ++i)
          ps.push_back({static_cast<std::int64_t>(rng() % 4) * 341, output()});
        break;
    }
    input += std::to_string(ps.size()) + "\n";
    for (const auto &[a, b] : ps)
      input += std::to_string(a) + " " + std::to_string(b) + "\n";
  }
  return input + "0\n";
}

// The short form's side of the check's promise, at 32 and 64 bits and for
// each rounding: where --check finds nothing but notes, every start value
// ends with the sum of its listed outputs, or 0, on all four machines of
// the width, negative outputs and all; where it finds a value too wide,
// the machine faults there. Nothing below zero is a finding.
TEST(check, short_form_is_exact_at_any_sign_wherever_it_is_not_too_wide) {
  for (const int bits : {32, 64}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::mt19937_64 rng(static_cast<std::uint64_t>(bits) * 104729);
    std::vector<pairs> listed;
    const std::string input = random_tables(rng, 24, listed);
    wiring w;
    w.args = {"--short", "--check=" + std::to_string(bits), "--all-notes"};
    const result r = run_binary(input, w);
    for (const char *way : {"down", "zero", "either"}) {
      wiring v = w;
      v.args.push_back(std::string("--rounding=") + way);
      const result again = run_binary(input, v);
      EXPECT_EQ(again.out, r.out);
      EXPECT_EQ(again.err, r.err) << "the short form's check depends on the rounding " << way;
    }
    std::map<std::uint64_t, std::set<std::int64_t>> too_wide;  // by case, the start values
    for (const parsed &f : parse_findings(r.err)) {
      EXPECT_NE(f.kind, "negative");
      if (f.kind == "wide")
        too_wide[f.case_number].insert(f.input);
    }
    int exact = 0, faulting = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k + 1));
      const std::size_t stop = r.out.find("\n\n", at);
      ASSERT_NE(stop, std::string::npos);
      const std::string text = r.out.substr(at, stop + 2 - at);
      at = stop + 2;
      EXPECT_EQ(text, short_text(listed[k])) << "not the text the manual gives";
      const std::vector<instr> code = parse(text.substr(0, text.size() - 1));
      std::map<std::int64_t, std::int64_t> want;
      for (const auto &[a, b] : listed[k])
        want[a] += b;
      const auto &wide_at = too_wide[k + 1];
      for (const machine &m : machines_of(bits)) {
        for (std::int64_t x = 0; x < 1024; ++x) {
          const auto got = execute(code, x, m);
          if (wide_at.count(x) != 0) {
            if (!m.div_toward_zero && !m.mod_toward_zero) {
              EXPECT_EQ(got, std::nullopt) << "too wide, yet no fault for " << x;
            }
            continue;
          }
          const auto it = want.find(x);
          ASSERT_EQ(got, it == want.end() ? 0 : it->second)
              << "start value " << x << ", DIV " << m.div_toward_zero << ", MOD "
              << m.mod_toward_zero;
        }
      }
      (wide_at.empty() ? exact : faulting) += 1;
    }
    EXPECT_EQ(at, r.out.size());
    EXPECT_GT(exact, 0);
    std::cout << bits << " bits: " << listed.size() << " tables, " << exact << " exact, "
              << faulting << " with a value too wide\n";
  }
}

// The machines `way` names: a case without a finding ends right on each
// of them; a value too wide faults there; a value below zero is a finding
// only where a machine may round toward zero, and there the values from
// that pair on are not those of the machine that rounds down.
TEST(check, rounding_narrows_the_block_form_to_the_machines_named) {
  const int bits = 32;
  std::mt19937_64 rng(4242);
  std::vector<pairs> listed;
  const std::string input = random_cases(rng, 150, listed);
  const machine down{bits, false, false}, zero{bits, true, true};
  for (const auto &[way, named] : std::vector<std::pair<std::string, std::vector<machine>>>{
           {"down", {down}}, {"zero", {zero}}, {"either", machines_of(bits)}}) {
    SCOPED_TRACE(way);
    wiring w;
    w.args = {"--check", "--rounding=" + way, "--all-notes"};
    const result r = run_binary(input, w);
    std::map<std::uint64_t, std::vector<parsed>> by_case;
    int below = 0;
    for (const parsed &f : parse_findings(r.err)) {
      by_case[f.case_number].push_back(f);
      below += f.kind == "negative" ? 1 : 0;
    }
    if (way == "down")
      EXPECT_EQ(below, 0);
    else
      EXPECT_GT(below, 0);
    std::size_t at = 0;
    int clean = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      const std::size_t stop = r.out.find("\n\n", at);
      ASSERT_NE(stop, std::string::npos);
      const std::vector<instr> code = parse(r.out.substr(at, stop + 1 - at));
      at = stop + 2;
      std::map<std::int64_t, std::int64_t> want;
      for (const auto &[a, b] : listed[k])
        want[a] += b;
      bool notes_only = true;
      for (const parsed &f : by_case[k + 1]) {
        notes_only = notes_only && (f.kind == "outside" || f.kind == "again");
        if (f.kind == "wide") {  // the check follows the machine that rounds down
          EXPECT_EQ(execute(code, f.input, down), std::nullopt);
        } else if (f.kind == "negative") {
          std::vector<std::int64_t> exact, rounded;
          execute(code, f.input, down, &exact);
          execute(code, f.input, named.back(), &rounded);
          EXPECT_NE(exact, rounded) << "case " << k + 1 << ": below zero, yet computed as down";
        }
      }
      if (!notes_only)
        continue;
      ++clean;
      for (const machine &m : named)
        for (std::int64_t x = 0; x < 1024; ++x) {
          const auto it = want.find(x);
          ASSERT_EQ(execute(code, x, m), it == want.end() ? 0 : it->second)
              << "case " << k + 1 << ", start value " << x;
        }
    }
    EXPECT_GT(clean, 0);
  }
}

}  // namespace
