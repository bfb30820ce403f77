// The program check: each finding as the README words it, and the two
// sides of its guarantee against the model machine: a case without a
// finding ends right on every machine of the width, and a case with one
// does not, or lists an input twice or outside 0..1023.
#include <gtest/gtest.h>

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

#include "harness.h"
#include "machine.h"
#include "program_text.h"

namespace {

struct check_case {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string err;  // every line, each without "stackgen: " and the line feed
};

void PrintTo(const check_case &c, std::ostream *os) { *os << testing::PrintToString(c.input); }

class findings : public testing::TestWithParam<check_case> {};

TEST_P(findings, are_told_and_the_text_stays_the_same) {
  const check_case &c = GetParam();
  wiring plain, checked;
  checked.args = c.args;
  const result want = run_binary(c.input, plain);
  const result r = run_binary(c.input, checked);
  EXPECT_EQ(r.status, c.status);
  std::string err;
  std::istringstream lines(c.err);
  for (std::string line; std::getline(lines, line);)
    err += "stackgen: " + line + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_TRUE(r.out == want.out) << "the text differs from that without --check";
}

const std::string negative_tail =
    ": where DIV and MOD round toward zero it can end with a wrong result";

INSTANTIATE_TEST_SUITE_P(
    check, findings,
    testing::Values(
        check_case{"clean", {"--check"}, "2 3 40 7 90 0", 0, ""},
        check_case{"rounding_toward_zero",
                   {"--check"},
                   "2 3 -40 7 90 0",
                   1,
                   "line 1: case 1: with start value 3 the program's value goes negative, to "
                   "-40957" +
                       negative_tail},
        check_case{"negative_one_at_the_top",
                   {"--check"},
                   "1 1023 -1",
                   1,
                   "line 1: case 1: with start value 1023 the program's value goes negative, to "
                   "-1" +
                       negative_tail},
        // With start value 0 the value stays a multiple of 1024: exact either way.
        check_case{"negative_output_for_start_value_0", {"--check"}, "1 0 -5", 0, ""},
        check_case{"wider_than_32_bits",
                   {"--check"},
                   "1 0 2097152 0",
                   1,
                   "line 1: case 1: with start value 0 the program computes 1024 * 2097152 = "
                   "2147483648, which needs 33 bits"},
        check_case{"fits_32_bits", {"--check"}, "1 3 2097151", 0, ""},
        check_case{"just_too_wide",
                   {"--check=32"},
                   "1 3 2097152",
                   1,
                   "line 1: case 1: with start value 3 the program computes 1024 * 2097152 = "
                   "2147483648, which needs 33 bits"},
        check_case{"fits_33_bits", {"--check=33"}, "1 3 2097152", 0, ""},
        check_case{"fits_64_bits", {"--check=64"}, "2 3 2097151 4 2147483647", 0, ""},
        check_case{"lowest_that_fits", {"--check"}, "1 0 -2097152", 0, ""},
        check_case{"lowest_and_negative",
                   {"--check"},
                   "1 3 -2097152",
                   1,
                   "line 1: case 1: with start value 3 the program's value goes negative, to "
                   "-2147483645" +
                       negative_tail},
        check_case{"too_low_and_negative",
                   {"--check"},
                   "\n1 3 -2097153",
                   1,
                   "line 2: case 1: with start value 3 the program computes 1024 * -2097153 = "
                   "-2147484672, which needs 33 bits\n"
                   "line 2: case 1: with start value 3 the program's value goes negative, to "
                   "-2147484669" +
                       negative_tail},
        check_case{"listed_twice",
                   {"--check"},
                   "2\n3 40\n3 50",
                   1,
                   "line 3: case 1: input 3 is listed again: its program ends with the sum of its "
                   "outputs, 90 so far"},
        // The block fits, the sum does not.
        check_case{"sum_too_wide",
                   {"--check"},
                   "2 5 2000000 5 200000",
                   1,
                   "line 1: case 1: input 5 is listed again: its program ends with the sum of its "
                   "outputs, 2200000 so far\n"
                   "line 1: case 1: with start value 5 the program's value reaches 2252800005, "
                   "which needs 33 bits"},
        check_case{"sum_fits_64_bits",
                   {"--check=64"},
                   "2 5 2147483647 5 2147483647",
                   1,
                   "line 1: case 1: input 5 is listed again: its program ends with the sum of its "
                   "outputs, 4294967294 so far"},
        check_case{"input_outside",
                   {"--check"},
                   "1 5000 7",
                   1,
                   "line 1: case 1: input 5000 is outside 0..1023: this pair never matches"},
        // One line a kind and input in a case; outside inputs once a case.
        check_case{"told_once",
                   {"--check"},
                   "4 3 -1 3 -2 3 -3 9 -1\n3 -1 -1 2000 5 1024 0\n1 3 -1",
                   1,
                   "line 1: case 1: with start value 3 the program's value goes negative, to "
                   "-1021" +
                       negative_tail +
                       "\n"
                       "line 1: case 1: input 3 is listed again: its program ends with the sum "
                       "of its outputs, -3 so far\n"
                       "line 1: case 1: with start value 9 the program's value goes negative, "
                       "to -1015" +
                       negative_tail +
                       "\n"
                       "line 2: case 2: input -1 is outside 0..1023: this pair never matches\n"
                       "line 3: case 3: with start value 3 the program's value goes negative, "
                       "to -1021" +
                       negative_tail},
        // A bad token stops the run as without the option, after the findings.
        check_case{"findings_then_bad_input",
                   {"--check"},
                   "1 5000 7 1 x",
                   2,
                   "line 1: case 1: input 5000 is outside 0..1023: this pair never matches\n"
                   "line 1: expected the input of pair 1 of 1 in case 2, found 'x'"}),
    [](const auto &info) { return std::string(info.param.name); });

// A finding as parsed from its line.
struct told {
  std::uint64_t kase;
  std::string kind;  // outside, again, wide, negative
  std::int64_t input;
  std::string value;  // the sum, the value or the product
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

std::vector<told> parse_findings(const std::string &err) {
  std::vector<told> all;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    unsigned long long kase = 0;
    long long input = 0;
    char value[64] = {};
    int bits = 0;
    if (whole(line,
              "stackgen: line %*u: case %llu: input %lld is outside 0..1023: this pair never "
              "matches",
              &kase, &input))
      all.push_back({kase, "outside", input, ""});
    else if (whole(line,
                   "stackgen: line %*u: case %llu: input %lld is listed again: its program ends "
                   "with the sum of its outputs, %63[-0-9] so far",
                   &kase, &input, value))
      all.push_back({kase, "again", input, value});
    else if (whole(line,
                   "stackgen: line %*u: case %llu: with start value %lld the program computes "
                   "1024 * %*d = %63[-0-9], which needs %d bits",
                   &kase, &input, value, &bits) ||
             whole(line,
                   "stackgen: line %*u: case %llu: with start value %lld the program's value "
                   "reaches %63[-0-9], which needs %d bits",
                   &kase, &input, value, &bits))
      all.push_back({kase, "wide", input, value, bits});
    else if (whole(line,
                   "stackgen: line %*u: case %llu: with start value %lld the program's value goes "
                   "negative, to %63[-0-9]: where DIV and MOD round toward zero it can end with a "
                   "wrong result",
                   &kase, &input, value))
      all.push_back({kase, "negative", input, value});
    else
      ADD_FAILURE() << "not a finding: " << line;
  }
  return all;
}

// Random cases made to meet every finding and its edges: inputs listed
// twice or outside 0..1023, outputs around 2^21 and 2^31, negative ones.
std::string random_cases(std::mt19937_64 &rng, int cases, std::vector<pairs> &listed) {
  const std::int64_t outside[] = {-1, -1449, 1024, 5000, INT_MIN, INT_MAX};
  const std::int64_t edges[] = {0,        1,       -1,       2097151, 2097152, -2097152,
                                -2097153, 1048576, -1048577, INT_MAX, INT_MIN, 1500000,
                                -1500000, 1000000, -40,      90};
  std::string input;
  for (int k = 0; k < cases; ++k) {
    const int n = 1 + static_cast<int>(rng() % 6);
    input += std::to_string(n) + "\n";
    pairs &ps = listed.emplace_back();
    for (int i = 0; i < n; ++i) {
      std::int64_t a = static_cast<std::int64_t>(rng() % 1024);
      const auto r = rng() % 100;
      if (r < 3)
        a = outside[rng() % std::size(outside)];
      else if (r < 9 && !ps.empty())
        a = ps[rng() % ps.size()].first;
      else if (r < 19)
        a = static_cast<std::int64_t>(rng() % 3);  // 0 and its neighbours
      const auto s = rng() % 100;
      std::int64_t b = static_cast<std::int64_t>(rng() % 1000001);
      if (s < 20)
        b = edges[rng() % std::size(edges)];
      else if (s < 24)
        b = -b;
      else if (s < 28)
        b = static_cast<std::int32_t>(rng());
      ps.push_back({a, b});
      input += std::to_string(a) + " " + std::to_string(b) + "\n";
    }
  }
  return input + "0\n";
}

// Whether the program of ps ends with the listed output, or 0, for every
// start value on every machine of the width: the promise of no finding.
bool clean(const pairs &ps, const std::vector<instr> &code, int bits) {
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

// Both sides, for random cases at 32 and 64 bits. STACKGEN_CHECK_CASES sets
// how many cases a width (default 150).
TEST(check, no_finding_means_right_everywhere_and_each_finding_is_true) {
  const char *env = std::getenv("STACKGEN_CHECK_CASES");
  const int cases = env != nullptr ? std::atoi(env) : 150;
  for (const int bits : {32, 64}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::mt19937_64 rng(static_cast<std::uint64_t>(bits) * 7919);
    std::vector<pairs> listed;
    const std::string input = random_cases(rng, cases, listed);
    wiring w;
    w.args = {"--check=" + std::to_string(bits)};
    const result r = run_binary(input, w);
    const std::vector<told> found = parse_findings(r.err);
    EXPECT_EQ(r.status, found.empty() ? 0 : 1);

    std::map<std::uint64_t, std::vector<told>> by_case;
    for (const told &f : found)
      by_case[f.kase].push_back(f);
    int reported = 0, wrong = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k + 1));
      const std::size_t stop = r.out.find("\n\n", at);
      ASSERT_NE(stop, std::string::npos);
      const std::vector<instr> code = parse(r.out.substr(at, stop + 1 - at));
      at = stop + 2;
      const pairs &ps = listed[k];
      const bool ok = clean(ps, code, bits);
      const std::vector<told> &mine = by_case[k + 1];
      reported += mine.empty() ? 0 : 1;
      wrong += ok ? 0 : 1;
      EXPECT_EQ(mine.empty(), ok) << (ok ? "a clean case reported" : "a wrong case unreported");
      // Each finding as stated.
      for (const told &f : mine) {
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
          EXPECT_GT(f.bits, bits);
          EXPECT_EQ(execute(code, f.input, machine{bits}), std::nullopt)
              << "no fault with start value " << f.input;
        } else {  // negative: the packed value on the way, and x > 0
          EXPECT_GT(f.input, 0);
          bool seen = false;
          std::int64_t so_far = 0;
          for (const auto &[a, b] : ps) {
            so_far += a == f.input ? b : 0;
            seen = seen || (a == f.input && std::to_string(f.input + 1024 * so_far) == f.value);
          }
          EXPECT_TRUE(seen) << "no such value on the way: " << f.value;
        }
      }
    }
    EXPECT_EQ(at, r.out.size());
    // The cases must have met both sides.
    EXPECT_GT(reported, cases / 10);
    EXPECT_LT(reported, cases);
    std::cout << bits << " bits: " << listed.size() << " cases, " << wrong
              << " wrong on some machine, " << reported << " reported, " << found.size()
              << " findings\n";
  }
}

}  // namespace
