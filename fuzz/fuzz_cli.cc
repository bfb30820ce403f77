// The whole command line through the real stackgen(): argument vectors
// drawn from the real options, operands and -o targets, run in a scratch
// directory holding the files a, b and out, with standard input a memory
// file. The text, status, diagnostics and the offset standard input is left
// at must equal those of the model (model.h, with the option rules below,
// both written from the manual), and with -o FILE, FILE must hold the whole
// new text when the status is 0 or 1 and be as it was otherwise, with
// nothing beside it; every descriptor the run opened must be closed.
//
// Layout of a fuzz input: byte 0 the number of arguments (0 to 7), then a
// byte for each picking it from `words`; three bytes that cut the rest into
// the texts of a, b, standard input and out.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "memfile.h"
#include "model.h"

namespace {

const char *const words[] = {
    "--check",
    "--check=32",
    "--check=40",
    "--check=064",
    "--check=3:",
    "--check=",
    "--c",
    "--max-findings=2",
    "--max-findings=0",
    "--max-findings=x",
    "--max-findings=18446744073709551616",
    "--max-findings",
    "--max",
    "--short",
    "--short=1",
    "--sh",
    "--form=table",
    "--form=short",
    "--form=block",
    "--form=tab",
    "--form",
    "--fo",
    "--all-notes",
    "--all-notes=1",
    "--al",
    "--rounding=down",
    "--rounding=zero",
    "--rounding=either",
    "--rounding=up",
    "--rounding",
    "--r",
    "-o",
    "out",
    "--output=out",
    "--output=",
    "--output=new",
    "-onew",
    "--output=-",
    "-o-",
    "--help",
    "--he",
    "--help=1",
    "--version",
    "--",
    "-",
    "a",
    "b",
    "missing",
    "40",
    "nodir/x",
    ".",
    "-x",
    "--frob",
    "",
    "new",
};
constexpr std::size_t word_count = sizeof words / sizeof *words;

const std::string try_help = "Try 'stackgen --help' for more information.\n";

// The options as the manual gives them, read as GNU getopt_long reads
// them: options and operands in any order, "--" ending the options, a long
// option by any unambiguous start of its name, a required argument from
// "=" or the next argument, --help and --version ending the reading.
struct command {
  std::string error;           // a usage error's line, without "stackgen: "
  const char *text = nullptr;  // "help" or "version"
  int bits = 0;
  bool bits_given = false;  // the last --check had =BITS
  std::uint64_t cap = 0;
  bool cap_given = false;
  std::string form = "block";
  bool all_notes = false;
  bool rounds_down = false;
  bool way_given = false;
  bool has_output = false;
  std::string output;
  std::vector<std::string> operands;
};

// BITS as the manual takes it: decimal digits for 32 to 64.
int width_of(const std::string &v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const std::size_t nz = std::min(v.find_first_not_of('0'), v.size() - 1);
  const std::string d = v.substr(nz);
  const int n = d.size() > 2 ? 0 : std::stoi(d);
  return n >= 32 && n <= 64 ? n : 0;
}

command parse(const std::vector<std::string> &args) {
  command c;
  // The names and whether each takes an argument: the program's own list.
  std::vector<std::pair<std::string, int>> longs;
  std::string letters;  // each short option's letter, and its long name's place in longs
  std::vector<std::size_t> letter_of;
  std::map<std::string, std::vector<std::string>> words_of;  // a word's option: its words
  for (unsigned n = 0; const option_info *o = stackgen_option(n); ++n) {
    const bool flag = o->argument == option_argument::none || o->argument == option_argument::ends;
    longs.emplace_back(o->name, flag          ? no_argument
                                : o->optional ? optional_argument
                                              : required_argument);
    words_of[o->name].assign(o->words.begin(), o->words.end());
    if (o->letter != 0) {
      letters += o->letter;
      letter_of.push_back(n);
    }
  }
  bool operands_only = false;
  for (std::size_t k = 0; k < args.size();) {
    const std::string a = args[k++];
    if (operands_only || a == "-" || a.empty() || a[0] != '-') {
      c.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    std::string name, value;
    int argument = required_argument;  // as the list says of the option named
    bool has_value = false;
    char short_name = 0;
    if (a.compare(0, 2, "--") == 0) {
      const std::size_t eq = a.find('=');
      const std::string given = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      has_value = eq != std::string::npos;
      value = has_value ? a.substr(eq + 1) : "";
      // A whole name, or the start of exactly one: as getopt_long takes it.
      int starts = 0;
      for (const auto &[l, takes] : longs) {
        if (given == l) {
          name = l;
          argument = takes;
          starts = 1;
          break;
        }
        if (l.compare(0, given.size(), given) == 0) {
          name = l;
          argument = takes;
          ++starts;
        }
      }
      if (starts != 1 || given.empty()) {
        c.error = "unknown option '" + a + "'";
        return c;
      }
    } else {
      short_name = a[1];
      const std::size_t at = letters.find(short_name);
      if (at == std::string::npos) {
        c.error = "unknown option '" + a.substr(0, 2) + "'";
        return c;
      }
      name = longs[letter_of[at]].first;
      argument = longs[letter_of[at]].second;
      has_value = a.size() > 2;
      value = a.substr(2);
    }
    if (argument == no_argument) {
      if (has_value) {
        c.error = "option '--" + name + "' takes no argument";
        return c;
      }
      if (name == "short") {
        c.form = "short";
        continue;
      }
      if (name == "all-notes") {
        c.all_notes = true;
        continue;
      }
      c.text = name == "help" ? "help" : "version";
      return c;
    }
    if (argument == optional_argument) {  // --check
      c.bits_given = has_value;
      c.bits = has_value ? width_of(value) : 32;
      if (c.bits == 0) {
        c.error = "invalid argument '" + value + "' for '--check': BITS is 32 to 64";
        return c;
      }
      continue;
    }
    if (!has_value) {  // a required argument: the next one
      if (k == args.size()) {
        c.error = "option '" + a + "' needs an argument";
        return c;
      }
      value = args[k++];
    }
    if (name == "form") {  // the last one given counts; the forms are the program's list
      const std::vector<std::string> &forms = words_of[name];
      if (std::find(forms.begin(), forms.end(), value) == forms.end()) {
        std::string list;
        for (std::size_t w = 0; w != forms.size(); ++w)
          list += (w == 0 ? "" : w + 1 == forms.size() ? " or " : ", ") + forms[w];
        c.error = "invalid argument '" + value + "' for '--form': FORM is " + list;
        return c;
      }
      c.form = value;
      continue;
    }
    if (name == "rounding") {
      if (value != "down" && value != "zero" && value != "either") {
        c.error = "invalid argument '" + value + "' for '--rounding': WAY is down, zero or either";
        return c;
      }
      c.rounds_down = value == "down";
      c.way_given = true;
      continue;
    }
    if (name == "max-findings") {
      const bool digits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      const std::string d =
          digits ? value.substr(std::min(value.find_first_not_of('0'), value.size() - 1)) : "";
      if (!digits) {
        c.error = "invalid argument '" + value +
                  "' for '--max-findings': N is a count, 0 for "
                  "no limit";
        return c;
      }
      if (d.size() > 20 || (d.size() == 20 && d > "18446744073709551615")) {
        c.error =
            "invalid argument '" + value + "' for '--max-findings': N is 0 to 18446744073709551615";
        return c;
      }
      c.cap = std::stoull(d);
      c.cap_given = true;
      continue;
    }
    if (c.has_output) {
      c.error = "multiple output files specified";
      return c;
    }
    if (value.empty()) {
      c.error = std::string("invalid argument '' for '") + (short_name != 0 ? "-o" : "--output") +
                "': FILE cannot be empty";
      return c;
    }
    c.has_output = true;
    c.output = value;
  }
  if (c.cap_given && c.bits == 0)
    c.error = "option '--max-findings' needs --check, whose findings it limits";
  else if (c.way_given && c.bits == 0)
    c.error = "option '--rounding' needs --check, whose machines it names";
  else if (c.all_notes && c.bits == 0)
    c.error = "option '--all-notes' needs --check, whose notes it tells";
  return c;
}

void put_file(const char *name, std::string_view text) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  fill(fd, text);
  close(fd);
}

std::string file_text(const char *name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "(none)";
  const std::string s = contents(fd);
  close(fd);
  return s;
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (const dirent *e = readdir(d))
    n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

std::set<std::string> names_here() {
  std::set<std::string> names;
  DIR *d = opendir(".");
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

// A scratch folder of its own, for the whole process: each input is run
// inside it, its operands' names relative as a user's would be, and the
// folder the process started in is the working one between inputs, where
// libFuzzer writes its logs and finds, and is left with at the end.
char scratch[] = "/tmp/stackgen-fuzz-cli.XXXXXX";
int home = -1;

// Removes the scratch folder and what the last input left in it.
void remove_scratch() {
  if (DIR *d = opendir(scratch)) {
    while (const dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
          unlinkat(dirfd(d), e->d_name, 0) != 0 && errno == EISDIR)
        unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    closedir(d);
  }
  rmdir(scratch);
}

// Goes back to where the process started, however the input's run ends.
struct back_home {
  back_home() = default;
  back_home(const back_home &) = delete;
  back_home &operator=(const back_home &) = delete;
  ~back_home() {
    if (fchdir(home) != 0)
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || mkdtemp(scratch) == nullptr || std::atexit(remove_scratch) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::size_t argc = data[0] % 8;
  if (size < 1 + argc + 3)
    return 0;
  std::vector<std::string> args;
  for (std::size_t k = 0; k < argc; ++k)
    args.push_back(words[data[1 + k] % word_count]);
  if (chdir(scratch) != 0)
    std::abort();
  const back_home at_the_end;
  const std::uint8_t *cut = data + 1 + argc;
  const std::string_view rest(reinterpret_cast<const char *>(cut + 3), size - (1 + argc + 3));
  const std::size_t c1 = rest.size() * (cut[0] % 8) / 7;
  const std::size_t c2 = c1 + (rest.size() - c1) * (cut[1] % 8) / 7;
  const std::size_t c3 = c2 + (rest.size() - c2) * (cut[2] % 8) / 7;
  const std::string a_text(rest.substr(0, c1)), b_text(rest.substr(c1, c2 - c1));
  const std::string in_text(rest.substr(c2, c3 - c2)), out_text(rest.substr(c3));

  for (const std::string &n : names_here())
    unlink(n.c_str());
  put_file("a", a_text);
  put_file("b", b_text);
  put_file("out", out_text);
  static const int in = memfd_create("fuzz-in", 0);
  static const int out = memfd_create("fuzz-out", 0);
  static const int diag = memfd_create("fuzz-diag", 0);
  static const int own_err = dup(STDERR_FILENO);
  fill(in, in_text);
  fill(out, "");
  fill(diag, "");
  // Standard input a pipe, in one run of two: it cannot be sought back, yet
  // reads the same. The whole input fits in the pipe, so nothing waits.
  const bool piped = (cut[0] & 8) != 0 && in_text.size() <= 4096;
  int in_pipe[2] = {-1, -1};
  if (piped &&
      (pipe(in_pipe) != 0 ||
       write(in_pipe[1], in_text.data(), in_text.size()) != static_cast<ssize_t>(in_text.size()) ||
       close(in_pipe[1]) != 0))
    std::abort();
  if (dup2(piped ? in_pipe[0] : in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(diag, STDERR_FILENO) < 0)
    std::abort();
  if (piped)
    close(in_pipe[0]);

  std::vector<char *> argv{const_cast<char *>("stackgen")};
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  const std::size_t descriptors = open_descriptors();
  optind = 0;  // getopt reads afresh
  const int status = stackgen(static_cast<int>(argv.size() - 1), argv.data());
  stackgen_release();  // -o holds signals once FILE is replaced
  sigset_t after;
  sigprocmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&mask, sig) != sigismember(&after, sig))
      std::abort();  // the mask is not what it was: stackgen_release left it changed
  dup2(own_err, STDERR_FILENO);
  // Every descriptor it opened is closed. Standard output is closed at the
  // end of some runs: given back first.
  dup2(out, STDOUT_FILENO);
  const std::size_t leaked = open_descriptors() - descriptors;
  const std::string got_out = contents(out), got_err = contents(diag);
  const off_t in_left = lseek(in, 0, SEEK_CUR);
  if (piped && dup2(in, STDIN_FILENO) < 0)  // the pipe's last descriptor
    std::abort();

  // What the manual says of the same command line.
  std::vector<std::string> words_given;
  for (std::size_t k = 1; k + 1 < argv.size(); ++k)
    words_given.emplace_back(argv[k]);
  const command c = parse(words_given);
  expected want;
  std::size_t stdin_at = 0;
  std::string target;  // -o FILE replaced or made; empty: none
  if (!c.error.empty()) {
    want.status = 2;
    want.err = "stackgen: " + c.error + "\n" + try_help;
  } else if (c.text != nullptr) {
    want.status = 0;
  } else {
    std::vector<std::string> ops = c.operands;
    if (ops.empty())
      ops.push_back("-");
    const bool to_file = c.has_output && c.output != "-";
    struct stat st {};
    const bool exists = to_file && stat(c.output.c_str(), &st) == 0;
    if (to_file && exists && S_ISDIR(st.st_mode)) {
      want.status = 2;
      want.err = "stackgen: " + c.output + ": Is a directory\n";
    } else if (to_file && !exists && c.output.find('/') != std::string::npos) {
      want.status = 2;
      want.err = "stackgen: " + c.output + ": No such file or directory\n";
    } else {
      target = to_file ? c.output : "";
      std::vector<std::size_t> stdin_start(ops.size(), 0);
      model_input mi;
      mi.operands = ops.size();
      mi.open = [&](std::size_t k) {
        model_operand op;
        op.name = ops[k] == "-" ? nullptr : ops[k].c_str();
        if (ops[k] == "-") {
          stdin_start[k] = stdin_at;
          op.text = in_text.substr(stdin_at);
          stdin_at = in_text.size();
        } else if (ops[k] == ".") {
          op.error = "Is a directory";
        } else if (ops[k] == "a" || ops[k] == "b" || ops[k] == "out") {
          op.text = ops[k] == "a" ? a_text : ops[k] == "b" ? b_text : out_text;
        } else {
          op.error = "No such file or directory";
        }
        return op;
      };
      mi.marker = [&](std::size_t k, std::size_t used) {
        if (ops[k] == "-")
          stdin_at = stdin_start[k] + used;
      };
      // The table form's text is proven by running it, not compared: it
      // is what was written, to standard output or FILE.
      const std::string table_text = c.form != "table" ? ""
                                     : to_file         ? file_text(c.output.c_str())
                                                       : got_out;
      want = model_run(mi, {.bits = c.bits,
                            .cap = c.cap,
                            .rounds_down = c.rounds_down,
                            .all_notes = c.all_notes,
                            .form = c.form});
      if (c.form == "table" && (!to_file || want.status != 2)) {
        model_prove_tables(table_text, want.tables);
        want.out = table_text;
      }
      // --check 64 with no file 64: the hint, for the first operand alone.
      const std::string missing = "stackgen: " + ops[0] + ": No such file or directory\n";
      if (c.bits != 0 && !c.bits_given && width_of(ops[0]) != 0 && ops[0] != "-" &&
          want.err.size() >= missing.size() &&
          want.err.compare(want.err.size() - missing.size(), missing.size(), missing) == 0 &&
          ops[0] != "a" && ops[0] != "b" && ops[0] != "out")
        want.err.insert(want.err.size() - 1, " (for a width, write --check=" + ops[0] + ")");
    }
  }

  // The files afterwards: a, b and out as they were, but FILE, which holds
  // the whole new text where the status is 0 or 1.
  bool files_ok = true;
  std::set<std::string> want_names{"a", "b", "out"};
  const bool replaced = !target.empty() && (want.status == 0 || want.status == 1);
  if (replaced)
    want_names.insert(target);
  files_ok = names_here() == want_names;
  for (const char *n : {"a", "b", "out"}) {
    const std::string before = n[0] == 'a' ? a_text : n[0] == 'b' ? b_text : out_text;
    if (file_text(n) != (replaced && target == n ? want.out : before))
      files_ok = false;
  }
  if (replaced && target != "a" && target != "b" && target != "out" &&
      file_text(target.c_str()) != want.out)
    files_ok = false;
  const std::string want_stdout = target.empty() ? want.out : "";
  bool text_ok = got_out == want_stdout;
  if (c.error.empty() && c.text != nullptr) {
    const char *start = std::strcmp(c.text, "help") == 0 ? "Usage: stackgen [OPTION]... [FILE]...\n"
                                                         : "stackgen " STACKGEN_VERSION "\n";
    text_ok = got_out.compare(0, std::strlen(start), start) == 0;
  }
  const bool stdin_ok = piped || in_left == static_cast<off_t>(stdin_at);
  if (status != want.status || got_err != want.err || !text_ok || !files_ok || !stdin_ok ||
      leaked != 0) {
    std::fprintf(stderr, "args:");
    for (const std::string &a : words_given)
      std::fprintf(stderr, " '%s'", a.c_str());
    std::fprintf(stderr,
                 "\nstatus %d, want %d\nerr  '%s'\nwant '%s'\nout %zu bytes, want %zu%s\n"
                 "files %s, standard input left at %lld, want %zu, %zu descriptors left open\n",
                 status, want.status, got_err.c_str(), want.err.c_str(), got_out.size(),
                 want_stdout.size(), text_ok ? "" : " (text differs)", files_ok ? "ok" : "WRONG",
                 static_cast<long long>(in_left), stdin_at, leaked);
    std::abort();
  }
  return 0;
}
