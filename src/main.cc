// stackgen [FILE]...: options first, then the case loop over the operands.
// Whatever stops it early is one line on standard error and status 1.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver.h"

namespace {

constexpr char usage[] =
    "Usage: stackgen [OPTION]... [FILE]...\n"
    "Write a stack-machine program for each case of input-output pairs read\n"
    "from the FILEs in turn, as one stream. With no FILE, or when FILE is -,\n"
    "read standard input.\n"
    "\n"
    "The input is signed decimal integers separated by white space. A case is\n"
    "a count n, then n pairs INPUT OUTPUT; a count of 0 or less ends the input.\n"
    "The program of a case, started with a value from 0 to 1023 on its stack,\n"
    "ends with the OUTPUT listed for that INPUT, or with 0.\n"
    "\n"
    "      --check[=BITS]  also check each program for a machine of signed\n"
    "                        BITS-bit integers (32 to 64, default 32): tell on\n"
    "                        standard error each way it can end otherwise, and\n"
    "                        exit with status 1 if there is one\n"
    "      --help          display this help and exit\n"
    "      --version       output version information and exit\n"
    "\n"
    "Exit status is 0 on success; 1 for bad input, a failed read or write, or\n"
    "a finding of --check.\n"
    "The manual: man stackgen (docs/stackgen.1 in the source tree).\n";

constexpr char version[] = "stackgen " STACKGEN_VERSION "\n";

constexpr char try_help[] = "\nTry 'stackgen --help' for more information.";

// Past every byte, so that no short option can be mistaken for them.
enum : int { opt_help = 256, opt_version, opt_check };

constexpr option longs[] = {
    {"check", optional_argument, nullptr, opt_check},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The long option whose value is val.
const char *long_name(int val) {
  const option *o = std::find_if(std::begin(longs), std::end(longs),
                                 [val](const option &l) { return l.val == val; });
  return o != std::end(longs) && o->name != nullptr ? o->name : "";
}

// The BITS of --check=BITS: plain decimal digits, check_bits_least to
// check_bits_most. 0 for anything else.
int check_bits(const char *arg) {
  if (arg == nullptr)
    return check_bits_least;
  int bits = 0;
  for (const char *p = arg; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || bits > check_bits_most)
      return 0;
    bits = bits * 10 + (*p - '0');
  }
  return bits >= check_bits_least && bits <= check_bits_most ? bits : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Static and zero-filled, the buffers lie in .bss: the binary holds no
  // image of them, and a page becomes resident only when first used. On
  // main's stack they would not fit under a small `ulimit -s`.
  static out_buf out;
  static in_buf in;
  static check_state check;
  bool checking = false;
  writer_init(out, STDOUT_FILENO);

  opterr = 0;  // its messages are not ours
  const char *text = nullptr;
  for (int o; text == nullptr && (o = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (o) {
      case opt_help:
        text = usage;
        break;
      case opt_version:
        text = version;
        break;
      case opt_check: {
        const int bits = check_bits(optarg);
        if (bits == 0) {
          say(STDERR_FILENO, "invalid argument '%s' for '--check': BITS is %d to %d%s", optarg,
              check_bits_least, check_bits_most, try_help);
          return 1;
        }
        check_init(check, bits);
        checking = true;
        break;
      }
      default:
        // optopt: the value of a long option given an argument, the byte of
        // an unknown short one, 0 for an unknown long one.
        if (optopt >= opt_help)
          say(STDERR_FILENO, "option '--%s' takes no argument%s", long_name(optopt), try_help);
        else if (optopt != 0)
          say(STDERR_FILENO, "unknown option '-%c'%s", optopt, try_help);
        else
          say(STDERR_FILENO, "unknown option '%s'%s", argv[optind - 1], try_help);
        return 1;
    }
  }
  if (text != nullptr) {
    put(out, text, std::strlen(text));
    return report(finish(out), STDERR_FILENO);
  }
  return report(run(in, argv + optind, out, checking ? &check : nullptr, STDERR_FILENO),
                STDERR_FILENO);
}
