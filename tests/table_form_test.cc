// --form=table: each case's program, made from its whole table, run on the
// model machine for every start value on all four machines of 32 and 64
// bits; its lines against the short form's; the text the manual states.
#include <fcntl.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "case_text.h"
#include "cli.h"
#include "harness.h"
#include "machine.h"
#include "program_text.h"
#include "table_form.h"

namespace {

// The programs of the table form and of the short form for the same cases,
// each run ending with status 0.
struct both_forms {
  std::vector<std::string> table, shorter;
};
both_forms programs_of(const std::vector<pairs> &cases);

// Each case's program, its empty line off: the text is programs each
// closed by an empty line.
std::vector<std::string> programs_in(const std::string &out) {
  std::vector<std::string> ps;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find("\n\n", at)) != std::string::npos; at = end + 2)
    ps.push_back(out.substr(at, end + 1 - at));
  EXPECT_EQ(at, out.size()) << "text after the last program";
  return ps;
}

// What the program must end with for each start value, from the README: the
// sum of the outputs listed for it, or 0.
std::vector<std::int64_t> wanted(const pairs &ps) {
  std::vector<std::int64_t> f(1024, 0);
  for (const auto &[a, b] : ps)
    if (a >= 0 && a < 1024)
      f[static_cast<std::size_t>(a)] += b;
  return f;
}

void right_everywhere(const pairs &ps, const std::string &text, int bits) {
  const std::vector<std::int64_t> f = wanted(ps);
  const std::vector<instr> code = parse(text);
  for (const machine &m : machines_of(bits))
    for (std::int64_t x = 0; x < 1024; ++x)
      ASSERT_EQ(execute(code, x, m), f[static_cast<std::size_t>(x)])
          << bits << " bits, DIV " << (m.div_toward_zero ? "toward zero" : "down") << ", MOD "
          << (m.mod_toward_zero ? "toward zero" : "down") << ", start value " << x;
}

// The cases run in the table form.
result in_table_form(const std::vector<pairs> &cases) {
  wiring w;
  w.args = {"--form=table"};
  return run_binary(input_of(cases), w);
}

both_forms programs_of(const std::vector<pairs> &cases) {
  wiring shorter;
  shorter.args = {"--short"};
  const result t = in_table_form(cases);
  const result s = run_binary(input_of(cases), shorter);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(s.status, 0) << s.err;
  both_forms b{programs_in(t.out), programs_in(s.out)};
  EXPECT_EQ(b.table.size(), cases.size());
  EXPECT_EQ(b.shorter.size(), cases.size());
  return b;
}

std::mt19937_64 &random_source() {
  static std::mt19937_64 r(20270103);
  return r;
}

std::int64_t uniform(std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(random_source());
}

// Every input 0..1023 once, in a random order, with random outputs lo..hi.
pairs dense(std::int64_t lo, std::int64_t hi) {
  pairs ps;
  for (std::int64_t x = 0; x < 1024; ++x)
    ps.push_back({x, uniform(lo, hi)});
  std::shuffle(ps.begin(), ps.end(), random_source());
  return ps;
}

// Every input once, each output made by f.
template <typename F>
pairs every_input(F f) {
  pairs ps;
  for (std::int64_t x = 0; x < 1024; ++x)
    ps.push_back({x, f(x)});
  return ps;
}

// n random inputs, some listed again, outputs lo..hi.
pairs sparse(int n, std::int64_t lo, std::int64_t hi) {
  pairs ps;
  for (int i = 0; i < n; ++i)
    ps.push_back({uniform(0, 1023), uniform(lo, hi)});
  return ps;
}

pairs piecewise(int pieces) {
  pairs ps;
  std::int64_t x = 0;
  for (int p = 0; p < pieces; ++p) {
    const std::int64_t alpha = uniform(-5000, 5000);
    const std::int64_t beta = uniform(-40, 40);
    for (std::int64_t j = 0; j < 1024 / pieces; ++j, ++x)
      ps.push_back({x, alpha + beta * j});
  }
  return ps;
}

pairs steps(int n) {
  pairs ps;
  std::int64_t b = 0;
  for (std::int64_t x = 0; x < 1024; ++x) {
    if (x % (1024 / n) == 0)
      b = uniform(-100000, 100000);
    ps.push_back({x, b});
  }
  return ps;
}

struct table_row {
  const char *name;
  pairs ps;
};

// Tables of every kind the form writes, and at the edges of its ranges:
// each program right for every start value on every machine, at both
// widths. Their values all fit 32 bits, so every one of them must.
TEST(table_form, every_start_value_on_every_machine) {
  const std::vector<table_row> rows = {
      {"dense 1..1000", dense(1, 1000)},
      {"dense 1..2^20", dense(1, 1 << 20)},
      {"dense -2^20..2^20", dense(-(1 << 20), 1 << 20)},
      {"dense 0..9", dense(0, 9)},
      {"dense -1..1", dense(-1, 1)},
      {"3 + 7x", every_input([](std::int64_t x) { return 3 + 7 * x; })},
      {"x", every_input([](std::int64_t x) { return x; })},
      {"-5 - 2000x", every_input([](std::int64_t x) { return -5 - 2000 * x; })},
      {"a constant", every_input([](std::int64_t) { return 77; })},
      {"alternating 5, 900", every_input([](std::int64_t x) { return x % 2 ? 900 : 5; })},
      {"piecewise linear, 16 pieces", piecewise(16)},
      {"piecewise linear, 64 pieces", piecewise(64)},
      {"16 steps", steps(16)},
      {"sparse, 10", sparse(10, -1000, 1000)},
      {"sparse, 100", sparse(100, 1, 1 << 20)},
      {"sparse, 300 with repeats", sparse(300, -(1 << 18), 1 << 18)},
      {"one pair", {{5, 7}}},
      {"one pair at 1023", {{1023, -9}}},
      {"one pair at 1022", {{1022, 4}}},  // where f changes two on: past the last
      {"nothing but zeros", {{5, 0}, {6, 0}}},
      {"inputs outside 0..1023 alone", {{-1, 5}, {1024, 6}, {INT32_MIN, 7}, {INT32_MAX, 8}}},
      {"inputs outside among others", {{-1, 5}, {3, 4}, {1024, 6}, {4, 4}}},
      {"a sum back at zero", {{3, 5}, {3, -5}, {4, 1}}},
      // Outputs 0..R-1 in windows of one: with K = 2R - 1, R = 2,095,105
      // is the widest range that K + 1023 R below 2^31 lets them hold; one
      // more needs the gap; outputs 4100 apart leave no gap wide enough,
      // and take blocks.
      {"range 2,095,105", every_input([](std::int64_t x) { return x == 7 ? 2095104 : x; })},
      {"range 2,095,106", every_input([](std::int64_t x) { return x == 7 ? 2095105 : x; })},
      {"runs after a case with a gap", {{0, 5}, {1, 5}}},
      {"no gap wide enough", every_input([](std::int64_t x) { return x * 4100 + x % 3; })},
      {"the short form's widest sums", {{0, 2097151}, {1, -2097152}, {1023, 2097151}}},
      {"a sum of two 32-bit parts", {{9, INT32_MAX}, {9, INT32_MAX}, {4, 1}}},
      // Alternating windows of two from 0..2, the last of one start value;
      // and so of outputs below zero, the least far from 0.
      {"alternating, the last window of one",
       every_input([](std::int64_t x) { return x == 0 || x == 2 ? 17 : 1 + x * 7919 % 1000; })},
      {"alternating below zero, the last window of one", every_input([](std::int64_t x) {
         return x == 0 || x == 2 ? -3000 : x == 1023 ? -2900 : -3000 + x * 7919 % 1445;
       })},
      {"outputs of 2^21 and more", {{0, 2097152}, {5, -2097153}, {9, 1}}},
      // Few listed, from 2 on: where the outputs alternate is found from the
      // listed alone, and 2's turn from 0 with 0 not listed.
      {"alternating from 2, few listed",
       [] {
         pairs ps;
         for (std::int64_t x = 2; x <= 40; x += 2)
           ps.push_back({x, 5});
         return ps;
       }()},
  };
  std::vector<pairs> cases;
  for (const table_row &row : rows)
    cases.push_back(row.ps);
  const result r = in_table_form(cases);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> programs = programs_in(r.out);
  ASSERT_EQ(programs.size(), rows.size());
  for (std::size_t i = 0; i != rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::int64_t widest = 0;
    for (const std::int64_t v : wanted(rows[i].ps))
      widest = std::max(widest, v < 0 ? -v : v);
    // The blocks' values are the short form's: x + 1024 * sum, which 32
    // bits hold for sums below 2^21 in size. They alone end in DIV, END.
    const bool blocks = programs[i].ends_with("DIV\nEND\n");
    if (widest < (1 << 21) || !blocks)
      right_everywhere(rows[i].ps, programs[i], 32);
    right_everywhere(rows[i].ps, programs[i], 64);
  }
}

// Lines a pair on dense tables, a mean over 50 of each; and never more
// lines than the short form for the same case where no input is listed
// again, on those and on sparse ones.
TEST(table_form, lines_a_pair_and_never_more_than_the_short_form) {
  struct range_row {
    std::int64_t lo, hi;
    double most;  // lines a pair
  };
  const range_row ranges[] = {{1, 1000, 1.1}, {1, 1 << 20, 2.1}, {-(1 << 20), 1 << 20, 2.1}};
  for (const range_row &rr : ranges) {
    SCOPED_TRACE(std::to_string(rr.lo) + ".." + std::to_string(rr.hi));
    std::vector<pairs> cases;
    for (int i = 0; i < 50; ++i)
      cases.push_back(dense(rr.lo, rr.hi));
    for (int n : {1, 2, 5, 20, 100, 400}) {  // distinct inputs, no repeats
      pairs ps = dense(rr.lo, rr.hi);
      ps.resize(static_cast<std::size_t>(n));
      cases.push_back(ps);
    }
    const both_forms b = programs_of(cases);
    const std::vector<std::string> &tp = b.table, &sp = b.shorter;
    ASSERT_TRUE(tp.size() == cases.size() && sp.size() == cases.size());
    std::size_t dense_lines = 0;
    for (std::size_t i = 0; i != cases.size(); ++i) {
      EXPECT_LE(lines_in(tp[i]), lines_in(sp[i])) << "case " << i + 1;
      if (i < 50)
        dense_lines += lines_in(tp[i]) + 1;  // its empty line too
    }
    EXPECT_LE(static_cast<double>(dense_lines) / (50 * 1024), rr.most);
    right_everywhere(cases[0], tp[0], 32);
  }
}

// Blocks against the short form's lines at their edges: a sum past
// 2,097,150 (which no window holds here) keeps the shorter first lines
// where every sum before it is plain, as in the short form; negative sums
// and sums of two parts likewise, each in its own case.
TEST(table_form, blocks_take_no_more_lines_than_the_short_form) {
  const std::vector<pairs> cases = {
      every_input([](std::int64_t x) { return x < 17 ? 2097151 : 0; }),
      {{3, 2097151}, {5, 1}, {9, 2097152}},
      {{3, -5}, {700, 2097151}, {9, 4}},
      {{3, INT32_MAX}, {4, INT32_MIN}, {6, 1}},
      {{3, 1}, {4, 1}, {5, 1}, {600, -1}},
  };
  const both_forms b = programs_of(cases);
  const std::vector<std::string> &tp = b.table, &sp = b.shorter;
  ASSERT_TRUE(tp.size() == cases.size() && sp.size() == cases.size());
  for (std::size_t i = 0; i != cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i + 1));
    EXPECT_LE(lines_in(tp[i]), lines_in(sp[i]));
    right_everywhere(cases[i], tp[i], 64);
  }
}

// The text as the manual gives it, where the case is small enough to
// spell out.
TEST(table_form, the_text_the_manual_states) {
  const struct {
    const char *name;
    pairs ps;
    std::string text;
  } rows[] = {
      {"x itself", every_input([](std::int64_t x) { return x; }), "END\n\n"},
      {"a line", every_input([](std::int64_t x) { return 4 - 3 * x; }),
       "NUM -3\nMUL\nNUM 4\nADD\nEND\n\n"},
      {"all zeros", {{5, 0}}, "NUM 0\nMUL\nEND\n\n"},
      // f = 5 on 0..1, 0 above: two windows of one output, codes 5 and 0,
      // s = 6 (the range 0..5), K = s (L + 1) - 1 = 6 * 1023 - 1 for the
      // longest window, L = 1022; D = K + s a - c, the top window first.
      {"two runs",
       {{0, 5}, {1, 5}},
       "NUM 6\nMUL\nNUM 6137\nADD\nNUM 6149\nMOD\nNUM 6132\nMOD\nNUM 6\nMOD\nEND\n\n"},
      // One pair: windows (three, s = 8, K = 8 * 1019 - 1) and a block
      // with its trailer both take 13 lines; the windows come first.
      {"one pair, windows and blocks alike long",
       {{5, 7}},
       "NUM 8\nMUL\nNUM 8151\nADD\nNUM 8199\nMOD\nNUM 8184\nMOD\nNUM 8151\nMOD\nNUM "
       "8\nMOD\nEND\n\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const result r = in_table_form({row.ps});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.text);
    right_everywhere(row.ps, r.out.substr(0, r.out.size() - 1), 32);
  }
}

// The lines each program takes, as the manual counts them, where the
// choice turns on them: windows of one start value need no NUM s, MOD;
// alternating windows found among few listed inputs.
TEST(table_form, the_lines_the_manual_counts) {
  // No two neighbours alike, and no line.
  const pairs neighbours_differ =
      every_input([](std::int64_t x) { return 2 * x + 1 + (x % 7 == 3 ? 500000 : 0); });
  pairs clustered;  // 64 listed of 1024, then zeros: 32 windows and one
  for (std::int64_t x = 0; x < 64; ++x)
    clustered.push_back({x, uniform(1, 1000)});
  // The widest gap, the 1,500,000 values from 0 (start value 0 not listed)
  // to 1,500,001, where the codes would be 2,095,501 without it: 396 more
  // than one window an input holds. The codes then run to 2,095,500 -
  // 1,500,000: s = 595,501.
  pairs gap_above_zero;
  for (std::int64_t x = 1; x < 1023; ++x)
    gap_above_zero.push_back({x, 1500000 + x});
  gap_above_zero.push_back({1023, 2095500});
  const struct {
    const char *name;
    pairs ps;
    std::size_t lines;            // the empty line among them
    const char *first = nullptr;  // the first line, where it tells
  } rows[] = {
      // 4 + 2 * 1024 windows + NUM least, ADD + END.
      {"windows of one start value", neighbours_differ, 4 + 2 * 1024 + 2 + 1 + 1},
      // 4 + 2 * 33 + the 8 of the decoder + END; the runs would take 137.
      {"alternating among few inputs", clustered, 4 + 2 * 33 + 8 + 1 + 1},
      // Windows of runs, 9 of them (the longest 406), s = 7: 4 + 18 +
      // NUM s, MOD + END; the alternating codes would take 31.
      {"runs among few inputs", {{813, 5}, {859, 6}, {149, 2}, {406, 5}}, 4 + 18 + 2 + 1 + 1},
      // Three windows of runs with the gap from -2,825,433 to 0 closed:
      // 4 + 6 + NUM s, MOD + the gap's 8 + NUM least, ADD + END = 23; the
      // block (12 lines: 1024 * b split) and the longer trailer (11) as
      // many: the windows come first.
      {"a gap, as long as a block", {{419, -2825433}}, 4 + 6 + 2 + 8 + 2 + 1 + 1},
      // Two blocks of a plain sum and the plain trailer, 23 lines; five
      // windows with the gap, 25.
      {"blocks two lines shorter", {{5, 2097150}, {9, 2097150}}, 10 + 10 + 3 + 1},
      // Outputs -7, -6, -5 over and over, every input listed: 512
      // alternating windows, M = 3 (the range, the most -5), s = 12.
      {"alternating negative outputs", every_input([](std::int64_t x) { return -5 - x % 3; }),
       4 + 2 * 512 + 8 + 2 + 1 + 1, "NUM 12\n"},
      // Outputs -3,000,000, 0, 5,000,000, 10,000,000 and 20,000,000; 9
      // windows, the longest 688, so K + 1023 s holds codes 0..1,254,399:
      // the four gaps closed, the widest first, leave 5. 4 + 18 + NUM s,
      // MOD + four gaps' 8 + NUM least, ADD + END.
      {"four gaps closed",
       {{3, 5000000}, {9, 10000000}, {11, 20000000}, {700, -3000000}},
       4 + 18 + 2 + 4 * 8 + 2 + 1 + 1},
      // Every input listed, no output 0: one gap, from -3,001,023 to
      // 20,000,001, as 0 is no output to cut it in two.
      {"one gap where 0 is no output",
       every_input([](std::int64_t x) { return x % 2 != 0 ? 20000000 + x : -3000000 - x; }),
       4 + 2 * 1024 + 8 + 2 + 1 + 1},
      // Outputs 2,051 apart and one of 10,000,000: the widest gap leaves
      // 1,019 codes too many, and the second, 2,050 wide, is narrower than
      // the buckets (8,192) find: the gaps are sorted. 4 + 2 * 1024 + two
      // gaps' 8 + END.
      {"a second gap narrower than the buckets find",
       every_input([](std::int64_t x) { return x == 1023 ? 10000000 : x * 2051; }),
       4 + 2 * 1024 + 2 * 8 + 1 + 1},
      {"the widest gap above a start value not listed", gap_above_zero, 4 + 2 * 1024 + 8 + 1 + 1,
       "NUM 595501\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const result r = in_table_form({row.ps});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_in(r.out), row.lines);
    if (row.first != nullptr) {
      EXPECT_TRUE(r.out.starts_with(row.first)) << r.out.substr(0, 40);
    }
    right_everywhere(row.ps, r.out.substr(0, r.out.size() - 1), 32);
  }
}

// Two gaps equally wide, one enough: the lower is closed, as the manual
// says. Outputs 0, 1,000,000 and 2,000,000 in thirds: three windows, the
// longest 342, hold codes to about 1,572,000; either gap of 999,999 takes
// the codes within that. The lower's t is 1: NUM 2^30 - 1.
TEST(table_form, of_equal_gaps_the_lowest_is_closed) {
  const pairs thirds = every_input([](std::int64_t x) {
    return x <= 340 ? 0 : x <= 681 ? 1000000 : 2000000;
  });
  const result r = in_table_form({thirds});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DUP\nNUM 1073741823\nADD\nNUM 1073741824\nDIV\nNUM 999999\nMUL\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lines_in(r.out), 4u + 6 + 2 + 8 + 1 + 1);
  right_everywhere(thirds, r.out.substr(0, r.out.size() - 1), 32);
}

// The widest gap of a case found by sorting (a range just past what its
// windows hold) after one found in buckets (a range well past it), in one
// run: only the case's own outputs and its 0 are sorted. The second case:
// 7 windows, the longest 723 (301..1023), so K + 1023 s holds codes
// 0..1,229,240; its outputs 0..1,229,299 need a gap: 4 + 14 + NUM s, MOD +
// the gap's 8 + END.
TEST(table_form, a_gap_sorted_after_one_in_buckets) {
  const std::vector<pairs> cases = {
      every_input([](std::int64_t x) { return x == 1023 ? 2600000 : x; }),
      {{100, 400000}, {200, 800000}, {300, 1229299}},
      {{300, 1229299}, {200, 800000}, {100, 400000}},  // the outputs listed from the highest
  };
  const both_forms b = programs_of(cases);
  ASSERT_EQ(b.table.size(), cases.size());
  EXPECT_EQ(lines_in(b.table[1]), 4u + 14 + 2 + 8 + 1);
  EXPECT_EQ(b.table[2], b.table[1]);
  for (std::size_t i = 0; i != cases.size(); ++i)
    right_everywhere(cases[i], b.table[i], 32);
}

// A case after one that closed gaps, in the same run: its windows close
// none (two runs, 11 lines), whatever the case before them closed; and
// after one whose gaps were found in many buckets, a case with few.
TEST(table_form, a_case_after_one_with_gaps) {
  const std::vector<pairs> cases = {
      every_input([](std::int64_t x) { return x == 7 ? 2095105 : x; }),
      {{0, 5}, {1, 5}},
      every_input([](std::int64_t x) { return x == 1023 ? 10000000 : x * 2051; }),
      {{100, 400000}, {200, 800000}, {300, 1229299}},
  };
  const both_forms b = programs_of(cases);
  ASSERT_EQ(b.table.size(), cases.size());
  EXPECT_EQ(lines_in(b.table[1]), 11u);
  EXPECT_EQ(lines_in(b.table[3]), 4u + 14 + 2 + 8 + 1);
  for (std::size_t i = 0; i != cases.size(); ++i)
    right_everywhere(cases[i], b.table[i], 32);
}

// Gaps searched in fewer buckets after a case that filled more of them with
// outputs far above its own (100,000,000 and up, in 249 buckets; the four
// gaps' case takes 175): only its own buckets are read.
TEST(table_form, fewer_buckets_after_more) {
  const std::vector<pairs> cases = {
      every_input([](std::int64_t x) { return 100000000 + 4000 * x; }),
      {{3, 5000000}, {9, 10000000}, {11, 20000000}, {700, -3000000}},
  };
  const both_forms b = programs_of(cases);
  ASSERT_EQ(b.table.size(), cases.size());
  EXPECT_EQ(b.table[0], "NUM 4000\nMUL\nNUM 100000000\nADD\nEND\n");
  EXPECT_EQ(lines_in(b.table[1]), 4u + 18 + 2 + 4 * 8 + 2 + 1);
  right_everywhere(cases[1], b.table[1], 32);
}

// Each table a run of its own, where the last case planned cannot stand in:
// one no window holds is written in blocks.
TEST(table_form, a_table_no_window_holds_alone_in_its_run) {
  const pairs ps = every_input([](std::int64_t x) { return x * 4100 + x % 3; });
  const result r = in_table_form({ps});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("NUM 1024\nDIV\nEND\n\n"));
  right_everywhere(ps, r.out.substr(0, r.out.size() - 1), 64);
}

// Many cases, more text between two reads than one piece of the writer:
// every program whole, one after another, those across a piece's end
// among them. Blocks: outputs 1..2,097,150 and one of 2^31 - 1, a range
// past 2^30, which no gaps may close (the decoder's values would reach
// 2^31), so every start value but one is a block of a plain sum, right at
// 64 bits. Windows, written in runs between the looks at the piece, after
// a case of many blocks: their own text is too short beside their input to
// fill a piece between two reads.
TEST(table_form, programs_past_a_piece_of_the_writer) {
  struct row {
    const char *name;
    int cases;
    std::function<pairs(int)> table;  // of case c
    std::function<bool(const std::string &)> in_its_form;
    int bits;
  };
  const row rows[] = {
      {"blocks", 8,
       [](int) {
         return every_input(
             [](std::int64_t x) { return x == 1023 ? INT32_MAX : uniform(1, 2097150); });
       },
       [](const std::string &p) {
         return p.ends_with("NUM 1024\nDIV\nEND\n") && lines_in(p) > 10u * 1000;
       },
       64},
      {"windows after a case of many blocks", 3,
       [](int c) {
         pairs many;  // one sum of 2,700 parts, a block each: 248 KB of text from 35 KB
         for (int i = 0; i < 2700; ++i)
           many.push_back({0, INT32_MAX});
         return c == 0 ? many : dense(1, 1 << 20);
       },
       [](const std::string &p) {
         return lines_in(p) < 3u * 1024 || p.ends_with("NUM 1024\nDIV\nEND\n");
       },
       64},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<pairs> cases;
    for (int c = 0; c < r.cases; ++c)
      cases.push_back(r.table(c));
    const result out = in_table_form(cases);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_GT(out.out.size(), std::size_t{256} * 1024);
    const std::vector<std::string> programs = programs_in(out.out);
    ASSERT_EQ(programs.size(), cases.size());
    for (std::size_t i = 0; i != cases.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i + 1));
      EXPECT_TRUE(r.in_its_form(programs[i]));
      right_everywhere(cases[i], programs[i], r.bits);
    }
  }
}

// Input that stops within a case: the cases before it are written whole,
// nothing of the one cut short, and the diagnostic says where.
TEST(table_form, a_case_cut_short_writes_nothing_of_it) {
  wiring w;
  w.args = {"--form=table"};
  const result whole = run_binary("1 5 7\n0\n", w);
  const result r = run_binary("1 5 7\n3 3 7 4 7 5 x", w);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, whole.out);
  EXPECT_NE(r.err.find("expected the output of pair 3 of 3 in case 2, found 'x'"),
            std::string::npos)
      << r.err;
}

// The program is its table's alone, however the pairs make it: pairs that
// cancel, outputs of 0, more pairs at a sum of 0 than there are start
// values twice over, a sum that comes back to 0. Each case written again
// that way must have the same text, and be right, and leave nothing to the
// case after it.
TEST(table_form, the_text_is_the_tables_alone) {
  auto random_inputs = [] {  // sums past 2^21: windows that close gaps
    pairs ps;
    for (int i = 0; i < 1000; ++i)
      ps.push_back({uniform(0, 1023), uniform(0, 1'000'000)});
    return ps;
  };
  auto cancelled = [](const pairs &ps) {
    pairs out;
    for (const auto &[a, b] : ps)
      out.insert(out.end(), {{a, 7}, {a, -7}, {a, b}});
    return out;
  };
  auto zeros_first = [](int n) {
    return [n](const pairs &ps) {
      pairs out;
      for (int i = 0; i < n; ++i)
        out.push_back({i % 1024, 0});
      out.insert(out.end(), ps.begin(), ps.end());
      return out;
    };
  };
  struct row {
    const char *name;
    pairs base;
    std::function<pairs(const pairs &)> again;
  };
  auto zeros_after = [](const pairs &ps) {  // at start values not listed
    pairs out = ps;
    for (int i = 0, y = 0; i < 5000; ++i, y = (y + 1) % 1024)
      if (std::none_of(ps.begin(), ps.end(), [y](const auto &p) { return p.first == y; }))
        out.push_back({y, 0});
    return out;
  };
  pairs far_above_0;  // windows whose widest gap is between 0 and the rest
  for (int x = 0; x < 1024; x += 3)
    far_above_0.push_back({x, uniform(1 << 21, 1 << 22)});
  pairs all_but_7 = dense(1, 1 << 20);
  std::erase_if(all_but_7, [](const auto &p) { return p.first == 7; });
  const row rows[] = {
      {"a few inputs, pairs that cancel", sparse(20, 1, 1000), cancelled},
      {"wide sums, pairs that cancel", random_inputs(), cancelled},
      {"wide sums, outputs of 0 first", random_inputs(), zeros_first(1024)},
      {"wide sums, past the list", random_inputs(), zeros_first(5000)},
      {"a few inputs, past the list", sparse(20, 1, 1000), zeros_first(5000)},
      {"wide sums of a few inputs, zeros after them past the list", sparse(20, 1, 4'000'000),
       zeros_after},
      {"sums far above the 0 of inputs not listed", far_above_0, cancelled},
      {"sums far above the 0 of inputs not listed, the list longer than the inputs", far_above_0,
       [](const pairs &ps) {  // each start value three times in the list
         pairs out;
         for (const auto &[a, b] : ps)
           out.insert(out.end(), {{a, 5}, {a, -5}, {a, 5}, {a, -5}, {a, b}});
         return out;
       }},
      {"all inputs, one back to 0", all_but_7,
       [](const pairs &ps) {
         pairs out = ps;
         out.insert(out.end(), {{7, 5}, {7, -5}});
         return out;
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const pairs again = r.again(r.base);
    const result out = in_table_form({r.base, again, r.base});
    ASSERT_EQ(out.status, 0) << out.err;
    const std::vector<std::string> programs = programs_in(out.out);
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[1], programs[0]);
    EXPECT_EQ(programs[2], programs[0]);
    right_everywhere(again, programs[1], 32);
  }
}

// The sums of a case cut short are not left for the next run in the same
// process (as the fuzz target runs it): the second run's text is a fresh
// run's. In a child of its own, whose standard output each run closes.
TEST(table_form, a_run_after_one_cut_short_in_one_process_starts_from_nothing) {
  const scratch_dir dir(
      {{std::string("cut"), "1 3 7 5 7 4 x\n"}, {std::string("whole"), "2 3 9 7 1\n"}});
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto run_to = [](const char *input, const char *out) {
      const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0)
        _exit(125);
      std::string args[] = {"stackgen", "--form=table", input};
      char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
      optind = 0;
      return stackgen(3, argv);
    };
    const int null = open("/dev/null", O_WRONLY);
    if (chdir(dir.path.c_str()) != 0 || null < 0 || dup2(null, 2) < 0)
      _exit(125);
    _exit(run_to("cut", "first") != 2 ? 124 : run_to("whole", "second"));
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(contents_of(dir.path + "/second"), in_table_form({{{3, 9}, {7, 1}}}).out);
}

// --check with the form: the notes as for every form; no finding for a
// program of windows, which 32 bits hold whatever the outputs' widths; the
// blocks' sums too wide for the width, each a finding at the case's end.
TEST(table_form, the_check_follows_the_sums_at_the_case_end) {
  wiring w;
  w.args = {"--form=table", "--check"};
  // A line of outputs no 32-bit block holds: c = 2^30.
  const result line =
      run_binary(input_of({every_input([](std::int64_t x) { return (1 << 30) + x; })}), w);
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_EQ(line.out, "NUM 1073741824\nADD\nEND\n\n");
  EXPECT_EQ(line.err, "");
  // A sum of 2^31 made of two outputs that each fit: no window's code
  // holds it, so it is written in blocks, too wide at 32 bits at the end,
  // not at its pairs; 64 bits hold it.
  const std::string two_parts = "3 9 1073741824 9 1073741824 4 1\n0\n";
  const result wide = run_binary(two_parts, w);
  EXPECT_EQ(wide.status, 1);
  EXPECT_TRUE(wide.out.ends_with("NUM 1024\nDIV\nEND\n\n")) << wide.out;
  EXPECT_NE(wide.err.find("input 9 is listed again"), std::string::npos) << wide.err;
  EXPECT_NE(wide.err.find("with start value 9 the program holds 9 + 1024 * 2147483648 = "
                          "2199023255561, which needs 43 bits"),
            std::string::npos)
      << wide.err;
  EXPECT_EQ(wide.err.find("1073741824 ="), std::string::npos) << wide.err;
  right_everywhere({{9, 2147483648}, {4, 1}}, wide.out.substr(0, wide.out.size() - 1), 64);
  // The short form's pair-by-pair rule would find a sum of 2^21 on the way
  // that ends at 1: nothing here, as the program never holds it.
  const result back = run_binary("3 9 2097152 9 -2097151 4 1\n0\n", w);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("bits"), std::string::npos) << back.err;
  right_everywhere({{9, 1}, {4, 1}}, back.out.substr(0, back.out.size() - 1), 32);
}

// The README's example: f is 40 for 3 and 90 for 7, 0 elsewhere: five
// windows of runs, s = 91 (outputs 0..90), K = 91 * 1017 - 1 for the
// longest window, 8..1023.
TEST(golden, table_example) {
  const std::string input = contents_of(SOURCE_DIR "/examples/example.in");
  const std::string expected = contents_of(SOURCE_DIR "/tests/golden/example-table.out");
  ASSERT_FALSE(input.empty() || expected.empty());
  wiring w;
  w.args = {"--form=table"};
  const result r = run_binary(input, w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.substr(0, 25), "NUM 91\nMUL\nNUM 92546\nADD\n");
  right_everywhere({{3, 40}, {7, 90}}, r.out.substr(0, r.out.size() - 1), 32);
}

// The proof --check makes follows the program's steps, not the reasons
// they were chosen for: a plan put wrong by one is found out, whichever
// part of it is wrong.
TEST(table_form, the_proof_finds_a_plan_put_wrong) {
  static table_state s{};
  auto plan_of = [](const pairs &ps) {
    form_init(s);
    form_case(s);
    for (const auto &[a, b] : ps)
      form_pair(s, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    form_plan(s, true);
    EXPECT_TRUE(table_proven(s));
  };
  struct wrong_row {
    const char *name;
    pairs ps;
    table_scheme scheme;
    void (*spoil)(table_plan &);
  };
  const wrong_row rows[] = {
      // K is chosen with room to spare for the codes' most, s - 1: one
      // less may still hold a table's own codes, s does not.
      {"K as small as s", dense(1, 1000), table_scheme::alternating,
       [](table_plan &p) { p.K = p.s; }},
      {"s one less", dense(1, 1000), table_scheme::alternating, [](table_plan &p) { --p.s; }},
      // The code of the widest output is then s: the start value below its
      // window is at D already, and taken down by its MOD.
      {"s one less, runs", dense(1, 1 << 20), table_scheme::runs, [](table_plan &p) { --p.s; }},
      {"M one more", dense(1, 1000), table_scheme::alternating, [](table_plan &p) { ++p.M; }},
      {"the least output off", dense(1, 1 << 20), table_scheme::runs,
       [](table_plan &p) { ++p.decoder[p.decoder_n - 2].k; }},
      {"a window too long", dense(1, 1 << 20), table_scheme::runs,
       [](table_plan &p) { --p.windows; }},
      {"the gap one narrower in the decoder",
       every_input([](std::int64_t x) { return x == 7 ? 2095105 : x; }), table_scheme::runs,
       [](table_plan &p) { --p.decoder[5].k; }},
      {"the line's slope", every_input([](std::int64_t x) { return 3 + 7 * x; }),
       table_scheme::line, [](table_plan &p) { ++p.k; }},
  };
  for (const wrong_row &row : rows) {
    SCOPED_TRACE(row.name);
    plan_of(row.ps);
    ASSERT_EQ(s.plan.scheme, row.scheme);
    row.spoil(s.plan);
    EXPECT_FALSE(table_proven(s));
    table_clear(s);  // as form_end leaves it
  }
}

}  // namespace
