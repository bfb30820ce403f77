// Writes a benchmark workload: CASES cases of PAIRS pairs each, inputs
// 0..1023, outputs 0..1000000, then the end marker. The same seed gives the
// same bytes everywhere: mt19937_64's sequence is fixed by the standard.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mkload CASES PAIRS SEED\n");
    return 2;
  }
  const long cases = std::atol(argv[1]);
  const long pairs = std::atol(argv[2]);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  std::string s;
  for (long c = 0; c < cases; ++c) {
    s += std::to_string(pairs) + '\n';
    for (long i = 0; i < pairs; ++i) {
      s += std::to_string(rng() % 1024) + ' ' + std::to_string(rng() % 1000001) + '\n';
      if (s.size() > (1 << 16)) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        s.clear();
      }
    }
  }
  s += "0\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
