// What stackgen's writer costs with nothing to make: BYTES bytes of fixed
// text written to standard output through the same writer (pipe size,
// pieces). A guide to what the pipe and the writer cost alone, not a strict
// bound: timed against it, stackgen has come out below it, within the noise
// of the pipe and the scheduler (bench/README.md).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "writer.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor BYTES\n");
    return 2;
  }
  static out_buf out;
  outcome record;
  writer_init(out, STDOUT_FILENO, record);
  static char text[out_piece_max];
  std::memset(text, 'x', sizeof text);
  for (unsigned long long left = std::strtoull(argv[1], nullptr, 10); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(left, out.piece));
    left -= n;
    if (!put(out, text, n))
      return 1;
  }
  return flush(out) && close(STDOUT_FILENO) == 0 ? 0 : 1;
}
