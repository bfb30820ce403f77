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
    "Usage: stackgen [FILE]...\n"
    "Write, for each case of input-output pairs read from the FILEs in turn,\n"
    "a stack-machine program that maps each input to its output.\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "The manual: man stackgen (docs/stackgen.1 in the source tree).\n";

constexpr char version[] = "stackgen " STACKGEN_VERSION "\n";

constexpr char try_help[] = "\nTry 'stackgen --help' for more information.";

// Past every byte, so that no short option can be mistaken for them.
enum : int { opt_help = 256, opt_version };

constexpr option longs[] = {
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

}  // namespace

int main(int argc, char **argv) {
  // Static and zero-filled, the buffers lie in .bss: the binary holds no
  // image of them, and a page becomes resident only when first used. On
  // main's stack they would not fit under a small `ulimit -s`.
  static out_buf out;
  static in_buf in;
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
  return report(run(in, argv + optind, out), STDERR_FILENO);
}
