// The command line: operands, options, and the example the README shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "forms.h"
#include "harness.h"
#include "program_text.h"

namespace {

using files = std::vector<std::pair<std::string, std::string>>;
using args = std::vector<std::string>;

// One run in a fresh directory holding `given`.
struct cli_case {
  const char *name;
  files given;
  args argv;
  std::string input;  // standard input
  int status;
  std::string out;
  std::string err;  // whole, as written
};

void PrintTo(const cli_case &c, std::ostream *os) { *os << testing::PrintToString(c.argv); }

class command_line : public testing::TestWithParam<cli_case> {};

TEST_P(command_line, reads_its_operands_and_options) {
  const cli_case &c = GetParam();
  const scratch_dir dir(c.given);
  wiring w;
  w.args = c.argv;
  w.dir = dir.path;
  const result r = run_binary(c.input, w);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
}

const std::string try_help = "Try 'stackgen --help' for more information.\n";

cli_case ok(const char *name, files given, args argv, std::string input, std::string out) {
  return {name, std::move(given), std::move(argv), std::move(input), 0, std::move(out), ""};
}

// Every program written, and input left unread after an end marker told
// (status 1): one line a FILE, naming the first token left.
cli_case told(const char *name, files given, args argv, std::string out,
              const std::vector<std::string> &lines) {
  std::string err;
  for (const std::string &l : lines)
    err += "stackgen: " + l + ": a count of zero or less ends a FILE\n";
  return {name, std::move(given), std::move(argv), "", 1, std::move(out), err};
}

// Trouble: status 2, with the text written before it.
cli_case fails(const char *name, files given, args argv, std::string input, std::string out,
               const std::string &err) {
  return {name, std::move(given), std::move(argv),          std::move(input),
          2,    std::move(out),   "stackgen: " + err + "\n"};
}

// A usage error: nothing read, nothing written.
cli_case usage(const char *name, args argv, const std::string &err) {
  return {name, {}, std::move(argv), "1 3 4", 2, "", "stackgen: " + err + "\n" + try_help};
}

INSTANTIATE_TEST_SUITE_P(
    operands_and_options, command_line,
    testing::Values(
        ok("file_instead_of_stdin", {{"a.in", "1 3 4 0"}}, {"a.in"}, "1 5 6", program({{3, 4}})),
        ok("files_are_one_stream", {{"a.in", "2 3 4"}, {"b.in", " 5 6 1 7 1"}, {"c.in", "2 0"}},
           {"a.in", "b.in", "c.in"}, "", program({{3, 4}, {5, 6}}) + program({{7, 12}})),
        ok("dash_is_stdin", {{"a.in", "2 3 4\n"}, {"c.in", "1 9 9 0"}}, {"a.in", "-", "c.in"},
           "5 6\n", program({{3, 4}, {5, 6}}) + program({{9, 9}})),
        // An end marker ends its own file; reading goes on with the next.
        told("end_marker_ends_its_file", {{"c1", "1 3 40 0 not read"}, {"c2", "1 7 90 0 nor this"}},
             {"c1", "c2"}, program({{3, 40}}) + program({{7, 90}}),
             {"c1:1: the end marker 0 leaves 'not' and what follows unread",
              "c2:1: the end marker 0 leaves 'nor' and what follows unread"}),
        // Input left after a marker in a FILE is told, and the status says so.
        told("a_count_one_too_small", {{"t.in", "1 5 6 0 7\n"}}, {"t.in"}, program({{5, 6}}),
             {"t.in:1: the end marker 0 leaves '7' and what follows unread"}),
        told("a_negative_input_next", {{"t.in", "1 5 6 -1 7 8 9 0"}}, {"t.in"}, program({{5, 6}}),
             {"t.in:1: the end marker -1 leaves '7' and what follows unread"}),
        told("a_marker_after_every_case", {{"t.in", "1 1 2\n0\n1 3 4\n0\n"}}, {"t.in"},
             program({{1, 2}}), {"t.in:3: the end marker 0 leaves '1' and what follows unread"}),
        told("junk_after_the_marker", {{"j.in", "1 1 2\n0\nthis is junk"}}, {"j.in"},
             program({{1, 2}}), {"j.in:3: the end marker 0 leaves 'this' and what follows unread"}),
        told("a_long_token_cut_and_bytes_shown",
             {{"j.in", "1 1 2 0\n\n  \x01" + std::string(30, 'y')}}, {"j.in"}, program({{1, 2}}),
             {"j.in:3: the end marker 0 leaves '\\x01" + std::string(23, 'y') +
              "...' and what follows unread"}),
        ok("white_space_after_the_marker", {{"w.in", "1 1 2\n0\n \t\n\r\n"}}, {"w.in"}, "",
           program({{1, 2}})),
        // A marker whose last byte is the last of a read, a case after it.
        told("a_marker_at_the_end_of_a_read",
             {{"a.in", "1 3 40 0"},
              {"b.in", "1 7 90" + std::string(65535 - 6, ' ') + "0\n1 5 6\n"}},
             {"a.in", "b.in"}, program({{3, 40}}) + program({{7, 90}}),
             {"b.in:2: the end marker 0 leaves '1' and what follows unread"}),
        ok("end_marker_of_stdin", {{"c2", "1 7 90"}}, {"-", "c2"}, "1 3 40 -5 junk\n",
           program({{3, 40}}) + program({{7, 90}})),
        // A marker that ends its file is known to end only once the next is
        // read: that one is still read from its start.
        ok("end_marker_at_the_very_end_of_a_file",
           {{"m1", "1 3 40 0"}, {"e", ""}, {"m2", " 1 7 90"}}, {"m1", "e", "m2"}, "",
           program({{3, 40}}) + program({{7, 90}})),
        ok("end_marker_then_an_empty_file", {{"c1", "1 3 40 0"}, {"e", ""}}, {"c1", "e"}, "",
           program({{3, 40}})),
        // As through cat: a number at the very end of a file goes on in the next.
        ok("number_runs_on_into_the_next_file", {{"a.in", "1 3 1"}, {"b.in", "2 0"}},
           {"a.in", "b.in"}, "", program({{3, 12}})),
        ok("stdin_twice", {}, {"-", "-"}, "1 3 4", program({{3, 4}})),
        ok("double_dash_ends_options", {{"-x", "1 3 4 0"}}, {"--", "-x"}, "", program({{3, 4}})),
        ok("output_dash_is_stdout", {}, {"-o", "-"}, "1 3 4", program({{3, 4}})),
        ok("check_width_with_leading_zero", {}, {"--check=040"}, "1 3 2097152",
           program({{3, 2097152}})),
        // Findings and notes: the text is whole; each at its pair's line,
        // even where the pair ends its file. A note alone leaves the status 0.
        cli_case{"check_names_the_file_a_pair_ends",
                 {{"f1", "1\n5000 7"}, {"f2", "\n\n0"}},
                 {"--check", "f1", "f2"},
                 "",
                 0,
                 program({{1024, 7}}),
                 "stackgen: f1:2: case 1: input 5000 is outside 0..1023: this pair never matches\n"
                 "stackgen: --check=32: 1 finding in 1 of 1 case: 1 input outside 0..1023\n"},
        cli_case{"check_names_the_file",
                 {{"cases.txt", "1\n3 2097152\n"}},
                 {"--check", "cases.txt"},
                 "",
                 1,
                 program({{3, 2097152}}),
                 "stackgen: cases.txt:2: case 1: with start value 3 the program computes 1024 * "
                 "2097152 = 2147483648, which needs 33 bits: 32 bits hold outputs "
                 "-2097152..2097151; for a wider machine, use --check=33\n"
                 "stackgen: --check=32: 1 finding in 1 of 1 case: 1 value too wide\n"},

        // The lines keep the order they were found in, however they are
        // written: the finding, then what its marker left unread (a token
        // ended within the read, so that no read comes between them).
        cli_case{"a_finding_then_input_left_unread",
                 {{"t.in", "1 3 2097152 0 7 \n"}},
                 {"--check", "t.in"},
                 "",
                 1,
                 program({{3, 2097152}}),
                 "stackgen: t.in:1: case 1: with start value 3 the program computes 1024 * "
                 "2097152 = 2147483648, which needs 33 bits: 32 bits hold outputs "
                 "-2097152..2097151; for a wider machine, use --check=33\n"
                 "stackgen: t.in:1: the end marker 0 leaves '7' and what follows unread: a count "
                 "of zero or less ends a FILE\n"
                 "stackgen: --check=32: 1 finding in 1 of 1 case: 1 value too wide\n"},

        fails("missing_file", {{"a.in", "1 3 4\n"}}, {"a.in", "nosuch.in", "a.in"}, "",
              program({{3, 4}}), "nosuch.in: No such file or directory"),
        fails("every_operand_is_opened", {{"a.in", "1 3 4 0\n"}}, {"a.in", "nosuch.in"}, "",
              program({{3, 4}}), "nosuch.in: No such file or directory"),
        fails("a_case_never_runs_past_an_end_marker", {{"c1", "1 3 40 0"}, {"c2", "5 6"}},
              {"c1", "c2"}, "", program({{3, 40}}),
              "c2:1: expected the output of pair 1 of 5 in case 2, found end of input"),
        // --check 64 takes 64 for a FILE; where none exists, say how to give a width.
        fails("check_width_as_an_operand", {}, {"--check", "64"}, "", "",
              "64: No such file or directory (for a width, write --check=64)"),
        fails("check_width_given_and_an_operand", {}, {"--check=40", "64"}, "", "",
              "64: No such file or directory"),
        // The hint is for the operand that could be a width, not any that fails.
        fails("check_width_hint_only_for_the_width_operand", {{"40", "0"}},
              {"--check", "40", "nosuch"}, "", "", "nosuch: No such file or directory"),
        // However long the operand, the hint gives it whole.
        fails("check_width_hint_is_never_cut", {}, {"--check", std::string(40, '0') + "64"}, "", "",
              std::string(40, '0') + "64: No such file or directory (for a width, write --check=" +
                  std::string(40, '0') + "64)"),
        fails("check_width_as_a_later_operand", {{"a.in", "0"}}, {"--check", "a.in", "40"}, "", "",
              "40: No such file or directory"),
        fails("directory_operand", {{"a.in", "2 3 4\n"}}, {"a.in", "."}, "",
              program({{3, 4}}, false), ".: Is a directory"),
        fails("lines_counted_within_each_file", {{"a.in", "3\n1 2\n"}, {"cases.txt", "\n3 4\n5 x"}},
              {"a.in", "cases.txt"}, "", program({{1, 2}, {3, 4}}, false),
              "cases.txt:3: expected the output of pair 3 of 3 in case 1, found 'x'"),
        fails("token_starts_in_one_file_and_ends_in_the_next",
              {{"a.in", "\n\n1 3 4"}, {"b.in", "x 9"}}, {"a.in", "b.in"}, "", "",
              "a.in:3: expected the output of pair 1 of 1 in case 1, found '4x'"),
        fails("end_of_input_in_the_last_file", {{"a.in", "2 3 4\n"}, {"b.in", "5\n6\n7\n"}},
              {"a.in", "b.in"}, "", program({{3, 4}, {5, 6}}),
              "b.in:3: expected the input of pair 1 of 7 in case 2, found end of input"),
        fails("end_of_input_before_an_empty_file", {{"h.in", "1\n3\n"}, {"empty.in", ""}},
              {"h.in", "empty.in", "empty.in"}, "", "",
              "h.in:2: expected the output of pair 1 of 1 in case 1, found end of input"),
        fails("stdin_keeps_line_form", {}, {"-"}, "\n1 x", "",
              "line 2: expected the input of pair 1 of 1 in case 1, found 'x'"),
        // Names are shown as tokens are, and never cut: one line, with its reason.
        fails("name_with_a_line_feed_and_an_escape", {}, {"no\nsuch\x1b[31m.in"}, "", "",
              "no\\x0Asuch\\x1B[31m.in: No such file or directory"),
        fails("name_too_long", {}, {std::string(9000, 'n')}, "", "",
              std::string(9000, 'n') + ": File name too long"),
        // The edges of printable ASCII: space and ~ are shown, 0x1F, 0x7F and
        // bytes above as \xNN.
        fails("name_at_the_edges_of_printable", {}, {" ~\x1f\x7f\x80\xff"}, "", "",
              " ~\\x1F\\x7F\\x80\\xFF: No such file or directory"),

        // No short option exists; none may pass for a long one.
        usage("h_is_no_option", {"-h"}, "unknown option '-h'"),
        usage("control_byte_option", {"-\x01"}, "unknown option '-\\x01'"),
        usage("unknown_short_option", {"-x"}, "unknown option '-x'"),
        usage("unknown_long_option", {"a.in", "--frobnicate"}, "unknown option '--frobnicate'"),
        usage("option_given_an_argument", {"--version=2"}, "option '--version' takes no argument"),
        usage("help_given_an_argument", {"--help=x"}, "option '--help' takes no argument"),
        usage("short_given_an_argument", {"--short=x"}, "option '--short' takes no argument"),
        usage("output_needs_a_file", {"-o"}, "option '-o' needs an argument"),
        usage("output_empty", {"--output="},
              "invalid argument '' for '--output': FILE cannot be empty"),
        usage("output_empty_short", {"-o", ""},
              "invalid argument '' for '-o': FILE cannot be empty"),
        usage("output_twice", {"-o", "a", "--output=b"}, "multiple output files specified"),
        // A bad width is refused before anything is read.
        usage("check_width_too_small", {"--check=16"},
              "invalid argument '16' for '--check': BITS is 32 to 64"),
        usage("check_width_too_large", {"--check=065", "nosuch.in"},
              "invalid argument '065' for '--check': BITS is 32 to 64"),
        usage("check_width_not_a_number", {"--check=x"},
              "invalid argument 'x' for '--check': BITS is 32 to 64"),
        usage("check_width_empty", {"--check="},
              "invalid argument '' for '--check': BITS is 32 to 64"),
        // The bytes just past '9' and before '0': 3: and 4/ are no widths.
        usage("check_width_colon", {"--check=3:"},
              "invalid argument '3:' for '--check': BITS is 32 to 64"),
        usage("check_width_slash", {"--check=4/"},
              "invalid argument '4/' for '--check': BITS is 32 to 64"),
        usage("max_findings_not_a_count", {"--check", "--max-findings=-1"},
              "invalid argument '-1' for '--max-findings': N is a count, 0 for no limit"),
        usage("max_findings_too_large", {"--check", "--max-findings=18446744073709551616"},
              "invalid argument '18446744073709551616' for '--max-findings': N is 0 to "
              "18446744073709551615"),
        usage("max_findings_far_too_large_then_junk", {"--max-findings=99999999999999999999999x"},
              "invalid argument '99999999999999999999999x' for '--max-findings': N is a count, 0 "
              "for no limit"),
        ok("max_findings_the_largest", {}, {"--check", "--max-findings=18446744073709551615"},
           "1 3 4", program({{3, 4}})),
        // Its argument may be the next word, as for any option that needs one.
        ok("max_findings_as_the_next_argument", {{"a.in", "1 3 4 0"}},
           {"--check", "--max-findings", "1", "a.in"}, "", program({{3, 4}})),
        usage("all_notes_without_check", {"--all-notes"},
              "option '--all-notes' needs --check, whose notes it tells"),
        usage("max_findings_without_check", {"--max-findings=2"},
              "option '--max-findings' needs --check, whose findings it limits"),
        usage("check_width_that_wraps_at_32_bits", {"--check=4294967328"},
              "invalid argument '4294967328' for '--check': BITS is 32 to 64"),
        usage("max_findings_empty", {"--max-findings="},
              "invalid argument '' for '--max-findings': N is a count, 0 for no limit"),
        // --form names each form; the last form given counts, --short among them.
        usage("form_unknown", {"--form=tab"},
              "invalid argument 'tab' for '--form': FORM is block, short or table"),
        usage("form_needs_a_form", {"--form"}, "option '--form' needs an argument"),
        ok("form_short_is_short", {}, {"--form=short"}, "1 3 40", short_text({{3, 40}})),
        ok("form_block_after_short", {}, {"--short", "--form", "block"}, "1 3 40",
           program({{3, 40}})),
        ok("short_after_form_table", {}, {"--form=table", "--short"}, "1 3 40",
           short_text({{3, 40}})),
        ok("form_table_of_one_line", {}, {"--form=table"}, "1 5 0", "NUM 0\nMUL\nEND\n\n")),
    [](const auto &info) { return std::string(info.param.name); });

// -o takes the next word as FILE whatever it looks like: -o -x writes a
// file named -x, and nothing to standard output.
TEST(command_line, output_file_named_like_an_option) {
  const scratch_dir dir;
  wiring w;
  w.args = {"-o", "-x"};
  w.dir = dir.path;
  const result r = run_binary("1 3 4", w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(contents_of(dir.path + "/-x"), program({{3, 4}}));
}

// --help ends the options: what follows it is neither read nor judged.
// An option that would be refused alone (--max-findings without --check)
// does not stop it either.
TEST(command_line, help_names_every_option_and_reads_nothing) {
  for (const args &argv :
       {args{"--help", "--check=16", "-x", "nosuch.in"}, args{"--max-findings=3", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    wiring w;
    w.args = argv;
    const result r = run_binary("x", w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: stackgen [OPTION]... [FILE]...\n", 0), 0u) << r.out;
    for (const char *option :
         {"--check[=BITS]", "--max-findings=N", "--output=FILE", "--help", "--version"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// Whether --help names word as a word of an option: on a line of its own,
// after the indent and before its help, where each word has its own lines;
// else as a word of the prose, after a space or "(" and before a space,
// ",", ")" or the line's end.
bool listed_in_help(const std::string &help, const std::string &word, bool own_lines) {
  for (std::size_t at = help.find(word); at != std::string::npos; at = help.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    if (own_lines) {
      const std::size_t start = help.find_last_not_of(' ', at - 1);
      if (start != std::string::npos && help[start] == '\n' && at - start > 1 &&
          help.compare(after, 2, "  ") == 0 && after + 2 < help.size() && help[after + 2] != ' ')
        return true;
    } else if (at > 0 && (help[at - 1] == ' ' || help[at - 1] == '(') && after < help.size() &&
               std::string(" ,)\n").find(help[after]) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Every long option the program reads is named by --help, the manual and
// the README, and --help names no other: one list, and nothing left out of
// the words around it. The bash completion reads the options from --help
// (tests/completion_test.sh drives it).
TEST(command_line, every_option_is_named_wherever_options_are_listed) {
  wiring w;
  w.args = {"--help"};
  const std::string help = run_binary("", w).out;
  const std::string manual = contents_of(SOURCE_DIR "/docs/stackgen.1");
  const std::string readme = contents_of(SOURCE_DIR "/README.md");
  ASSERT_FALSE(manual.empty() || readme.empty());
  std::set<std::string> read;
  for (unsigned n = 0; const option_info *o = stackgen_option(n); ++n) {
    const char *name = o->name;
    read.insert(name);
    SCOPED_TRACE(name);
    const std::string option = std::string("--") + name;
    std::string in_roff;  // groff writes each - as \-
    for (const char c : option)
      in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(help.find(option), std::string::npos) << "--help";
    EXPECT_NE(manual.find(in_roff), std::string::npos) << "the manual";
    EXPECT_NE(readme.find("`" + option), std::string::npos) << "the README";
    // Each word it takes: in --help's words of it (at a line's start, where
    // each has lines of its own), the manual's and the README's.
    for (const char *word : o->words) {
      SCOPED_TRACE(word);
      EXPECT_TRUE(listed_in_help(help, word, !o->word_help.empty())) << "--help";
      EXPECT_TRUE(manual.find(std::string(".B ") + word + "\n") != std::string::npos ||
                  manual.find(std::string(".BR ") + word + " ") != std::string::npos)
          << "the manual";
      EXPECT_NE(readme.find(std::string("`") + word + "`"), std::string::npos) << "the README";
    }
  }
  // And the other way: each option --help lists is one the program reads.
  std::istringstream lines(help);
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    // "  -o, --name..." or "      --name...": an option's own line.
    const bool with_short = line.compare(0, 3, "  -") == 0 && line.compare(4, 4, ", --") == 0;
    if (!with_short && line.compare(0, 8, "      --") != 0)
      continue;
    constexpr std::size_t from = 8;  // the name, after either
    const std::size_t to = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", from);
    const std::string name = line.substr(from, to == std::string::npos ? to : to - from);
    ++listed;
    EXPECT_EQ(read.count(name), 1u) << "--help lists --" << name << ", which is not read";
  }
  EXPECT_EQ(listed, static_cast<int>(read.size())) << "--help lists an option twice or not";
}

// Every form written as its pairs come writes the text tests/support
// states for it, on cases that meet its rules: runs, outputs of 0, inputs
// outside 0..1023, outputs past one operand, sums below zero, a case cut
// short. A form added to the registry without its text stated fails here.
TEST(command_line, every_streamed_form_writes_its_stated_text) {
  const std::vector<pairs> cases = {
      {{3, 40}},
      {{3, 40}, {4, 40}, {5, 40}, {9, 40}, {10, 41}},
      {{7, 0}, {1030, 5}, {-1, 5}, {8, 1}},
      {{0, -7}, {900, 2097152}, {900, -2097153}, {1023, 2147483647}},
      {{5, -2147483647 - 1}, {6, 1}, {5, 3}},
  };
  for (std::size_t k = 0; k != form_count; ++k) {
    if (form_rules_of[k]->sums_at_end)
      continue;  // made from the whole table: its programs are run instead
    SCOPED_TRACE(form_names[k]);
    streamed_program text{form_names[k]};
    ASSERT_TRUE(text.stated) << "no text of this form in tests/support/program_text.h";
    std::string input, want;
    for (const pairs &ps : cases) {
      input += std::to_string(ps.size());
      for (const auto &[a, b] : ps) {
        (input += ' ') += std::to_string(a);
        (input += ' ') += std::to_string(b);
        want += text.take(a, b);
      }
      input += "\n";
      want += text.close();
    }
    wiring w;
    w.args = {std::string("--form=") + form_names[k]};
    const result whole = run_binary(input, w);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, want);
    // Cut short within a case: the text of the pairs read, with no trailer.
    const result cut = run_binary(input + "3 3 40 4 40 5", w);
    EXPECT_EQ(cut.status, 2);
    streamed_program rest{form_names[k]};
    std::string read = rest.take(3, 40);
    read += rest.take(4, 40);
    read += rest.cut();
    EXPECT_EQ(cut.out, want + read);
  }
}

TEST(command_line, help_to_a_full_disk_is_a_write_error) {
  wiring w;
  w.args = {"--help"};
  w.out = open("/dev/full", O_WRONLY);
  const result r = run_binary("", w);
  close(w.out);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "stackgen: write error: No space left on device\n");
}

// A write that failed is told first, even where bad input follows: what
// was lost is the graver news, and it happened first.
// From a pipe, the text is written before the read that finds the bad
// token; from a file, after it: the same line either way.
TEST(command_line, a_write_error_is_told_before_bad_input_after_it) {
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "a pipe" : "a file");
    int p[2] = {-1, -1};
    wiring w;
    if (piped) {
      ASSERT_EQ(pipe(p), 0);
      ASSERT_EQ(write(p[1], "1 3 40 x\n", 9), 9);
      close(p[1]);
      w.in = p[0];
    }
    w.out = open("/dev/full", O_WRONLY);
    const result r = run_binary(piped ? "" : "1 3 40 x", w);
    close(w.out);
    if (piped)
      close(p[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "stackgen: write error: No space left on device\n");
  }
}

// Standard output and error on one file, standard input a pipe: the
// summary of findings comes after the last of the programs, so a reader of
// the file sees it last.
TEST(command_line, the_summary_of_findings_is_the_last_line_on_a_shared_file) {
  const scratch_dir dir;
  const std::string both = dir.path + "/both";
  const int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "1 3 2097152 0\n", 14), 14);
  close(p[1]);
  wiring w;
  w.args = {"--check"};
  w.in = p[0];
  w.out = fd;
  w.err = fd;
  const result r = run_binary("", w);
  close(p[0]);
  close(fd);
  EXPECT_EQ(r.status, 1);
  const std::string text = contents_of(both);
  const std::string summary = "stackgen: --check=32: 1 finding in 1 of 1 case: 1 value too wide\n";
  ASSERT_GE(text.size(), summary.size());
  EXPECT_EQ(text.substr(text.size() - summary.size()), summary) << text;
  EXPECT_NE(text.find(program({{3, 2097152}})), std::string::npos) << text;
}

// Bad input under a small stack: still one line and status 2. The buffers
// (64 KiB in, 256 KiB out, 512 KiB for a line) must not be on the stack.
// Not 16 KiB: there the kernel's random placement of the first stack frame
// leaves too little 3 to 4% of the time (1,000 runs), before and after.
TEST(command_line, diagnostics_under_a_32_kib_stack) {
#if defined(STACKGEN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' stack frames are many times the program's own";
#endif
  wiring w;
  w.stack_kib = 32;
  w.args = {"--check"};
  const result r = run_binary("1 5000 7\n1 x", w);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "stackgen: line 1: case 1: input 5000 is outside 0..1023: this pair never matches\n"
            "stackgen: --check=32: 1 finding in 1 of 2 cases: 1 input outside 0..1023\n"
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

namespace {

// --version names the version the build is, which NEWS's newest entry and
// the manual's header name too, and the licence LICENSE holds; it reads
// nothing and writes only to standard output.
TEST(command_line, version_is_the_one_news_and_the_manual_name) {
  wiring w;
  w.args = {"--version"};
  const result r = run_binary("x", w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(first, std::string("stackgen ") + STACKGEN_VERSION);
  const std::string news = contents_of(SOURCE_DIR "/NEWS");
  const std::size_t at = news.find("* Version ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(news.substr(at + 10, news.find(' ', at + 10) - at - 10), STACKGEN_VERSION)
      << "NEWS's newest entry";
  EXPECT_NE(contents_of(SOURCE_DIR "/docs/stackgen.1")
                .find(std::string("\"stackgen ") + STACKGEN_VERSION + "\""),
            std::string::npos)
      << "the manual's header";
  EXPECT_NE(contents_of(SOURCE_DIR "/LICENSE").find("MIT License"), std::string::npos);
  EXPECT_NE(r.out.find("License MIT"), std::string::npos);
}

}  // namespace
