// Micro-benchmarks of the block writer and the reader, for tuning.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gen.h"
#include "reader.h"

namespace {

// Times gen() on pairs drawn before the timed loop and reused in turn, so drawing random numbers
// is not measured.
void block_writer(benchmark::State &state) {
  std::mt19937 rng(1);
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs(4096);
  for (auto &[a, b] : pairs)
    a = static_cast<std::int32_t>(rng() % 1024), b = static_cast<std::int32_t>(rng() % 1000001);
  // A block may start as late as offset 64 KiB, because the wrap below happens only beyond it; the
  // extra block_most bytes leave room for that last block.
  std::vector<char> buf(64 * 1024 + block_most);
  std::size_t i = 0, bytes = 0;
  char *out = buf.data();
  for (auto _ : state) {
    const auto &[a, b] = pairs[i++ % pairs.size()];
    char *end = gen(out, a, b);
    bytes += static_cast<std::size_t>(end - out);
    out = end - buf.data() > 64 * 1024 ? buf.data() : end;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(block_writer);

// One chunk of numbers read over and over: outputs up to 10^6 (arg 0), or
// of 11 characters (arg 1).
void reader(benchmark::State &state) {
  std::mt19937 rng(1);
  auto in = std::make_unique<in_buf>();
  outcome record;
  cursor at = reader_init(*in, nullptr, -1, nullptr, nullptr, record);
  std::string text;
  std::size_t count = 0;
  for (;;) {
    const std::int64_t v =
        state.range(0) == 0 ? rng() % 1000001 : -1'000'000'000 - rng() % 1'000'000'000;
    // Counting from 0, even-numbered values end in a space and odd ones in a newline, so the text
    // reads as pairs, one to a line.
    const std::string t = std::to_string(v) + (count % 2 ? '\n' : ' ');
    // The number that would pass in_chunk is left out whole, so count matches the text exactly.
    if (text.size() + t.size() > in_chunk)
      break;
    text += t;
    ++count;
  }
  std::memcpy(in->data, text.data(), text.size());
  in->data[text.size()] = '\0';
  in->end = in->data + text.size();
  token t{};
  for (auto _ : state) {
    // Each pass rewinds the cursor and reads exactly count numbers; the last one still has its
    // separator after it, so its end is found within the text.
    at.p = in->data;
    for (std::size_t k = 0; k < count; ++k) {
      at = read_int(*in, at, t);
      if (t.kind != tok::num)
        state.SkipWithError("not a number");
      benchmark::DoNotOptimize(t.value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(reader)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
