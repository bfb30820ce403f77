// The command line: operands, options, and the example the README shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "program_text.h"

namespace {

// The command line: operands read as one stream, options. Each row runs in
// a fresh folder holding `files`.
struct cli_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  std::string input;  // standard input
  int status;
  std::string out;
  std::string err;  // whole, as written
};

void PrintTo(const cli_case &c, std::ostream *os) { *os << testing::PrintToString(c.args); }

class command_line : public testing::TestWithParam<cli_case> {};

TEST_P(command_line, reads_its_operands_and_options) {
  const cli_case &c = GetParam();
  const scratch_dir dir(c.files);
  wiring w;
  w.args = c.args;
  w.dir = dir.path;
  const result r = run_binary(c.input, w);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
}

const std::string try_help = "Try 'stackgen --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    operands_and_options, command_line,
    testing::Values(
        cli_case{"file_instead_of_stdin",
                 {{"a.in", "1 3 4 0"}},
                 {"a.in"},
                 "1 5 6",
                 0,
                 program({{3, 4}}),
                 ""},
        cli_case{"files_are_one_stream",
                 {{"a.in", "2 3 4"}, {"b.in", " 5 6 1 7 1"}, {"c.in", "2 0"}},
                 {"a.in", "b.in", "c.in"},
                 "",
                 0,
                 program({{3, 4}, {5, 6}}) + program({{7, 12}}),
                 ""},
        cli_case{"dash_is_stdin",
                 {{"a.in", "2 3 4\n"}, {"c.in", "1 9 9 0"}},
                 {"a.in", "-", "c.in"},
                 "5 6\n",
                 0,
                 program({{3, 4}, {5, 6}}) + program({{9, 9}}),
                 ""},
        cli_case{"later_files_unopened_after_end_marker",
                 {{"a.in", "1 3 4 0\n"}},
                 {"a.in", "nosuch.in"},
                 "",
                 0,
                 program({{3, 4}}),
                 ""},
        // As through cat: a number at the very end of a file goes on in the next.
        cli_case{"number_runs_on_into_the_next_file",
                 {{"a.in", "1 3 1"}, {"b.in", "2 0"}},
                 {"a.in", "b.in"},
                 "",
                 0,
                 program({{3, 12}}),
                 ""},
        cli_case{"missing_file",
                 {{"a.in", "1 3 4\n"}},
                 {"a.in", "nosuch.in", "a.in"},
                 "",
                 1,
                 program({{3, 4}}),
                 "stackgen: nosuch.in: No such file or directory\n"},
        cli_case{"directory_operand",
                 {{"a.in", "2 3 4\n"}},
                 {"a.in", "."},
                 "",
                 1,
                 program({{3, 4}}, false),
                 "stackgen: .: Is a directory\n"},
        cli_case{"lines_counted_within_each_file",
                 {{"a.in", "3\n1 2\n"}, {"cases.txt", "\n3 4\n5 x"}},
                 {"a.in", "cases.txt"},
                 "",
                 1,
                 program({{1, 2}, {3, 4}}, false),
                 "stackgen: cases.txt:3: expected the output of pair 3 of 3 in case 1, found "
                 "'x'\n"},
        cli_case{"token_starts_in_one_file_and_ends_in_the_next",
                 {{"a.in", "\n\n1 3 4"}, {"b.in", "x 9"}},
                 {"a.in", "b.in"},
                 "",
                 1,
                 "",
                 "stackgen: a.in:3: expected the output of pair 1 of 1 in case 1, found "
                 "'4x'\n"},
        cli_case{"end_of_input_in_the_last_file",
                 {{"a.in", "2 3 4\n"}, {"b.in", "5\n6\n7\n"}},
                 {"a.in", "b.in"},
                 "",
                 1,
                 program({{3, 4}, {5, 6}}),
                 "stackgen: b.in:3: expected the input of pair 1 of 7 in case 2, found end of "
                 "input\n"},
        cli_case{"stdin_keeps_line_form",
                 {},
                 {"-"},
                 "\n1 x",
                 1,
                 "",
                 "stackgen: line 2: expected the input of pair 1 of 1 in case 1, found 'x'\n"},
        cli_case{"version", {}, {"--version"}, "x", 0, "stackgen " STACKGEN_VERSION "\n", ""},
        cli_case{"unknown_short_option",
                 {},
                 {"-x"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: unknown option '-x'\n" + try_help},
        cli_case{"unknown_long_option",
                 {},
                 {"a.in", "--frobnicate"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: unknown option '--frobnicate'\n" + try_help},
        cli_case{"option_given_an_argument",
                 {},
                 {"--version=2"},
                 "",
                 1,
                 "",
                 "stackgen: option '--version' takes no argument\n" + try_help},
        cli_case{"double_dash_ends_options",
                 {{"-x", "1 3 4 0"}},
                 {"--", "-x"},
                 "",
                 0,
                 program({{3, 4}}),
                 ""},
        cli_case{"check_names_the_file",
                 {{"cases.txt", "1\n5000 7\n"}},
                 {"--check", "cases.txt"},
                 "",
                 1,
                 program({{1024, 7}}),
                 "stackgen: cases.txt:2: case 1: input 5000 is outside 0..1023: this pair never "
                 "matches\n"},
        // A bad width is refused before anything is read.
        cli_case{"check_width_too_small",
                 {},
                 {"--check=16"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: invalid argument '16' for '--check': BITS is 32 to 64\n" + try_help},
        cli_case{"check_width_too_large",
                 {},
                 {"--check=065", "nosuch.in"},
                 "",
                 1,
                 "",
                 "stackgen: invalid argument '065' for '--check': BITS is 32 to 64\n" + try_help},
        cli_case{"check_width_not_a_number",
                 {},
                 {"--check=x"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: invalid argument 'x' for '--check': BITS is 32 to 64\n" + try_help},
        cli_case{"check_width_empty",
                 {},
                 {"--check="},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: invalid argument '' for '--check': BITS is 32 to 64\n" + try_help},
        cli_case{"check_width_with_leading_zero",
                 {},
                 {"--check=040"},
                 "1 3 2097152",
                 0,
                 program({{3, 2097152}}),
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(command_line, help_names_every_option_and_reads_nothing) {
  wiring w;
  w.args = {"--help", "nosuch.in"};
  const result r = run_binary("x", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: stackgen [OPTION]... [FILE]...\n", 0), 0u) << r.out;
  for (const char *option : {"--check[=BITS]", "--help", "--version"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(command_line, help_to_a_full_disk_is_a_write_error) {
  wiring w;
  w.args = {"--help"};
  w.out = open("/dev/full", O_WRONLY);
  const result r = run_binary("", w);
  close(w.out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stackgen: write error: No space left on device\n");
}

TEST(golden, overview_example) {
  std::ifstream in(SOURCE_DIR "/examples/example.in", std::ios::binary);
  std::ifstream want(SOURCE_DIR "/tests/golden/example.out", std::ios::binary);
  ASSERT_TRUE(in && want);
  std::stringstream input, expected;
  input << in.rdbuf();
  expected << want.rdbuf();
  const result r = run_binary(input.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.str());
  EXPECT_EQ(r.out, program({{3, 40}, {7, 90}}));
}

}  // namespace
