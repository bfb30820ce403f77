#include <cstdio>

#include <unistd.h>

#include "driver.h"
#include "io.h"

int main() {
  // Plain locals: statics needing set-up would link the C++ runtime in, and
  // with it a megabyte of resident memory, for nothing.
  out_buf out;
  in_buf in;
  in.pending = &out;
  fit_pieces(out);

  char msg[256];
  if (run(in, out, msg, sizeof msg) == 0)
    return 0;
  char line[300];
  const int n = std::snprintf(line, sizeof line, "stackgen: %s\n", msg);
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(n)) < 0) {
    // Nowhere left to say it; the status still does.
  }
  return 1;
}
