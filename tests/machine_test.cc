// The generated programs, run on a model of the target machine for every
// start value they can be given.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "machine.h"
#include "program_text.h"

namespace {

// Builds random cases of input and output pairs, keeping for each case a map from input to the sum
// of its outputs. One run of the binary gets all the cases, and its text is cut at empty lines
// into one program per case. Each program is then executed for 0..1023 and compared with that
// case's map, so cases and programs must stay in the same order.
TEST(machine, programs_return_the_listed_output_for_every_start_value) {
  std::mt19937 rng(2026);
  // All lie outside 0..1023, so their sums are never looked up below; a program that took 1025
  // modulo 1024 would wrongly add its output to start value 1.
  const std::int64_t odd_inputs[] = {-1, -2, -1449, 1024, 1025, 2472, 5000, INT_MIN, INT_MAX};
  std::string input;
  std::vector<std::map<std::int64_t, std::int64_t>> sums;  // per case: input -> sum of outputs
  for (int case_number = 0; case_number < 40; ++case_number) {
    const int n = 1 + static_cast<int>(rng() % 40);
    input += std::to_string(n) + "\n";
    auto &sum = sums.emplace_back();
    std::vector<std::int64_t> used;
    for (int i = 0; i < n; ++i) {
      std::int64_t a = static_cast<std::int64_t>(rng() % 1024);
      if (rng() % 6 == 0)
        a = odd_inputs[rng() % std::size(odd_inputs)];
      else if (!used.empty() && rng() % 8 == 0)
        a = used[rng() % used.size()];  // listed twice: outputs add up
      used.push_back(a);
      const std::int64_t b = static_cast<std::int64_t>(rng() % 1000001);
      input += std::to_string(a) + " " + std::to_string(b) + "\n";
      sum[a] += b;
    }
  }
  const result r = run_binary(input + "0\n");
  ASSERT_EQ(r.status, 0) << r.err;

  std::size_t at = 0;
  for (std::size_t case_number = 0; case_number < sums.size(); ++case_number) {
    SCOPED_TRACE("case " + std::to_string(case_number + 1));
    const std::size_t stop = r.out.find("\n\n", at);
    ASSERT_NE(stop, std::string::npos) << "case " << case_number + 1 << " has no empty line";
    // Keeps the first of the two newlines, so the last line stays terminated: in "A\n\nB" stop is
    // 1, parse gets "A\n", and at becomes 3.
    const std::vector<instr> code = parse(r.out.substr(at, stop + 1 - at));
    at = stop + 2;
    for (std::int64_t x = 0; x < 1024; ++x) {
      const auto it = sums[case_number].find(x);
      // A start value the case doesn't list must give 0.
      const std::int64_t want = it == sums[case_number].end() ? 0 : it->second;
      const auto got = execute(code, x);
      ASSERT_TRUE(got.has_value()) << "case " << case_number + 1 << " faults for start value " << x;
      ASSERT_EQ(*got, want) << "case " << case_number + 1 << ", start value " << x;
    }
  }
  EXPECT_EQ(at, r.out.size()) << "text after the last case";
}

}  // namespace
