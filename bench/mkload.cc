// Writes a benchmark workload: CASES cases of PAIRS pairs each, then the end
// marker. KIND is "narrow" (the default: inputs 0..1023, outputs
// 0..1,000,000), "distinct" (the same, but no input twice in a case, for
// PAIRS up to 1024: a workload that --check finds clean), "cycle" (inputs
// 0, 1, ..., 1023, 0, 1, ... in turn: every pair after the first 1024 of a
// case lists its input again), "steps" (the inputs of "cycle", the output
// drawn afresh only at the first of every 256: a step function, whose runs
// --short writes as one block each) or "wide" (inputs 1000..1023, outputs
// from -1,000,000,000 down to -2,147,483,648: 11 characters each), or
// "dense:LO:HI" (the inputs of "distinct", outputs LO..HI: with PAIRS 1024,
// the dense tables the table form is measured on). The same seed
// gives the same bytes everywhere: mt19937_64's sequence is fixed by the
// standard.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: mkload CASES PAIRS SEED [narrow|distinct|cycle|steps|wide|dense:LO:HI]\n");
    return 2;
  }
  const long cases = std::atol(argv[1]);
  const long pairs = std::atol(argv[2]);
  const bool wide = argc == 5 && std::strcmp(argv[4], "wide") == 0;
  long long lo = 0, hi = 0;
  const bool dense = argc == 5 && std::sscanf(argv[4], "dense:%lld:%lld", &lo, &hi) == 2 && lo <= hi;
  const bool distinct = argc == 5 && (std::strcmp(argv[4], "distinct") == 0 || dense);
  const bool cycle = argc == 5 && std::strcmp(argv[4], "cycle") == 0;
  const bool steps = argc == 5 && std::strcmp(argv[4], "steps") == 0;
  std::uint64_t step = 0;
  if (distinct && pairs > 1024) {
    std::fprintf(stderr, "mkload: distinct inputs: PAIRS is at most 1024\n");
    return 2;
  }
  std::vector<int> inputs(1024);
  std::iota(inputs.begin(), inputs.end(), 0);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  std::string s;
  for (long c = 0; c < cases; ++c) {
    s += std::to_string(pairs) + '\n';
    if (distinct)  // a fresh draw of inputs for each case, from the same sequence
      for (std::size_t i = inputs.size() - 1; i > 0; --i)
        std::swap(inputs[i], inputs[rng() % (i + 1)]);
    for (long i = 0; i < pairs; ++i) {
      if (dense)
        s += std::to_string(inputs[static_cast<std::size_t>(i)]) + ' ' +
             std::to_string(lo + static_cast<long long>(rng() % static_cast<std::uint64_t>(hi - lo + 1))) + '\n';
      else if (distinct)
        s += std::to_string(inputs[static_cast<std::size_t>(i)]) + ' ' +
             std::to_string(rng() % 1000001) + '\n';
      else if (cycle)
        s += std::to_string(i % 1024) + ' ' + std::to_string(rng() % 1000001) + '\n';
      else if (steps)
        s += std::to_string(i % 1024) + ' ' +
             std::to_string(i % 256 == 0 ? (step = rng() % 1000001) : step) + '\n';
      else if (wide)
        s += std::to_string(1000 + rng() % 24) + ' ' +
             std::to_string(-1'000'000'000 - static_cast<std::int64_t>(rng() % 1'147'483'649)) +
             '\n';
      else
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
