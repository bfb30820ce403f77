#include <unistd.h>

#include <cstdio>

#include "driver.h"

int main() {
  // Static and zero-filled, the buffers lie in .bss: the binary holds no
  // image of them, no start-up code runs for them, and a page becomes
  // resident only when it is first used. On main's stack their 197 KiB
  // would not fit under a small `ulimit -s`.
  static out_buf out;
  static in_buf in;
  writer_init(out, STDOUT_FILENO);
  reader_init(in, STDIN_FILENO, &out);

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
