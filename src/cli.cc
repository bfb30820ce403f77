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
#include "gen.h"
#include "outfile.h"
#include "signals.h"

namespace {

// Past every byte, so that no short option can be mistaken for them.
enum : int {
  opt_help = 256,
  opt_version,
  opt_check,
  opt_max_findings,
  opt_rounding,
  opt_all_notes,
  opt_short,
  opt_form
};

// The options, one row each, in the order --help lists them: the one list
// the parsing and the help are read from, and the completion from the help.
struct option_row {
  option getopt;  // name, argument and value, as getopt_long takes them
  // cppcheck-suppress unusedStructMember ; read when --help's text is built
  const char *help;  // its lines in --help
};
constexpr option_row options_list[] = {
    {{"check", optional_argument, nullptr, opt_check},
     "      --check[=BITS]  also check each program for a machine of signed\n"
     "                        BITS-bit integers (32 to 64, default 32): report on\n"
     "                        standard error each way it can end otherwise, and\n"
     "                        exit with status 1 if there is one; note inputs\n"
     "                        listed again or outside 0..1023, a line a case\n"},
    {{"max-findings", required_argument, nullptr, opt_max_findings},
     "      --max-findings=N  with --check, report at most N lines of findings (0,\n"
     "                        the default: all); the count at the end has them all\n"},
    {{"rounding", required_argument, nullptr, opt_rounding},
     "      --rounding=WAY  with --check, check only for machines whose DIV and\n"
     "                        MOD round WAY: down, zero (toward zero), or either\n"
     "                        (the default: each of them either way)\n"},
    {{"all-notes", no_argument, nullptr, opt_all_notes},
     "      --all-notes     with --check, tell every note (an input listed again\n"
     "                        or outside 0..1023) at its pair, not one line a kind\n"
     "                        and case\n"},
    {{"short", no_argument, nullptr, opt_short},
     "      --short         write the short form: 10 to 16 lines a pair or a run\n"
     "                        of pairs, exact for outputs of any sign\n"},
    {{"form", required_argument, nullptr, opt_form},
     "      --form=FORM     write programs of FORM: block (the default), short\n"
     "                        (as --short), or table: each case's program made\n"
     "                        from its whole table, about 1 to 2 lines a pair\n"
     "                        where most inputs are listed\n"},
    {{"output", required_argument, nullptr, 'o'},
     "  -o, --output=FILE   write to FILE, replacing it as a whole, and only when\n"
     "                        the run succeeds; - is standard output\n"},
    {{"help", no_argument, nullptr, opt_help},
     "      --help          display this help and exit\n"},
    {{"version", no_argument, nullptr, opt_version},
     "      --version       output version information and exit\n"},
};
constexpr std::size_t option_count = std::size(options_list);

// getopt_long's table of the list, ended as it must be.
constexpr auto longs = [] {
  std::array<option, option_count + 1> t{};
  for (std::size_t i = 0; i != option_count; ++i)
    t[i] = options_list[i].getopt;
  t[option_count] = {nullptr, 0, nullptr, 0};
  return t;
}();

// getopt_long's short options: ':' first, then each of the list's letters,
// with ':' after one that takes an argument.
constexpr auto shorts = [] {
  std::array<char, 2 + 2 * option_count> t{':'};
  std::size_t n = 1;
  for (const option_row &r : options_list) {
    if (r.getopt.val >= opt_help)
      continue;
    t[n++] = static_cast<char>(r.getopt.val);
    if (r.getopt.has_arg == required_argument)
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

// The whole of --help, made at compile time: the head, each option's lines
// in the list's order, the tail. A length too short for them is no
// constant and fails the build, where a copy at run time would overflow.
constexpr std::size_t usage_length = [] {
  std::size_t n = sizeof usage_head - 1 + sizeof usage_tail;  // the tail's NUL ends it
  for (const option_row &r : options_list)
    n += std::char_traits<char>::length(r.help);
  return n;
}();
constexpr auto usage_text = [] {
  std::array<char, usage_length> t{};
  std::size_t n = 0;
  auto add = [&](const char *s) {
    while (*s != '\0')
      t.at(n++) = *s++;
  };
  add(usage_head);
  for (const option_row &r : options_list)
    add(r.help);
  add(usage_tail);
  t.at(n) = '\0';
  return t;
}();

const char *usage() { return usage_text.data(); }

constexpr char version[] = "stackgen " STACKGEN_VERSION
                           "\n"
                           "Copyright (C) 2026 the stackgen developers.\n"
                           "License MIT: <https://opensource.org/licenses/MIT>.\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr char try_help[] = "\nTry 'stackgen --help' for more information.";

// The long option whose value is val.
const char *long_name(int val) {
  const auto *o = std::find_if(std::begin(longs), std::end(longs),
                               [val](const option &l) { return l.val == val; });
  return o != std::end(longs) && o->name != nullptr ? o->name : "";
}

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

// What the command line asks for. The run's own settings are read into
// `run` itself: one copy of each.
enum class program_form : unsigned char { block, short_form, table };

struct options {
  const char *text = nullptr;               // --help or --version: write this and stop
  const char *output = nullptr;             // -o FILE
  int bits = 0;                             // --check=BITS; 0: no check
  bool bits_given = false;                  //   BITS was written
  bool max_given = false;                   // --max-findings was given
  program_form form = program_form::block;  // --short, --form=FORM
  rounding way = rounding::either;          // --rounding=WAY
  bool way_given = false;                   //   it was given
  run_settings run;  // files, max_findings; the check and the sink at the start
};

// Each option's value taken into opt: true, or false after saying what is
// wrong with it. getopt_long never leaves a required argument null.

bool take_output(const char *value, bool long_form, options &opt) {
  if (opt.output != nullptr) {
    say(STDERR_FILENO, "multiple output files specified%s", try_help);
    return false;
  }
  if (*value == '\0') {  // NOLINT(clang-analyzer-core.NullDereference): required, never null
    say(STDERR_FILENO, "invalid argument '' for '%s': FILE cannot be empty%s",
        long_form ? "--output" : "-o", try_help);
    return false;
  }
  opt.output = value;
  return true;
}

bool take_max_findings(const char *value, options &opt) {
  switch (parse_number(value, UINT64_MAX, opt.run.max_findings)) {
    case number::ok:
      opt.max_given = true;
      return true;
    case number::not_digits:
      say(STDERR_FILENO,
          "invalid argument '%s' for '--max-findings': N is a count, 0 for no limit%s",
          printable(value), try_help);
      return false;
    case number::too_large:
      say(STDERR_FILENO, "invalid argument '%s' for '--max-findings': N is 0 to %" PRIu64 "%s",
          printable(value), UINT64_MAX, try_help);
      return false;
  }
  return false;
}

bool take_form(const char *value, options &opt) {
  static constexpr struct {
    const char *name;
    program_form form;
  } forms[] = {{"block", program_form::block},
               {"short", program_form::short_form},
               {"table", program_form::table}};
  for (const auto &f : forms) {
    if (std::strcmp(value, f.name) == 0) {
      opt.form = f.form;
      return true;
    }
  }
  say(STDERR_FILENO, "invalid argument '%s' for '--form': FORM is block, short or table%s",
      printable(value), try_help);
  return false;
}

bool take_rounding(const char *value, options &opt) {
  static constexpr struct {
    const char *name;
    rounding way;
  } ways[] = {{"down", rounding::down}, {"zero", rounding::zero}, {"either", rounding::either}};
  for (const auto &w : ways) {
    if (std::strcmp(value, w.name) == 0) {
      opt.way = w.way;
      opt.way_given = true;
      return true;
    }
  }
  say(STDERR_FILENO, "invalid argument '%s' for '--rounding': WAY is down, zero or either%s",
      printable(value), try_help);
  return false;
}

// value: null where --check has no =BITS.
bool take_check(const char *value, options &opt) {
  opt.bits_given = value != nullptr;
  opt.bits = value == nullptr ? check_bits_least : width_in(value);
  if (opt.bits != 0)
    return true;
  say(STDERR_FILENO, "invalid argument '%s' for '--check': BITS is %d to %d%s", printable(value),
      check_bits_least, check_bits_most, try_help);
  return false;
}

// What getopt_long could not take: an option with no argument given one,
// or one it does not know. optopt: the value of a long option given an
// argument, the byte of an unknown short one, 0 for an unknown long one.
void say_not_an_option(const char *arg) {
  if (optopt >= opt_help) {
    say(STDERR_FILENO, "option '--%s' takes no argument%s", long_name(optopt), try_help);
    return;
  }
  const char given[] = {'-', static_cast<char>(optopt), '\0'};
  say(STDERR_FILENO, "unknown option '%s'%s", printable(optopt != 0 ? given : arg), try_help);
}

// Reads the options into opt. Returns true, or false after saying what is
// wrong with them.
bool parse(int argc, char **argv, options &opt) {
  opterr = 0;      // its messages are not ours
  int which = -1;  // the long option matched, if one was
  bool ok = true;
  for (int o; ok && opt.text == nullptr &&
              (o = getopt_long(argc, argv, shorts.data(), longs.data(), &which)) != -1;
       which = -1) {
    switch (o) {
      case opt_help:
        opt.text = usage();
        break;
      case opt_version:
        opt.text = version;
        break;
      case 'o':
        ok = take_output(optarg, which >= 0, opt);
        break;
      case opt_max_findings:
        ok = take_max_findings(optarg, opt);
        break;
      case opt_check:
        ok = take_check(optarg, opt);
        break;
      case opt_rounding:
        ok = take_rounding(optarg, opt);
        break;
      case opt_all_notes:
        opt.run.every_note = true;
        break;
      case opt_short:
        opt.form = program_form::short_form;
        break;
      case opt_form:
        ok = take_form(optarg, opt);
        break;
      case ':':
        say(STDERR_FILENO, "option '%s' needs an argument%s", printable(argv[optind - 1]),
            try_help);
        ok = false;
        break;
      default:
        say_not_an_option(argv[optind - 1]);
        ok = false;
        break;
    }
  }
  if (ok && opt.text == nullptr && opt.max_given && opt.bits == 0) {
    say(STDERR_FILENO, "option '--max-findings' needs --check, whose findings it limits%s",
        try_help);
    ok = false;
  }
  if (ok && opt.text == nullptr && opt.way_given && opt.bits == 0) {
    say(STDERR_FILENO, "option '--rounding' needs --check, whose machines it names%s", try_help);
    ok = false;
  }
  if (ok && opt.text == nullptr && opt.run.every_note && opt.bits == 0) {
    say(STDERR_FILENO, "option '--all-notes' needs --check, whose notes it tells%s", try_help);
    ok = false;
  }
  return ok;
}

// Closes standard output: its close may be the first to report of a
// failed write (NFS, quotas).
void close_stdout(outcome &o) {
  if (close(STDOUT_FILENO) != 0 && o.how != ending::write_error)
    record_write_error(o, errno);
}

// `--check 64` reads 64 as a FILE: where no such file exists, o's
// diagnostic says how to give a width.
void hint_width(const options &opt, const char *first, outcome &o) {
  // Room for the longest argument Linux passes (MAX_ARG_STRLEN): never cut.
  static char hint[sizeof "for a width, write --check=" + std::size_t{32} * 4096];
  if (opt.bits != 0 && !opt.bits_given && o.how == ending::read_error && o.err == ENOENT &&
      first != nullptr && o.file == first && width_in(first) != 0) {
    std::snprintf(hint, sizeof hint, "for a width, write --check=%s", first);
    o.hint = hint;
  }
}

// The run's settings: the options', the operands, and the states the form
// and the check need, set up afresh.
const run_settings &settings_of(options &opt, const char *const *files, short_state &shortened,
                                table_state &tabled, check_state &check) {
  run_settings &s = opt.run;
  s.files = files;
  s.sink = {STDERR_FILENO, report_finding, report_summary, report_unread, report_held};
  const form_rules *rules = &block_rules;
  if (opt.form == program_form::short_form) {
    short_init(shortened);
    s.short_form = &shortened;
    rules = &short_rules;
  } else if (opt.form == program_form::table) {
    table_init(tabled);
    s.table_form = &tabled;
    rules = &table_rules;
  }
  if (opt.bits != 0) {
    check_init(check, opt.bits, *rules, opt.way);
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
  static constinit short_state shortened{};
  static constinit table_state tabled{};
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
  if (o.how == ending::ok) {
    writer_init(out, fd, o);
    if (opt.text != nullptr) {
      if (put(out, opt.text, std::strlen(opt.text)))  // a failure records itself
        flush(out);
    } else {
      run(settings_of(opt, argv + optind, shortened, tabled, check), in, out, o);
    }
  }
  hint_width(opt, argv[optind], o);

  // Finish: close and check standard output, or put FILE in place (findings
  // leave the text exact: it replaces FILE all the same) or leave it alone.
  if (!to_file)
    close_stdout(o);
  else if (o.how == ending::ok)
    outfile_commit(file, o);
  else
    outfile_discard(file);

  report(STDERR_FILENO, o);
  return exit_status(o, opt.run.check);
}

// cppcheck-suppress unusedFunction ; for the tests
const char *stackgen_long_option(unsigned i) {
  return i < option_count ? options_list[i].getopt.name : nullptr;
}

// cppcheck-suppress unusedFunction ; for the fuzz target's model of the parsing
int stackgen_long_option_argument(unsigned i) {
  return i < option_count ? options_list[i].getopt.has_arg : -1;
}

// cppcheck-suppress unusedFunction ; for callers that go on running (the fuzz target)
void stackgen_release() { release_held(); }
