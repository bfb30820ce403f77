// Writes the bash completion: its template (argument 1) with @OPTIONS@
// replaced by the program's own list of options, one a line, to argument
// 2. Each line: the long name, the short letter (- for none), what the
// argument is (none, ends, count, width, word, file), whether it may be
// left out (yes, no), then its words, or for a width the least and the
// most. Fixed fields, so that no wording of --help can change what is
// offered.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "program.h"

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  std::FILE *in = std::fopen(argv[1], "r");
  std::FILE *out = std::fopen(argv[2], "w");
  if (in == nullptr || out == nullptr)
    return 2;
  static const char *const kinds[] = {"none", "ends", "count", "width", "word", "file"};
  char line[4096];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    const char *at = std::strstr(line, "@OPTIONS@");
    if (at == nullptr) {
      std::fputs(line, out);
      continue;
    }
    std::fwrite(line, 1, static_cast<std::size_t>(at - line), out);
    for (unsigned i = 0; const option_info *o = stackgen_option(i); ++i) {
      std::fprintf(out, "%s%s %c %s %s", i == 0 ? "" : "\n", o->name,
                   o->letter != 0 ? o->letter : '-', kinds[static_cast<int>(o->argument)],
                   o->optional ? "yes" : "no");
      for (const char *w : o->words)
        std::fprintf(out, " %s", w);
      if (o->argument == option_argument::width)
        std::fprintf(out, " %d %d", check_bits_least, check_bits_most);
    }
    std::fputs(at + std::strlen("@OPTIONS@"), out);
  }
  return std::fclose(out) == 0 && std::ferror(in) == 0 ? 0 : 2;
}
