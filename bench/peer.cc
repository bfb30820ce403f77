// The straightforward version to beat: iostreams, one line at a time.
#include <iostream>

// Turns each case into stack instructions, a block per pair and then a trailer, until a count is
// unreadable or not positive.
int main() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  int n = 0, a = 0, b = 0;
  while (std::cin >> n && n > 0) {
    for (int i = 0; i < n; ++i) {
      if (!(std::cin >> a >> b))
        return 1;
      // Both replacements lie outside 0..1023, so neither can match a start value.
      if (a < 0)
        a = -1;
      else if (a > 1023)
        a = 1024;
      std::cout << "DUP\n"
                << "NUM " << 1024 << '\n'
                << "MOD\n"
                << "NUM " << a << '\n';
      std::cout << "SUB\n"
                << "DUP\n"
                << "MUL\n";
      // Each round halves the squared difference, rounding up: 0 stays 0, while 1024 * 1024 is
      // down to 1 after 20 rounds.
      for (int k = 0; k < 21; ++k)
        std::cout << "NUM " << 1 << '\n'
                  << "ADD\n"
                  << "NUM " << 2 << '\n'
                  << "DIV\n";
      // One minus that result is 1 on a match and 0 otherwise.
      std::cout << "NUM " << 1 << '\n'
                << "SWP\n"
                << "SUB\n"
                << "NUM " << b << '\n';
      std::cout << "MUL\n"
                << "NUM " << 1024 << '\n'
                << "MUL\n"
                << "ADD\n";
    }
    // Dividing drops the start value, below 1024, and leaves the summed outputs.
    std::cout << "NUM " << 1024 << '\n'
              << "DIV\n"
              << "END\n"
              << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}
