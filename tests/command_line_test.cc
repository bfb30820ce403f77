// The command line: operands, options, and the example the README shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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
        cli_case{"version",
                 {},
                 {"--version"},
                 "x",
                 0,
                 "stackgen " STACKGEN_VERSION "\n"
                 "Copyright (C) 2026 the stackgen developers.\n"
                 "License MIT: <https://opensource.org/licenses/MIT>.\n"
                 "This is free software: you are free to change and redistribute it.\n"
                 "There is NO WARRANTY, to the extent permitted by law.\n",
                 ""},
        // No short option exists; none may pass for a long one.
        cli_case{"h_is_no_option",
                 {},
                 {"-h"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: unknown option '-h'\n" + try_help},
        cli_case{"control_byte_option",
                 {},
                 {"-\x01"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: unknown option '-\\x01'\n" + try_help},
        cli_case{"output_needs_a_file",
                 {},
                 {"-o"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: option '-o' needs an argument\n" + try_help},
        // Names are shown as tokens are, and never cut: one line, with its reason.
        cli_case{"name_with_a_line_feed_and_an_escape",
                 {},
                 {"no\nsuch\x1b[31m.in"},
                 "",
                 1,
                 "",
                 "stackgen: no\\x0Asuch\\x1B[31m.in: No such file or directory\n"},
        cli_case{"name_too_long",
                 {},
                 {std::string(9000, 'n')},
                 "",
                 1,
                 "",
                 "stackgen: " + std::string(9000, 'n') + ": File name too long\n"},
        cli_case{"end_of_input_before_an_empty_file",
                 {{"h.in", "1\n3\n"}, {"empty.in", ""}},
                 {"h.in", "empty.in", "empty.in"},
                 "",
                 1,
                 "",
                 "stackgen: h.in:2: expected the output of pair 1 of 1 in case 1, found end of "
                 "input\n"},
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
        cli_case{"help_given_an_argument",
                 {},
                 {"--help=x"},
                 "1 3 4",
                 1,
                 "",
                 "stackgen: option '--help' takes no argument\n" + try_help},
        // Standard input twice: the second time it is at its end, not closed.
        cli_case{"stdin_twice", {}, {"-", "-"}, "1 3 4", 0, program({{3, 4}}), ""},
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

// stackgen f >> f would read its own output: refused as cat refuses it,
// reading nothing, where reading the file would reach what is written.
TEST(input_file_is_output_file, is_refused_where_it_would_read_its_output) {
  struct round {
    const char *name;
    int out_flags;    // how standard output is opened on f
    bool as_operand;  // f named as FILE, else standard input
    bool refused;
  };
  for (const round &t : {round{"appended, operand", O_WRONLY | O_APPEND, true, true},
                         round{"appended, standard input", O_WRONLY | O_APPEND, false, true},
                         round{"written from its start", O_WRONLY, true, true},
                         round{"truncated first", O_WRONLY | O_TRUNC, true, false}}) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir({{std::string("f"), std::string("1 3 4\n")}});
    const std::string f = dir.path + "/f";
    wiring w;
    w.out = open(f.c_str(), t.out_flags);
    w.in = t.as_operand ? -1 : open(f.c_str(), O_RDONLY);
    if (t.as_operand)
      w.args = {f};
    const result r = run_binary("", w);
    close(w.out);
    if (w.in >= 0)
      close(w.in);
    EXPECT_EQ(r.status, t.refused ? 1 : 0);
    EXPECT_EQ(r.err, t.refused ? "stackgen: " + (t.as_operand ? f : std::string("-")) +
                                     ": input file is output file\n"
                               : "");
    const std::string kept = t.out_flags == O_WRONLY ? "1 3 4\n" : "";
    EXPECT_EQ(contents_of(f), t.out_flags & O_APPEND ? "1 3 4\n" : kept) << "the file was changed";
  }
}

// -o FILE: FILE is replaced by the whole program, or left as it was, and no
// other file stays behind.
TEST(output_file, replaced_only_by_a_run_that_succeeds) {
  struct round {
    const char *name;
    std::vector<std::string> args;  // f is the old file, "1 3 4", mode 0640
    std::string input;
    int status;
    std::string err;
    std::string f;  // what f holds afterwards
  };
  const std::string old = "1 3 4\n";
  for (const round &t : {
           round{"its own input", {"-o", "f", "f"}, "", 0, "", program({{3, 4}})},
           round{"long form", {"--output=f"}, "1 5 6", 0, "", program({{5, 6}})},
           round{"findings leave the text exact",
                 {"--check", "-o", "f"},
                 "1 5000 7",
                 1,
                 "stackgen: line 1: case 1: input 5000 is outside 0..1023: this pair never "
                 "matches\n",
                 program({{1024, 7}})},
           round{"bad input after a case",
                 {"-o", "f"},
                 "1 5 6 1 x",
                 1,
                 "stackgen: line 1: expected the input of pair 1 of 1 in case 2, found 'x'\n",
                 old},
           round{"an input that cannot be read",
                 {"-o", "f", "f", "nosuch.in"},
                 "",
                 1,
                 "stackgen: nosuch.in: No such file or directory\n",
                 old},
           round{"a folder that is not there",
                 {"-o", "nosuch/f"},
                 "1 5 6",
                 1,
                 "stackgen: nosuch/f: No such file or directory\n",
                 old},
       }) {
    SCOPED_TRACE(t.name);
    const scratch_dir dir({{std::string("f"), old}});
    const std::string f = dir.path + "/f";
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    wiring w;
    w.args = t.args;
    w.dir = dir.path;
    const result r = run_binary(t.input, w);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.err, t.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contents_of(f), t.f);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode of f changed";
  }
}

TEST(output_file, a_new_file_gets_the_mode_the_umask_allows) {
  const scratch_dir dir;
  wiring w;
  w.args = {"-o", "new.prog"};
  w.dir = dir.path;
  const mode_t mask = umask(027);
  const result r = run_binary("1 5 6", w);
  umask(mask);
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/new.prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(contents_of(dir.path + "/new.prog"), program({{5, 6}}));
}

// Interrupted while it waits for input: the new file goes, the old stays.
TEST(output_file, an_interrupt_leaves_the_old_file) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const scratch_dir dir({{std::string("f"), std::string("old")}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wiring w;
    w.in = p[0];
    w.args = {"-o", "f"};
    w.dir = dir.path;
    child c = start("", w);
    close(p[0]);
    ASSERT_EQ(write(p[1], "1 5 6\n", 6), 6);
    // The case is written out before stackgen waits for more: then it waits.
    for (int i = 0; i < 1000 && names_in(dir.path).size() < 2; ++i)
      usleep(1000);
    ASSERT_EQ(names_in(dir.path).size(), 2u) << "no new file beside f";
    for (int i = 0; i < 1000; ++i) {
      struct stat st {};
      const std::string other = dir.path + "/" + names_in(dir.path)[0];
      if (stat(other.c_str(), &st) == 0 && st.st_size > 0)
        break;
      usleep(1000);
    }
    kill(c.pid, sig);
    const result r = finish(c);
    close(p[1]);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(contents_of(dir.path + "/f"), "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f"});
  }
}

// A file system that fills up: a small tmpfs in a mount namespace of its
// own, where the machine allows one (root, unshare).
TEST(output_file, a_full_disk_leaves_the_old_file) {
  const scratch_dir dir({{std::string("big.in"), big_input()}});
  const std::string script = "unshare -m sh -c 'mount -t tmpfs -o size=256k none " + dir.path +
                             "/mnt || exit 77; " + "printf old > " + dir.path + "/mnt/f; " +
                             STACKGEN_BIN + " -o " + dir.path + "/mnt/f " + dir.path +
                             "/big.in 2> " + dir.path + "/err; echo $? > " + dir.path +
                             "/status; " + "cat " + dir.path + "/mnt/f > " + dir.path +
                             "/f; ls -A " + dir.path + "/mnt > " + dir.path + "/names' 2>/dev/null";
  ASSERT_EQ(mkdir((dir.path + "/mnt").c_str(), 0755), 0);
  const int rc = std::system(script.c_str());
  if (rc != 0 || contents_of(dir.path + "/status").empty())
    GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(contents_of(dir.path + "/status"), "1\n");
  EXPECT_EQ(contents_of(dir.path + "/err"), "stackgen: write error: No space left on device\n");
  EXPECT_EQ(contents_of(dir.path + "/f"), "old");
  EXPECT_EQ(contents_of(dir.path + "/names"), "f\n");
}

// Bad input under a small stack: still one line and status 1.
TEST(command_line, diagnostics_under_a_16_kib_stack) {
#if defined(STACKGEN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' stack frames are many times the program's own";
#endif
  wiring w;
  w.stack_kib = 16;
  w.args = {"--check"};
  const result r = run_binary("1 5000 7\n1 x", w);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "stackgen: line 1: case 1: input 5000 is outside 0..1023: this pair never matches\n"
            "stackgen: line 2: expected the input of pair 1 of 1 in case 2, found 'x'\n");
}

TEST(golden, overview_example) {
  const std::string input = contents_of(SOURCE_DIR "/examples/example.in");
  const std::string expected = contents_of(SOURCE_DIR "/tests/golden/example.out");
  ASSERT_FALSE(input.empty() || expected.empty());
  const result r = run_binary(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out, program({{3, 40}, {7, 90}}));
}

}  // namespace
