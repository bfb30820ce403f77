// stackgen [FILE]...: options first, then the case loop over the operands.
// Whatever stops it early is one line on standard error and status 1.

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// One line on standard error. Where that fails too, the status still tells.
int complain(const char *msg, const char *more = "") {
  char line[8192];
  const int n = std::snprintf(line, sizeof line, "stackgen: %s\n%s", msg, more);
  if (n > 0 && write(STDERR_FILENO, line, std::strlen(line)) < 0) {
    // Nowhere left to say it.
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Static and zero-filled, the buffers lie in .bss: the binary holds no
  // image of them, no start-up code runs for them, and a page becomes
  // resident only when it is first used. On main's stack they would not
  // fit under a small `ulimit -s`.
  static out_buf out;
  static in_buf in;
  writer_init(out, STDOUT_FILENO);

  enum : char { help = 1, show_version = 2 };  // no letter: there are no short options
  static const option longs[] = {
      {"help", no_argument, nullptr, help}, {"version", no_argument, nullptr, show_version}, {}};
  opterr = 0;  // its messages are not ours
  for (int o; (o = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    const char *text = o == help ? usage : o == show_version ? version : nullptr;
    if (text == nullptr) {
      // optopt: the letter of a short option, the value of a long one given
      // an argument, 0 for a long one unknown.
      char bad[512];
      if (optopt == help || optopt == show_version)
        std::snprintf(bad, sizeof bad, "option '--%s' takes no argument", longs[optopt - 1].name);
      else if (optopt != 0)
        std::snprintf(bad, sizeof bad, "unknown option '-%c'", optopt);
      else
        std::snprintf(bad, sizeof bad, "unknown option '%s'", argv[optind - 1]);
      return complain(bad, "Try 'stackgen --help' for more information.\n");
    }
    out.len = std::strlen(text);  // far less than a piece
    std::memcpy(out.data, text, out.len);
    char msg[256];
    return finish(out, msg, sizeof msg) == 0 ? 0 : complain(msg);
  }

  reader_init(in, argv + optind, &out);
  char msg[8192];
  return run(in, out, msg, sizeof msg) == 0 ? 0 : complain(msg);
}
