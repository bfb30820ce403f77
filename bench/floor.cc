// What stackgen's writer costs with nothing to make: BYTES bytes of fixed
// text written to standard output through the same writer (pipe size,
// pieces). Through a pipe, no generator that writes the same bytes the same
// way can take less.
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
  writer_init(out, STDOUT_FILENO);
  std::memset(out.data, 'x', out.piece);
  for (unsigned long long left = std::strtoull(argv[1], nullptr, 10); left > 0;) {
    out.len = static_cast<std::size_t>(std::min<unsigned long long>(left, out.piece));
    left -= out.len;
    if (!flush(out))
      return 1;
  }
  return close_out(out) ? 0 : 1;
}
