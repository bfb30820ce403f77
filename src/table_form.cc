#include "table_form.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#ifdef STACKGEN_VERIFY_CHECK
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#endif

#include "decimal.h"

namespace {

using std::int64_t;

constexpr int64_t least32 = INT32_MIN;
constexpr int64_t most32 = INT32_MAX;
constexpr int64_t two_30 = int64_t{1} << 30;

constexpr bool is32(int64_t v) { return v >= least32 && v <= most32; }

// The lines of the short form's block for a run of n, output b, and of its
// trailer (short_form.h).
constexpr std::size_t block_lines_of(std::int32_t n, std::int32_t b, bool any_sign) {
  return 10 + (n > start_values / 2 ? 2 : 0) +
         (b >= short_scaled_least && b <= short_scaled_most ? 0 : 2) + (any_sign ? 2 : 0);
}
using short_detail::trailer_any;
using short_detail::trailer_plain;
constexpr std::size_t lines_of(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}
constexpr std::size_t trailer_plain_lines = lines_of(trailer_plain);
constexpr std::size_t trailer_any_lines = lines_of(trailer_any);

// A sum the shorter first lines of a block may leave in place.
constexpr bool plain(int64_t f) { return f >= 0 && f <= short_near_most; }

// The part of a sum that one block adds: the sum itself where it is a
// 32-bit integer, else the most of one sign.
constexpr std::int32_t part_of(int64_t f) {
  return static_cast<std::int32_t>(std::clamp(f, least32, most32));
}

// The runs of a nonzero sum that is not plain, each as many blocks as its
// sum needs parts.
template <typename Each>
void each_other_block(const table_state &s, Each each) {
  for (int i = 0; i != s.other_runs; ++i) {
    const int a = s.run_start[s.other_run[i]];
    const int length = s.run_start[s.other_run[i] + 1] - a;
    for (int64_t left = s.f[a]; left != 0; left -= part_of(left))
      each(a, length, part_of(left));
  }
}

// The lists of the runs of a nonzero sum, for the blocks: appended to
// both, kept in one, as whether a sum is 0 is a coin toss.
void block_runs(table_state &s) {
  s.long_plain = false;
  s.plain_runs = 0;
  s.other_runs = 0;
  for (int r = 0; r != s.runs; ++r) {
    const int length = s.run_start[r + 1] - s.run_start[r];
    const int64_t v = s.f[s.run_start[r]];
    const bool p = plain(v);
    const bool any = v != 0;
    s.long_plain = s.long_plain || (length > start_values / 2 && any && p);
    s.plain_run[s.plain_runs] = {s.run_start[r], static_cast<std::uint16_t>(length),
                                 static_cast<std::int32_t>(v)};  // kept where plain
    s.plain_runs += any && p ? 1 : 0;
    s.other_run[s.other_runs] = static_cast<std::uint16_t>(r);
    s.other_runs += any && !p ? 1 : 0;
  }
}

// The fewest lines the blocks can take for `nonzero` runs of a nonzero sum:
// 10 a run, and the shorter trailer.
std::size_t blocks_least(int nonzero) {
  return 10 * static_cast<std::size_t>(nonzero) + trailer_plain_lines;
}

int nonzero_runs(const table_state &s) {
  int n = 0;
  for (int r = 0; r != s.runs; ++r)
    n += s.f[s.run_start[r]] != 0 ? 1 : 0;
  return n;
}

// The blocks' lists, and their lines. A plain sum is a 32-bit operand
// (1024 * sum too) and takes 10 lines, 12 for a run longer than 512; the
// others are few.
std::size_t plan_blocks(table_state &s) {
  block_runs(s);
  std::size_t lines = 10 * static_cast<std::size_t>(s.plain_runs);
  lines += s.long_plain ? 2 : 0;
  bool below = false;
  bool first = true;  // the first block after the plain ones: every sum before it is plain
  each_other_block(s, [&](int, std::int32_t n, std::int32_t b) {
    lines += block_lines_of(n, b, !first);
    first = false;
    below = below || b < 0;
  });
  return lines + (below ? trailer_any_lines : trailer_plain_lines);
}

// f(x) = c + k x for every x, with every value on the way a 32-bit integer:
// one run (k = 0), or as many as start values.
bool plan_line(const table_state &s, table_plan &p) {
  if (s.runs != 1 && s.runs != start_values)
    return false;
  const int64_t *const f = s.f;
  const int64_t c = f[0];
  const int64_t k = s.runs == 1 ? 0 : f[1] - f[0];
  if (!is32(c) || !is32(k) || !is32(k * (start_values - 1)))
    return false;
  for (int x = 0; x < start_values; ++x)
    if (f[x] != c + k * x)
      return false;
  p.scheme = table_scheme::line;
  p.k = static_cast<std::int32_t>(k);
  p.c = static_cast<std::int32_t>(c);
  p.lines = (k != 1 ? 2 : 0) + (c != 0 ? 2 : 0) + 1;
  return true;
}

// The widest range of outputs the alternating codes can take: M (M + 1) is
// below 2^31.
constexpr int64_t alternating_range_most = 46340;

// The first x >= from whose bit is set, or start_values.
int next_bit(const std::uint64_t (&bits)[table_words], int from) {
  if (from >= start_values)
    return start_values;
  int w = from / 64;
  std::uint64_t m = bits[w] & (~std::uint64_t{0} << (from % 64));
  while (m == 0) {
    if (++w == table_words)
      return start_values;
    m = bits[w];
  }
  return 64 * w + std::countr_zero(m);
}

// Where p(1023) = K + 1023 s, the largest value, is a 32-bit integer, with
// K = s (L + 1) - 1 for the longest window L and codes below s: K is more
// than a placed value (below s L) and a code together, and more than
// s (L - 1) + 2 c, so that each window lies in [D, 2D).
bool place_windows(table_plan &p, int64_t s, int longest) {
  if (s < 1 || s > most32 / (longest + start_values))
    return false;
  p.s = s;
  p.K = s * (longest + 1) - 1;
  return p.K + s * (start_values - 1) <= most32;
}

void add_op(table_plan &p, std::uint8_t op, std::int32_t k = 0) {
  p.decoder[p.decoder_n++] = {op, k};
}

std::size_t window_lines(const table_plan &p) {
  return 4 + 2 * static_cast<std::size_t>(p.windows) + static_cast<std::size_t>(p.decoder_n) + 1;
}

// The least output, added at the end where it is not 0.
void add_least(table_plan &p) {
  if (p.least != 0) {
    add_op(p, t_num, static_cast<std::int32_t>(p.least));
    add_op(p, t_add);
  }
  p.lines = window_lines(p);
}

// A gap between two outputs, below and above, none between them.
struct gap_between {
  int64_t below, above;
  std::size_t bucket;  // where above is, by buckets of the pass that found it
};

// The values strictly between a gap's two outputs.
int64_t width(const gap_between &g) { return g.above - g.below - 1; }

// Only the gaps whose widths are as long in bits as the shortest that the
// widest first need to take `needed` away can be taken: those are kept at
// the front of found, in order still, and their count returned.
std::size_t the_long_enough(gap_between *found, std::size_t count, int64_t needed) {
  auto length = [](const gap_between &g) {
    return static_cast<int>(std::bit_width(static_cast<std::uint64_t>(width(g))));
  };
  int64_t of_length[64] = {};
  for (std::size_t i = 0; i != count; ++i)
    of_length[length(found[i])] += width(found[i]);
  int shortest = 64;
  for (int64_t sum = 0; shortest > 0 && sum < needed;)
    sum += of_length[--shortest];
  std::size_t kept = 0;
  for (std::size_t i = 0; i != count; ++i) {
    found[kept] = found[i];
    kept += length(found[i]) >= shortest ? 1 : 0;
  }
  return kept;
}

// The gaps that close the codes of runs enough that windows hold them:
// the widest first (of equal ones the lowest), as few as take `needed`
// values away, at most table_gaps_most, from the `count` found, which hold
// every gap of `exact` values or more; into p, from the lowest, with where
// each one's upper output is in `bucket`. false where they do not take
// enough; `unsure` then where a narrower gap than `exact` could.
bool choose_gaps(gap_between *found, std::size_t count, int64_t exact, int64_t needed,
                 table_plan &p, std::size_t (&bucket)[table_gaps_most], bool &unsure) {
  count = the_long_enough(found, count, needed);  // only they are ordered
  const std::size_t most = std::min<std::size_t>(count, table_gaps_most);
  // The most widest first, ties the lower first, as a partial sort would
  // put them, by insertion: found comes lowest first, and once the first
  // are kept a gap wider than the narrowest of them is rare, so that test
  // goes one way (a heap's mispredicts were most of the plan's).
  gap_between widest[table_gaps_most];
  std::size_t kept = 0;
  for (std::size_t i = 0; i != count; ++i) {
    const gap_between g = found[i];
    const int64_t w = width(g);
    if (kept == most && w <= width(widest[most - 1]))
      continue;  // a tie keeps the lower, already there
    std::size_t at = kept < most ? kept++ : most - 1;
    for (; at > 0 && width(widest[at - 1]) < w; --at)
      widest[at] = widest[at - 1];
    widest[at] = g;
  }
  int64_t taken = 0;
  std::size_t chosen = 0;
  while (taken < needed && chosen != most && width(widest[chosen]) >= exact)
    taken += width(widest[chosen++]);
  if (taken < needed) {
    // A gap narrower than the buckets find could still do, where there is
    // room for one more.
    unsure = exact > 1 && chosen < table_gaps_most;
    return false;
  }
  p.gaps = static_cast<int>(chosen);
  if (chosen == 0)
    return true;
  // The ones chosen, from the lowest: found's, in order, that come no later
  // than the last chosen in the order of the widest first.
  const int64_t last_width = width(widest[chosen - 1]);
  const int64_t last_below = widest[chosen - 1].below;
  std::size_t n = 0;
  for (std::size_t i = 0; i != count; ++i) {
    const gap_between &g = found[i];
    const int64_t w = width(g);
    p.gap_below[n] = g.below;  // kept where chosen
    p.gap_width[n] = w;
    bucket[n] = g.bucket;
    n += w > last_width || (w == last_width && g.below <= last_below) ? 1 : 0;
    if (n == chosen)
      break;
  }
  return true;
}

// Buckets of 2^shift values for finding the gaps that take `needed` away
// from `range`: every gap as wide as a bucket or wider lies between two of
// them. A power of two, so that a shift finds an output's bucket, here and
// for every window's code; at most table_gap_buckets of them.
int bucket_shift_for(int64_t range, int64_t needed) {
  const int64_t narrowest = std::max<int64_t>(1, needed / (int64_t{4} * table_gaps_most));
  int shift = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(narrowest))) - 1;
  while (((range - 1) >> shift) + 1 > table_gap_buckets)
    ++shift;
  return shift;
}

// Each start value's sum, some more than once, and 0 where a sum is 0: from
// the list where it is whole, else from every start value. Fewer in the
// list than start values leave one unlisted, of sum 0.
template <typename Each>
void each_sum(const table_state &s, Each each) {
  if (s.listed > table_list_most) {
    for (const int64_t v : s.f)
      each(v);
    return;
  }
  for (int64_t i = 0; i != s.listed; ++i)
    each(s.f[s.listed_at[i]]);
  if (s.listed < start_values || std::find(std::begin(s.f), std::end(s.f), 0) != std::end(s.f))
    each(0);
}

// The outputs' gaps at least 2^shift wide, into found, from one pass of
// buckets in the state's scratch; their count.
std::size_t gaps_in_buckets(table_state &s, int64_t least, int64_t buckets, int shift,
                            gap_between *found) {
  int64_t *const low = s.scratch;
  int64_t *const high = s.scratch + table_gap_buckets;
  std::fill(low, low + buckets, INT64_MAX);
  std::fill(high, high + buckets, INT64_MIN);
  auto take = [&](int64_t f) {
    const auto b = static_cast<std::size_t>(f - least) >> shift;
    low[b] = std::min(low[b], f);
    high[b] = std::max(high[b], f);
  };
  each_sum(s, take);
  // Without branches: whether a bucket is empty, and whether a gap ends in
  // it, are coin tosses where the outputs thin out. An empty bucket's high
  // is below every output, and its low's distance from below is not used.
  std::size_t count = 0;
  int64_t below = high[0];  // the least output is in bucket 0
  const auto narrowest = std::uint64_t{1} << shift;
  for (int64_t b = 1; b < buckets; ++b) {
    const int64_t above = low[b];
    const auto between = static_cast<std::uint64_t>(above) - static_cast<std::uint64_t>(below) - 1;
    found[count] = {below, above, static_cast<std::size_t>(b)};  // kept where a gap
    count += static_cast<std::size_t>((above != INT64_MAX) & (between >= narrowest));
    below = std::max(below, high[b]);
  }
  return count;
}

// Every gap of the outputs, into found, by sorting them in sorted (the
// state's scratch, room for every sum in the list); their count.
static_assert(sizeof table_state::scratch / sizeof(int64_t) >= table_list_most + 1);
std::size_t gaps_sorted(const table_state &s, int64_t *sorted, gap_between *found) {
  int outputs = 0;
  each_sum(s, [&](int64_t v) { sorted[outputs++] = v; });
  std::sort(sorted, sorted + outputs);
  std::size_t count = 0;
  for (int i = 1; i < outputs; ++i)
    if (sorted[i] - sorted[i - 1] > 1)
      found[count++] = {sorted[i - 1], sorted[i], 0};
  return count;
}

// The gaps of the outputs to close, found in buckets where they can be,
// each bucket's shift of the codes then kept in the state's scratch; where
// a gap narrower than the buckets find could be needed, by sorting.
bool close_gaps(table_state &s, int64_t least, int64_t range, int64_t needed, table_plan &p) {
  const int shift = bucket_shift_for(range, needed);
  const int64_t buckets = ((range - 1) >> shift) + 1;
  static gap_between found[table_gap_buckets + start_values + 1];  // NOLINT: off the stack
  std::size_t bucket[table_gaps_most];
  bool unsure = false;
  const std::size_t count = gaps_in_buckets(s, least, buckets, shift, found);
  if (choose_gaps(found, count, int64_t{1} << shift, needed, p, bucket, unsure)) {
    // The widths of the gaps closed below each bucket's outputs: those
    // whose upper output's bucket is at or below it.
    p.bucket_shift = shift;
    int64_t *const shifts = s.scratch;
    std::fill(shifts, shifts + buckets, 0);
    for (int i = 0; i != p.gaps; ++i)
      shifts[bucket[i]] += p.gap_width[i];
    for (int64_t b = 1; b < buckets; ++b)
      shifts[b] += shifts[b - 1];
    return true;
  }
  if (!unsure ||
      !choose_gaps(found, gaps_sorted(s, s.scratch, found), 1, needed, p, bucket, unsure))
    return false;
  p.bucket_shift = -1;
  return true;
}

// One output a window: a window for each run of one sum.
bool plan_runs(table_state &s, int64_t least, int64_t most, table_plan &p) {
  p.windows = s.runs;
  p.start = s.run_start;
  const int longest = s.longest_run;
  p.least = least;
  p.gaps = 0;
  p.bucket_shift = -1;
  int64_t range = most - least + 1;
  if (!place_windows(p, range, longest)) {
    // The codes close gaps between outputs, where the outputs' range leaves
    // every value of the decoder below 2^31: s (L + 1024) - 1 at most
    // 2^31 - 1.
    const int64_t fits = (most32 + 1) / (longest + start_values);
    if (range > two_30 || !close_gaps(s, least, range, range - fits, p))
      return false;
    for (int i = 0; i != p.gaps; ++i)
      range -= p.gap_width[i];
    if (!place_windows(p, range, longest))
      return false;
  }
  p.scheme = table_scheme::runs;
  p.decoder_n = 0;
  if (longest > 1) {
    add_op(p, t_num, static_cast<std::int32_t>(p.s));
    add_op(p, t_mod);
  }
  // From the lowest gap up: the value is the output less least but for the
  // gaps above, so it is t = below - least + 1 or more exactly above this
  // gap, and below 2^30; v + 2^30 - t is then 2^30 or more exactly there,
  // and below 2^31.
  for (int i = 0; i != p.gaps; ++i) {
    add_op(p, t_dup);
    add_op(p, t_num, static_cast<std::int32_t>(two_30 - (p.gap_below[i] - least + 1)));
    add_op(p, t_add);
    add_op(p, t_num, static_cast<std::int32_t>(two_30));
    add_op(p, t_div);
    add_op(p, t_num, static_cast<std::int32_t>(p.gap_width[i]));
    add_op(p, t_mul);
    add_op(p, t_add);
  }
  add_least(p);
  return true;
}

// Outputs e, o, e, o, ... a window: from the bottom up, each as long as the
// outputs alternate, and two at least.
bool plan_alternating(table_state &s, int64_t least, int64_t most, table_plan &p) {
  p.M = most - least + 1;
  if (p.M > alternating_range_most)
    return false;
  p.windows = 0;
  int longest = 0;
  for (int a = 0; a < start_values;) {
    const int end = next_bit(s.turns, a + 2);  // the first x that does not go on
    s.alternation_start[p.windows++] = static_cast<std::uint16_t>(a);
    longest = std::max(longest, end - a);
    a = end;
  }
  s.alternation_start[p.windows] = start_values;
  p.start = s.alternation_start;
  p.least = least;
  p.gaps = 0;
  p.bucket_shift = -1;
  if (!place_windows(p, p.M * (p.M + 1), longest))
    return false;
  p.scheme = table_scheme::alternating;
  p.decoder_n = 0;
  add_op(p, t_dup);
  add_op(p, t_num, static_cast<std::int32_t>(p.s));
  add_op(p, t_div);
  add_op(p, t_num, 2);
  add_op(p, t_mod);
  add_op(p, t_num, static_cast<std::int32_t>(p.M));
  add_op(p, t_add);
  add_op(p, t_mod);
  add_least(p);
  return true;
}

// The code of an output c above the least, for runs whose gaps were found
// in buckets: less the widths closed below c's bucket (shifts, the state's
// scratch, by bucket of 2^shift).
int64_t code_in_buckets(int64_t c, const int64_t *shifts, int shift) {
  return c - shifts[static_cast<std::size_t>(c) >> shift];
}

// The code of an output, for runs: less the widths of the gaps closed
// below it, by its bucket where they were found in buckets.
int64_t code_of(const table_state &s, const table_plan &p, int64_t f) {
  int64_t c = f - p.least;
  if (p.bucket_shift >= 0)
    return code_in_buckets(c, s.scratch, p.bucket_shift);
  for (int i = 0; i != p.gaps; ++i)
    c -= f > p.gap_below[i] ? p.gap_width[i] : 0;
  return c;
}

// Window w's c.
int64_t window_code(const table_state &s, const table_plan &p, int w) {
  const int64_t *const f = s.f;
  const int a = p.start[w];
  if (p.scheme == table_scheme::runs)
    return code_of(s, p, f[a]);
  const int64_t e = f[a] - p.least;
  if (p.start[w + 1] - a == 1)
    return e;
  // c = e + M t is e modulo M; modulo M + 1, where M is -1, it is e - t:
  // t = (e - o) mod (M + 1) makes it o. e and o are below M, so e - o lies
  // in (-M, M) and one addition takes it into 0..M.
  const int64_t o = f[a + 1] - p.least;
  const int64_t t = e - o + (e < o ? p.M + 1 : 0);
  return e + p.M * t;
}

// Window w's divisor, D = p(a) - c.
int64_t window_divisor(const table_state &s, const table_plan &p, int w) {
  return p.K + p.s * p.start[w] - window_code(s, p, w);
}

}  // namespace

namespace {

// Least and most, from the list, for fewer start values than all listed:
// 0 among them.
void least_and_most(const table_state &s, int64_t &least, int64_t &most) {
  least = 0;
  most = 0;
  for (int64_t i = 0; i != s.listed; ++i) {
    const int64_t v = s.f[s.listed_at[i]];
    least = std::min(least, v);
    most = std::max(most, v);
  }
}

// In one pass over every start value, for most listed (it costs less than
// four looks at each): least and most, the runs and the longest. Without
// branches: where f changes is a coin toss on a random table.
void table_of_all(table_state &s, int64_t &least, int64_t &most) {
  const int64_t *const f = s.f;
  std::uint16_t *const run_start = s.run_start;
  int64_t before = f[0];
  int64_t low = before;
  int64_t high = before;
  run_start[0] = 0;
  int runs = 1;
  int length = 1;  // of the run so far
  int longest = 1;
  for (int x = 1; x != start_values; ++x) {
    const int64_t v = f[x];
    low = std::min(low, v);
    high = std::max(high, v);
    const int starts = static_cast<int>(v != before);
    run_start[runs] = static_cast<std::uint16_t>(x);  // kept where a run starts
    runs += starts;
    length = (length & (starts - 1)) + 1;  // 1 where a run starts
    longest = std::max(longest, length);
    before = v;
  }
  run_start[runs] = start_values;
  s.runs = runs;
  s.longest_run = longest;
  least = low;
  most = high;
}

// Where f(x) != f(x-2), in one pass.
void turns_of_all(table_state &s) {
  const int64_t *const f = s.f;
  for (int w = 0; w != table_words; ++w) {
    std::uint64_t m = 0;
    for (int i = 0; i != 64; ++i) {
      const int x = 64 * w + i;
      m |= std::uint64_t{x >= 2 && f[x] != f[x - 2]} << i;
    }
    s.turns[w] = m;
  }
}

// Where f changes, from the start values it may change at: a listed one
// and the one after it, or two after it.
void changes_of_listed(table_state &s, bool turns) {
  const int64_t *const f = s.f;
  std::fill(std::begin(s.starts), std::end(s.starts), 0);
  std::fill(std::begin(s.turns), std::end(s.turns), 0);
  auto set = [](std::uint64_t(&bits)[table_words], int x, bool on) {
    bits[x / 64] |= std::uint64_t{on} << (x % 64);
  };
  set(s.starts, 0, true);
  for (int64_t i = 0; i != s.listed; ++i) {
    const int x = s.listed_at[i];
    if (x > 0)
      set(s.starts, x, f[x] != f[x - 1]);
    if (x + 1 < start_values)
      set(s.starts, x + 1, f[x + 1] != f[x]);
    if (turns && x >= 2)
      set(s.turns, x, f[x] != f[x - 2]);
    if (turns && x + 2 < start_values)
      set(s.turns, x + 2, f[x + 2] != f[x]);
  }
}

// The runs, from where f changes, and the longest.
void runs_of(table_state &s) {
  s.runs = 0;
  for (int w = 0; w != table_words; ++w)
    for (std::uint64_t m = s.starts[w]; m != 0; m &= m - 1)
      s.run_start[s.runs++] = static_cast<std::uint16_t>(64 * w + std::countr_zero(m));
  s.run_start[s.runs] = start_values;
  int longest = 0;
  for (int r = 0; r != s.runs; ++r)
    longest = std::max(longest, s.run_start[r + 1] - s.run_start[r]);
  s.longest_run = longest;
}

// The turns serve the alternating codes alone, which a wide range rules out.
bool turns_asked(int64_t least, int64_t most) {
  return is32(least) && is32(most) && most - least < alternating_range_most;
}

void make_table(table_state &s, int64_t &least, int64_t &most) {
  if (s.listed > start_values / 4) {
    table_of_all(s, least, most);
    if (turns_asked(least, most))
      turns_of_all(s);
    return;
  }
  least_and_most(s, least, most);
  changes_of_listed(s, turns_asked(least, most));
  runs_of(s);
}

}  // namespace

void form_plan(table_state &s, bool prove) {
  int64_t least = 0;
  int64_t most = 0;
  make_table(s, least, most);
  // Each tried in the room of the other, the better kept where it is: a
  // plan is 2 KiB, which a copy at every try cost a case of few pairs.
  table_plan *best = &s.plan;
  table_plan *trial = &s.trial;
  // In the manual's order, a later one taken only where shorter.
  bool found = false;
  auto take = [&] {
    if (!found || trial->lines < best->lines)
      std::swap(best, trial);
    found = true;
  };
  // Outputs whose differences are 32-bit integers too: the codes are.
  if (is32(least) && is32(most) && most - least <= most32) {
    if (plan_line(s, *trial))
      take();
    if (plan_runs(s, least, most, *trial))
      take();
    if (plan_alternating(s, least, most, *trial))
      take();
  }
  // Where a program found is no longer than the fewest lines the blocks
  // can take, they cannot be shorter, and their lists are not made. Half
  // the runs at least have a nonzero sum, as two runs of 0 never meet: the
  // runs are counted only where that leaves it open.
  if (!found ||
      (best->lines > blocks_least(s.runs / 2) && best->lines > blocks_least(nonzero_runs(s)))) {
    trial->scheme = table_scheme::blocks;
    trial->lines = plan_blocks(s);
    take();
  }
  if (best != &s.plan) {  // all but the decoder's room past its steps
    std::memcpy(&s.plan, best, offsetof(table_plan, decoder));
    std::copy_n(best->decoder, best->decoder_n, s.plan.decoder);
  }
#ifdef STACKGEN_VERIFY_CHECK
  prove = true;
#endif
  if (!prove || table_proven(s))
    return;
#ifdef STACKGEN_VERIFY_CHECK
  std::fprintf(stderr, "form_plan: case %" PRIu64 "'s program is not proven\n", s.case_number);
  std::abort();
#endif
  s.plan.scheme = table_scheme::blocks;  // which the check follows
  s.plan.lines = plan_blocks(s);
}

namespace {

constexpr const char *op_names[] = {"NUM\n", "DUP\n", "SWP\n", "ADD\n",
                                    "SUB\n", "MUL\n", "DIV\n", "MOD\n"};

// The short form's writer of fixed text.
using short_detail::put;

// The mnemonics are four bytes each.
char *put_op(char *out, std::uint8_t op) {
  std::memcpy(out, op_names[op], 4);
  return out + 4;
}

char *put_num(char *out, int64_t k) {
  out = put_number(put(out, "NUM "), static_cast<std::int32_t>(k));
  *out = '\n';
  return out + 1;
}

// A number's line's end and the MOD after it, "\nMOD\n", as one word, the
// first lowest: stored at once, the three bytes past it written over.
constexpr std::uint64_t mod_line = 0x0a444f4d0au;

// NUM d and MOD, for a window's divisor d, 0 < d < 2^31.
[[gnu::always_inline]] inline char *put_num_mod(char *out, std::uint32_t d) {
  out = put_unsigned(put(out, "NUM "), d);
  store8(out, mod_line);
  return out + 5;
}

// NUM d and MOD for two windows' divisors, d then e, each at least 10^8:
// their last eight digits made together.
[[gnu::always_inline]] inline char *put_two_num_mod(char *out, std::uint32_t d, std::uint32_t e) {
  std::uint32_t d_rest = 0;
  std::uint32_t e_rest = 0;
  char *const d_last = put_above_eight(put(out, "NUM "), d, d_rest);
  store8(d_last + 8, mod_line);
  char *const e_last = put_above_eight(put(d_last + 13, "NUM "), e, e_rest);
  store8(e_last + 8, mod_line);
  const two_texts digits = eight_digits_of_two(d_rest, e_rest);
  store8(d_last, digits.a);
  store8(e_last, digits.b);
  return e_last + 13;
}

// Each item written is far below out_room: a block, or a few lines.
static_assert(short_form_most <= out_room && std::size_t{4} * 16 <= out_room);

bool write_blocks(const table_state &s, out_buf &out) {
  bool ok = true;
  // The plain blocks, most of the text, made at a cursor of their own and
  // taken as written once a piece is full: the bytes written cannot then
  // make the compiler read the writer's state or the lists again.
  char *o = next_free(out);
  const char *full = out.data + out.piece;
  const int runs = s.plain_runs;
  for (int i = 0; i != runs; ++i) {
    const table_state::plain_block &b = s.plain_run[i];
    o = short_detail::put_block(o, b.first, b.length, b.output, false);
    if (o >= full) {
      if (!commit(out, o))
        return false;
      o = next_free(out);
    }
  }
  ok = commit(out, o);
  bool below = false;
  bool first = true;
  each_other_block(s, [&](int a, std::int32_t n, std::int32_t b) {
    below = below || b < 0;
    ok = ok && commit(out, short_detail::put_block(next_free(out), a, n, b, !first));
    first = false;
  });
  return ok && put(out, below ? trailer_any : trailer_plain,
                   below ? sizeof trailer_any - 1 : sizeof trailer_plain - 1);
}

}  // namespace

namespace {

// Each window's divisor into s.divisor, with code(w) window w's c: a loop
// of its own for each scheme of runs, apart from the writing, so that
// neither runs short of registers (0.7 ms of the headline's writing
// against one loop of window_code). Where built to verify, each code is
// window_code's, which the check proves.
template <typename Code>
void divisors_of(table_state &s, const table_plan &p, Code code) {
  const std::uint16_t *const start = p.start;
  const int64_t K = p.K;
  const int64_t step = p.s;
  std::uint32_t *const divisor = s.divisor;
  for (int w = 0; w != p.windows; ++w) {
#ifdef STACKGEN_VERIFY_CHECK
    if (code(w) != window_code(s, p, w)) {
      std::fprintf(stderr, "form_end: case %" PRIu64 "'s window %d is not the one proven\n",
                   s.case_number, w);
      std::abort();
    }
#endif
    divisor[w] = static_cast<std::uint32_t>(K + step * start[w] - code(w));
  }
}

void window_divisors(table_state &s, const table_plan &p) {
  const int64_t *const f = s.f;
  const std::uint16_t *const start = p.start;
  const int64_t least = p.least;
  if (p.scheme == table_scheme::runs && p.gaps == 0)
    return divisors_of(s, p, [=](int w) { return f[start[w]] - least; });
  if (p.scheme == table_scheme::runs && p.bucket_shift >= 0) {
    const int64_t *const shifts = s.scratch;
    const int shift = p.bucket_shift;
    return divisors_of(s, p,
                       [=](int w) { return code_in_buckets(f[start[w]] - least, shifts, shift); });
  }
  return divisors_of(s, p, [&](int w) { return window_code(s, p, w); });
}

// The windows' lines, NUM D and MOD, from the top one down, at a cursor of
// their own, as the blocks are: taken as written once a piece is full.
bool write_windows(table_state &s, const table_plan &p, out_buf &out, char *&cursor) {
  window_divisors(s, p);
  const std::uint32_t *const divisor = s.divisor;
  char *o = cursor;
  const char *full = out.data + out.piece;
  // Up to 16 windows of 19 bytes at most between the looks at the piece.
  static_assert(std::size_t{16} * 19 <= out_room);
  for (int w = p.windows - 1; w >= 0;) {
    // Two at a time where both have nine digits or ten, as most do.
    for (const int end = std::max(w - 16, -1); w != end;) {
      if (w - 1 != end && divisor[w] >= 100'000'000 && divisor[w - 1] >= 100'000'000) {
        o = put_two_num_mod(o, divisor[w], divisor[w - 1]);
        w -= 2;
      } else {
        o = put_num_mod(o, divisor[w--]);
      }
    }
    if (o >= full) {
      if (!commit(out, o))
        return false;
      o = next_free(out);
    }
  }
  cursor = o;
  return true;
}

bool write_plan(table_state &s, out_buf &out) {
  const table_plan &p = s.plan;
  if (p.scheme == table_scheme::blocks)
    return write_blocks(s, out) && put(out, "\n", 1);
  char *o = next_free(out);
  if (p.scheme == table_scheme::line) {
    if (p.k != 1)
      o = put(put_num(o, p.k), "MUL\n");
    if (p.c != 0)
      o = put(put_num(o, p.c), "ADD\n");
    return commit(out, put(o, "END\n\n"));
  }
  o = put(put_num(put(put_num(o, p.s), "MUL\n"), p.K), "ADD\n");
  const char *full = out.data + out.piece;
  if (!write_windows(s, p, out, o))
    return false;
  for (int i = 0; i < p.decoder_n; ++i) {  // up to 196 lines: taken as they fill pieces too
    o = p.decoder[i].op == t_num ? put_num(o, p.decoder[i].k) : put_op(o, p.decoder[i].op);
    if (o >= full) {
      if (!commit(out, o))
        return false;
      o = next_free(out);
    }
  }
  return commit(out, put(o, "END\n\n"));
}

}  // namespace

void table_clear(table_state &s) {
  if (s.listed > table_list_most)
    return std::fill(std::begin(s.f), std::end(s.f), 0);
  for (int64_t i = 0; i != s.listed; ++i)
    s.f[s.listed_at[i]] = 0;
}

bool form_end(table_state &s, out_buf &out) {
  const bool ok = write_plan(s, out);
  table_clear(s);
  return ok;
}

namespace {

// The machine's steps for one value, as far as the windows' text needs
// them: every value a 32-bit integer, DIV and MOD of values at or above
// zero by values above it, where each rounding gives the same, and at most
// three values on the stack.
struct stack {
  int64_t v[3];
  int n = 0;
  bool ok = true;
  void push(int64_t x) {
    ok = ok && n < 3 && is32(x);
    if (ok)
      v[n++] = x;
  }
  int64_t pop() {
    ok = ok && n > 0;
    return ok ? v[--n] : 0;
  }
  void run(const table_op &o) {
    if (o.op == t_num)
      return push(o.k);
    if (o.op == t_dup) {
      const int64_t t = pop();
      push(t);
      return push(t);
    }
    const int64_t t = pop();
    const int64_t u = pop();
    if (!ok)
      return;
    switch (o.op) {
      case t_swp:
        push(t);
        return push(u);
      case t_add:
        return push(u + t);
      case t_sub:
        return push(u - t);
      case t_mul:
        return push(u * t);
      case t_div:
      case t_mod:
        ok = u >= 0 && t > 0;
        return push(ok ? (o.op == t_div ? u / t : u % t) : 0);
      default:
        ok = false;
    }
  }
};

}  // namespace

namespace {

bool line_proven(const table_state &s) {
  const table_plan &p = s.plan;
  for (int x = 0; x < start_values; ++x) {
    stack m;
    m.push(x);
    if (p.k != 1)
      m.run({t_num, p.k}), m.run({t_mul, 0});
    if (p.c != 0)
      m.run({t_num, p.c}), m.run({t_add, 0});
    if (!m.ok || m.n != 1 || m.v[0] != s.f[x])
      return false;
  }
  return true;
}

// p(x) = K + s x rises with x. The windows, from the top down: the values
// at D or above must be exactly the window's start values, in [D, 2D), and
// those placed already below D; each MOD then takes D from the window's
// values alone. divisor_of[x] is then x's own window's D.
bool windows_placed(const table_state &s, int64_t (&divisor_of)[start_values]) {
  const table_plan &p = s.plan;
  if (p.s < 1 || !is32(p.s) || !is32(p.K) || p.start[0] != 0 || p.start[p.windows] != start_values)
    return false;
  int64_t placed_most = -1;
  for (int w = p.windows - 1; w >= 0; --w) {
    const int a = p.start[w];
    const int top = p.start[w + 1] - 1;
    if (top < a)
      return false;
    const int64_t d = window_divisor(s, p, w);
    auto at = [&](int x) { return p.K + p.s * x; };
    if (d <= 0 || !is32(d) || !is32(at(top)) || at(a) < d || at(top) >= 2 * d ||
        (a > 0 && at(a - 1) >= d) || placed_most >= d)
      return false;
    placed_most = std::max(placed_most, at(top) - d);
    for (int x = a; x <= top; ++x)
      divisor_of[x] = d;
  }
  return true;
}

bool windows_proven(const table_state &s) {
  const table_plan &p = s.plan;
  int64_t divisor_of[start_values];
  if (!windows_placed(s, divisor_of))
    return false;
  for (int x = 0; x < start_values; ++x) {
    stack m;
    m.push(x);
    m.run({t_num, static_cast<std::int32_t>(p.s)});
    m.run({t_mul, 0});
    m.run({t_num, static_cast<std::int32_t>(p.K)});
    m.run({t_add, 0});
    m.run({t_num, static_cast<std::int32_t>(divisor_of[x])});
    m.run({t_mod, 0});
    for (int i = 0; i < p.decoder_n; ++i)
      m.run(p.decoder[i]);
    if (!m.ok || m.n != 1 || m.v[0] != s.f[x])
      return false;
  }
  return true;
}

}  // namespace

bool table_proven(const table_state &s) {
  switch (s.plan.scheme) {
    case table_scheme::blocks:
      return true;
    case table_scheme::line:
      return line_proven(s);
    case table_scheme::runs:
    case table_scheme::alternating:
      return windows_proven(s);
  }
  return false;
}
