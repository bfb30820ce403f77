// stackgen [OPTION]... [FILE]...: options first, then the case loop over
// the operands. Whatever stops it early is one line on standard error, and
// the status says what became of the output: 0 written whole, 1 written
// whole with findings of --check, 2 trouble (with -o, FILE left as it was).

#include "cli.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "diag.h"
#include "driver.h"
#include "fdio.h"
#include "forms.h"
#include "outfile.h"
#include "signals.h"

namespace {

// What the command line asks for. The run's own settings are read into
// `run` itself: one copy of each.
struct options {
  const char *text = nullptr;       // --help or --version: write this and stop
  const char *output = nullptr;     // -o FILE
  int bits = 0;                     // --check=BITS; 0: no check
  bool bits_given = false;          //   BITS was written
  rounding way = rounding::either;  // --rounding=WAY
  run_settings run;  // the form, files, max_findings, every_note; the check and the sink
};

// An option as parse hands it to its row's handler: its argument (null
// where an optional one is left out), for a word the place of the word in
// the row's list, and whether it was given by its long name.
struct given {
  const char *value;
  std::size_t word;
  bool long_form;
};

// One row an option: the one list the parsing, --help, the completion and
// the fuzz target's model read, in --help's order.
struct option_row {
  option_info info;
  const char *help;         // its lines in --help; a word's own help follows them
  const char *needs_check;  // given without --check: why it needs it; null: it does not
  bool (*take)(const given &g, options &opt);  // takes it into opt, or says what is wrong
};

constexpr char version[] = "stackgen " STACKGEN_VERSION
                           "\n"
                           "Copyright (C) 2026 the stackgen developers.\n"
                           "License MIT: <https://opensource.org/licenses/MIT>.\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr char try_help[] = "\nTry 'stackgen --help' for more information.";

const char *usage();

// An option's number: plain decimal digits, at most `most`.
enum class number : unsigned char { ok, not_digits, too_large };

// arg is never null: an option's required argument, or a FILE operand.
number parse_number(const char *arg, std::uint64_t most, std::uint64_t &n) {
  n = 0;
  if (*arg == '\0')  // NOLINT(clang-analyzer-core.NullDereference): see above
    return number::not_digits;
  bool large = false;
  for (const char *p = arg; *p != '\0'; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9)
      return number::not_digits;
    if (large || n > (most - d) / 10)
      large = true;  // digits may still follow that are no digits
    else
      n = n * 10 + d;
  }
  return large ? number::too_large : number::ok;
}

// The BITS of --check=BITS, check_bits_least to check_bits_most; 0 for
// anything else.
int width_in(const char *arg) {
  std::uint64_t bits = 0;
  return parse_number(arg, check_bits_most, bits) == number::ok && bits >= check_bits_least
             ? static_cast<int>(bits)
             : 0;
}

// Each option's handler. getopt_long never leaves a required argument null.

bool take_output(const given &g, options &opt) {
  if (opt.output != nullptr) {
    say(STDERR_FILENO, "multiple output files specified%s", try_help);
    return false;
  }
  if (*g.value == '\0') {  // NOLINT(clang-analyzer-core.NullDereference): required, never null
    say(STDERR_FILENO, "invalid argument '' for '%s': FILE cannot be empty%s",
        g.long_form ? "--output" : "-o", try_help);
    return false;
  }
  opt.output = g.value;
  return true;
}

bool take_max_findings(const given &g, options &opt) {
  switch (parse_number(g.value, UINT64_MAX, opt.run.max_findings)) {
    case number::ok:
      return true;
    case number::not_digits:
      say(STDERR_FILENO,
          "invalid argument '%s' for '--max-findings': N is a count, 0 for no limit%s",
          printable(g.value), try_help);
      return false;
    case number::too_large:
      say(STDERR_FILENO, "invalid argument '%s' for '--max-findings': N is 0 to %" PRIu64 "%s",
          printable(g.value), UINT64_MAX, try_help);
      return false;
  }
  return false;
}

// value: null where --check has no =BITS.
bool take_check(const given &g, options &opt) {
  opt.bits_given = g.value != nullptr;
  opt.bits = g.value == nullptr ? check_bits_least : width_in(g.value);
  if (opt.bits != 0)
    return true;
  say(STDERR_FILENO, "invalid argument '%s' for '--check': BITS is %d to %d%s", printable(g.value),
      check_bits_least, check_bits_most, try_help);
  return false;
}

// --rounding's words, and the ways they name.
constexpr const char *way_words[] = {"down", "zero", "either"};
constexpr rounding ways[] = {rounding::down, rounding::zero, rounding::either};

bool take_rounding(const given &g, options &opt) {
  opt.way = ways[g.word];
  return true;
}

bool take_form(const given &g, options &opt) {
  opt.run.form = g.word;
  return true;
}

static_assert(form_named("short") < form_count, "--short names a form of the registry");

bool take_short(const given & /*g*/, options &opt) {
  opt.run.form = form_named("short");
  return true;
}

bool take_all_notes(const given & /*g*/, options &opt) {
  opt.run.every_note = true;
  return true;
}

bool take_help(const given & /*g*/, options &opt) {
  opt.text = usage();
  return true;
}

bool take_version(const given & /*g*/, options &opt) {
  opt.text = version;
  return true;
}

constexpr auto form_helps = of_forms([](const auto &e) { return e.help; });

constexpr option_row options_list[] = {
    {{"check", 0, option_argument::width, true, "BITS", {}, {}},
     "      --check[=BITS]  also check each program for a machine of signed\n"
     "                        BITS-bit integers (32 to 64, default 32): report on\n"
     "                        standard error each way it can end otherwise, and\n"
     "                        exit with status 1 if there is one; note inputs\n"
     "                        listed again or outside 0..1023, a line a case\n",
     nullptr,
     take_check},
    {{"max-findings", 0, option_argument::count, false, "N", {}, {}},
     "      --max-findings=N  with --check, report at most N lines of findings (0,\n"
     "                        the default: all); the count at the end has them all\n",
     "whose findings it limits",
     take_max_findings},
    {{"rounding", 0, option_argument::word, false, "WAY", way_words, {}},
     "      --rounding=WAY  with --check, check only for machines whose DIV and\n"
     "                        MOD round WAY: down, zero (toward zero), or either\n"
     "                        (the default: each of them either way)\n",
     "whose machines it names",
     take_rounding},
    {{"all-notes", 0, option_argument::none, false, nullptr, {}, {}},
     "      --all-notes     with --check, tell every note (an input listed again\n"
     "                        or outside 0..1023) at its pair, not one line a kind\n"
     "                        and case\n",
     "whose notes it tells",
     take_all_notes},
    {{"short", 0, option_argument::none, false, nullptr, {}, {}},
     "      --short         write the short form: 10 to 16 lines a pair or a run\n"
     "                        of pairs, exact for outputs of any sign\n",
     nullptr,
     take_short},
    {{"form", 0, option_argument::word, false, "FORM", form_names, form_helps},
     "      --form=FORM     write programs of FORM, one of:\n",
     nullptr,
     take_form},
    {{"output", 'o', option_argument::file, false, "FILE", {}, {}},
     "  -o, --output=FILE   write to FILE, replacing it as a whole, and only when\n"
     "                        the run succeeds; - is standard output\n",
     nullptr,
     take_output},
    {{"help", 0, option_argument::ends, false, nullptr, {}, {}},
     "      --help          display this help and exit\n",
     nullptr,
     take_help},
    {{"version", 0, option_argument::ends, false, nullptr, {}, {}},
     "      --version       output version information and exit\n",
     nullptr,
     take_version},
};
constexpr std::size_t option_count = std::size(options_list);
static_assert(option_count <= 32, "parse keeps the options given in 32 bits");

// A long-only option's value for getopt_long: past every byte, so that no
// short option can be mistaken for it.
constexpr int long_only = 256;

constexpr int value_of(std::size_t i) {
  return options_list[i].info.letter != 0 ? options_list[i].info.letter
                                          : long_only + static_cast<int>(i);
}

constexpr int has_arg(const option_info &o) {
  return o.argument == option_argument::none || o.argument == option_argument::ends ? no_argument
         : o.optional ? optional_argument
                      : required_argument;
}

// getopt_long's table of the list, ended as it must be.
constexpr auto longs = [] {
  std::array<option, option_count + 1> t{};
  for (std::size_t i = 0; i != option_count; ++i)
    t[i] = {options_list[i].info.name, has_arg(options_list[i].info), nullptr, value_of(i)};
  t[option_count] = {nullptr, 0, nullptr, 0};
  return t;
}();

// getopt_long's short options: ':' first, then each of the list's letters,
// with ':' after one that takes an argument.
constexpr auto shorts = [] {
  std::array<char, 2 + 2 * option_count> t{':'};
  std::size_t n = 1;
  for (const option_row &r : options_list) {
    if (r.info.letter == 0)
      continue;
    t[n++] = r.info.letter;
    if (has_arg(r.info) == required_argument)
      t[n++] = ':';
  }
  return t;
}();

constexpr char usage_head[] =
    "Usage: stackgen [OPTION]... [FILE]...\n"
    "Write a stack-machine program for each case of input-output pairs read\n"
    "from the FILEs in turn. With no FILE, or when FILE is -, read standard\n"
    "input.\n"
    "\n"
    "The input is signed decimal integers separated by white space. A case is\n"
    "a count n, then n pairs INPUT OUTPUT; a count of 0 or less ends its FILE.\n"
    "The program of a case, started with a value from 0 to 1023 on its stack,\n"
    "ends with the OUTPUT listed for that INPUT, or with 0, on a machine wide\n"
    "enough for the case's values (32 bits: OUTPUTs 0 to 2097151 listed once);\n"
    "--check proves it for a width.\n"
    "\n";

constexpr char usage_tail[] =
    "\n"
    "Exit status is 0 when every program was written, 1 when they were written\n"
    "and something was found (by --check, notes aside, or input left unread\n"
    "after an end marker), 2 for trouble: bad input, a failed read or write, a\n"
    "usage error (with -o, FILE is then left as it was).\n"
    "The manual: man stackgen (docs/stackgen.1 in the source tree).\n";

// The whole of --help, to out a byte at a time: the head, each option's
// lines in the list's order with its words' own after them, each word's
// lines beside its name, and the tail.
template <typename Out>
constexpr void help_text(Out out) {
  auto add = [&](const char *s) {
    while (*s != '\0')
      out(*s++);
  };
  add(usage_head);
  for (const option_row &r : options_list) {
    add(r.help);
    std::size_t width = 0;
    for (const char *w : r.info.words)
      width = std::max(width, std::char_traits<char>::length(w));
    for (std::size_t k = 0; k != r.info.word_help.size(); ++k) {
      add("                        ");
      add(r.info.words[k]);
      std::size_t pad = width + 2 - std::char_traits<char>::length(r.info.words[k]);
      for (const char *h = r.info.word_help[k];; ++h) {
        for (; pad != 0; --pad)
          out(' ');
        for (; *h != '\0' && *h != '\n'; ++h)
          out(*h);
        out('\n');
        if (*h == '\0')
          break;
        pad = 24 + width + 2;  // a line of its own, under the first
      }
    }
  }
  add(usage_tail);
}

// Made at compile time: a length too short for the text is no constant and
// fails the build, where a copy at run time would overflow.
constexpr std::size_t usage_length = [] {
  std::size_t n = 1;  // its NUL
  help_text([&](char) { ++n; });
  return n;
}();
constexpr auto usage_text = [] {
  std::array<char, usage_length> t{};
  std::size_t n = 0;
  help_text([&](char c) { t.at(n++) = c; });
  t.at(n) = '\0';
  return t;
}();

const char *usage() { return usage_text.data(); }

// "a, b or c": the words of a row, for the line that refuses another.
const char *words_of(const option_info &o) {
  static char text[256];
  std::size_t n = 0;
  text[0] = '\0';
  for (std::size_t k = 0; k != o.words.size(); ++k) {
    const char *sep = k == 0 ? "" : k + 1 == o.words.size() ? " or " : ", ";
    const int wrote = std::snprintf(text + n, sizeof text - n, "%s%s", sep, o.words[k]);
    n = wrote < 0 ? n : std::min(n + static_cast<std::size_t>(wrote), sizeof text - 1);
  }
  return text;
}

// An option getopt_long has matched, its value `val`, into opt: true, or
// false after saying what is wrong with it.
bool take_option(int val, bool long_form, options &opt, std::uint32_t &seen) {
  std::size_t i = 0;
  while (value_of(i) != val)
    ++i;
  const option_info &o = options_list[i].info;
  given g{optarg, 0, long_form};
  if (o.argument == option_argument::word) {
    while (g.word != o.words.size() && std::strcmp(optarg, o.words[g.word]) != 0)
      ++g.word;
    if (g.word == o.words.size()) {
      say(STDERR_FILENO, "invalid argument '%s' for '--%s': %s is %s%s", printable(optarg), o.name,
          o.value_name, words_of(o), try_help);
      return false;
    }
  }
  seen |= std::uint32_t{1} << i;
  return options_list[i].take(g, opt);
}

// What getopt_long could not take: an option with no argument given one,
// or one it does not know. optopt: the value of a long option given an
// argument, the byte of an unknown short one, 0 for an unknown long one.
void say_not_an_option(const char *arg) {
  if (optopt >= long_only) {
    say(STDERR_FILENO, "option '--%s' takes no argument%s",
        options_list[optopt - long_only].info.name, try_help);
    return;
  }
  const char given_as[] = {'-', static_cast<char>(optopt), '\0'};
  say(STDERR_FILENO, "unknown option '%s'%s", printable(optopt != 0 ? given_as : arg), try_help);
}

// Reads the options into opt. Returns true, or false after saying what is
// wrong with them.
bool parse(int argc, char **argv, options &opt) {
  opterr = 0;      // its messages are not ours
  int which = -1;  // the long option matched, if one was
  bool ok = true;
  std::uint32_t seen = 0;  // bit i: options_list[i] was given
  for (int o; ok && opt.text == nullptr &&
              (o = getopt_long(argc, argv, shorts.data(), longs.data(), &which)) != -1;
       which = -1) {
    if (o == ':') {
      say(STDERR_FILENO, "option '%s' needs an argument%s", printable(argv[optind - 1]), try_help);
      ok = false;
    } else if (o == '?') {
      say_not_an_option(argv[optind - 1]);
      ok = false;
    } else {
      ok = take_option(o, which >= 0, opt, seen);
    }
  }
  for (std::size_t i = 0; ok && opt.text == nullptr && opt.bits == 0 && i != option_count; ++i) {
    if (options_list[i].needs_check != nullptr && (seen >> i & 1) != 0) {
      say(STDERR_FILENO, "option '--%s' needs --check, %s%s", options_list[i].info.name,
          options_list[i].needs_check, try_help);
      ok = false;
    }
  }
  return ok;
}

// Closes standard output: its close may be the first to report of a
// failed write (NFS, quotas).
void close_stdout(outcome &o) {
  if (close(STDOUT_FILENO) != 0 && !ended_as<write_failed>(o))
    record_write_error(o, errno);
}

// `--check 64` reads 64 as a FILE: where no such file exists, o's
// diagnostic says how to give a width.
void hint_width(const options &opt, const char *first, outcome &o) {
  // Room for the longest argument Linux passes (MAX_ARG_STRLEN): never cut.
  static char hint[sizeof "for a width, write --check=" + std::size_t{32} * 4096];
  read_error *r = ending_of<read_error>(o);
  if (opt.bits != 0 && !opt.bits_given && r != nullptr && r->err == ENOENT && first != nullptr &&
      r->file == first && width_in(first) != 0) {
    std::snprintf(hint, sizeof hint, "for a width, write --check=%s", first);
    r->hint = hint;
  }
}

// The run's settings: the options', the operands, and the check set up
// afresh for the form.
const run_settings &settings_of(options &opt, const char *const *files, check_state &check) {
  run_settings &s = opt.run;
  s.files = files;
  s.sink = {STDERR_FILENO, report_finding, report_summary, report_unread, report_held};
  if (opt.bits != 0) {
    check_init(check, opt.bits, *form_rules_of[s.form], opt.way);
    s.check = &check;
  }
  return s;
}

}  // namespace

int stackgen(int argc, char **argv) {
  if (int which = 0; const int e = keep_std_open(&which)) {
    say(STDERR_FILENO, "descriptor %d is closed, and nothing could be opened to hold its place: %s",
        which, std::strerror(e));
    return 2;
  }
  // A write past `ulimit -f` is a failed write, reported as one, with or
  // without -o, rather than a death that leaves no word.
  signal(SIGXFSZ, SIG_IGN);
  // Static and zero-filled, these lie in .bss: the binary holds no image of
  // them, and a page becomes resident only when first used. On main's
  // stack they would not fit under a small `ulimit -s`. constinit: made at
  // compile time, for a guard of a first use would pull in the C++ runtime.
  static constinit out_buf out{};
  static constinit in_buf in{};
  static constinit check_state check{};
  // The outfile has members without initializers, so it cannot be made at
  // compile time: raw room, in which it is made below.
  alignas(outfile) static constinit unsigned char file_room[sizeof(outfile)];
  options opt;
  if (!parse(argc, argv, opt))
    return 2;

  // Open the output: standard output, or FILE of -o.
  outcome o;
  const bool to_file =
      opt.text == nullptr && opt.output != nullptr && std::strcmp(opt.output, "-") != 0;
  // Afresh, in place (a temporary would not fit a small stack), and
  // default-initialized: its scratch room is not written until used.
  outfile &file = *::new (static_cast<void *>(file_room)) outfile;
  const int fd = to_file ? outfile_open(file, opt.output, o) : STDOUT_FILENO;

  // Run: --help or --version, or the cases.
  if (ended_well(o)) {
    writer_init(out, fd, o);
    if (opt.text != nullptr) {
      if (put(out, opt.text, std::strlen(opt.text)))  // a failure records itself
        flush(out);
    } else {
      run(settings_of(opt, argv + optind, check), in, out, o);
    }
  }
  hint_width(opt, argv[optind], o);

  // Finish: close and check standard output, or put FILE in place (findings
  // leave the text exact: it replaces FILE all the same) or leave it alone.
  if (!to_file)
    close_stdout(o);
  else if (ended_well(o))
    outfile_commit(file, o);
  else
    outfile_discard(file);

  report(STDERR_FILENO, o);
  return exit_status(o, opt.run.check);
}

// cppcheck-suppress unusedFunction ; for the tests, the completion and the fuzz target
const option_info *stackgen_option(unsigned i) {
  return i < option_count ? &options_list[i].info : nullptr;
}

// cppcheck-suppress unusedFunction ; for callers that go on running (the fuzz target)
void stackgen_release() { release_held(); }
