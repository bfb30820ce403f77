#include "check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>

namespace {

using wide = check_wide;

// The kinds, in the closing count's order: one row each, beside the rules
// below that raise them and the words that tell them.
enum kind : std::uint8_t { outside, listed_again, too_wide, negative, kinds };
constexpr finding_kind_words kind_table[] = {
    {"outside", "input outside 0..1023", "inputs outside 0..1023", true},
    {"listed-again", "input listed again", "inputs listed again", true},
    {"too-wide", "value too wide", "values too wide", false},
    {"below-zero", "value below zero", "values below zero", false},
};
static_assert(std::size(kind_table) == kinds, "a row for every kind, and no more");
static_assert(kinds <= finding_kinds_most, "room for every kind");

// A kind's bit in slot::reported.
constexpr std::uint8_t bit(kind k) { return static_cast<std::uint8_t>(1u << k); }

// The bits a signed integer needs to hold v.
int width_of(wide v) {
  int bits = 1;
  for (wide m = v < 0 ? -(v + 1) : v; m != 0; m >>= 1)
    ++bits;
  return bits;
}

// Digits of v, which may be too wide for printf, ending at end.
char *decimal(char *end, wide v) {
  const bool neg = v < 0;
  *--end = '\0';
  do {  // the remainder takes v's sign
    const int d = static_cast<int>(v % 10);
    *--end = static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  } while (v != 0);
  if (neg)
    *--end = '-';
  return end;
}

}  // namespace

std::span<const finding_kind_words> finding_kinds() { return kind_table; }

std::uint64_t check_faults(const check_state &c) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k != std::size(kind_table); ++k)
    n += kind_table[k].note ? 0 : c.found_of[k];
  return n;
}

void check_init(check_state &c, int bits, const form_rules &form, rounding r) {
  c.bits = bits;
  c.below_zero_matters = !form.exact_below_zero_any && r != rounding::down;
  c.sums_at_end = form.sums_at_end;
  // 1024 * b and x + 1024 * b, x < 1024, fit in `bits` exactly when
  // b < 2^(bits - 11): the base's bits and the sign's; outputs are 32-bit.
  const int output_bits = bits - base_bits - 1;
  c.quiet_most =
      output_bits >= 32 || form.sums_at_end ? INT32_MAX : (std::int64_t{1} << output_bits) - 1;
  c.case_number = 0;
  c.found = 0;
  std::fill(std::begin(c.found_of), std::end(c.found_of), 0);
  c.cases_found = 0;
  c.last_found = 0;
  std::fill(std::begin(c.slots), std::end(c.slots), check_state::slot{});
}

namespace {

// Whether v is a signed integer of the check's width.
bool fits_width(const check_state &c, wide v) {
  const wide most = (wide{1} << (c.bits - 1)) - 1;
  return v >= -most - 1 && v <= most;
}

// Counts a finding of kind k in the case.
inline void count(check_state &c, kind k) {
  ++c.found;
  ++c.found_of[k];
  if (c.last_found != c.case_number) {
    c.last_found = c.case_number;
    ++c.cases_found;
  }
}

// check_pair's rules, for the pairs its quick path leaves.
int check_slow(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
  int n = 0;
  auto add = [&](finding f) {
    out[n++] = f;
    count(c, static_cast<kind>(f.kind));
  };
  if (a < 0 || a >= start_values) {
    add({0, 0, a, b, 0, outside, false});
    return n;
  }

  check_state::slot &s = c.slots[a];
  const bool again = s.case_number == c.case_number;
  if (!again)
    s = {c.case_number, 0, 0};
  // Reports a finding of kind k unless one was reported for this input.
  auto once = [&](finding f) {
    if (const std::uint8_t k = bit(static_cast<kind>(f.kind)); (s.reported & k) == 0) {
      s.reported |= k;
      add(f);
    }
  };

  auto fits = [&](wide v) { return fits_width(c, v); };
  // Outputs are at most 2^31 in size and a case has fewer than 2^31
  // pairs, so the sum stays within 63 bits.
  s.sum += b;
  const wide product = wide{packing_base} * b;
  const wide held = a + wide{packing_base} * s.sum;
  if (again)
    once({0, s.sum, a, b, 0, listed_again, false});
  if (c.sums_at_end)
    return n;
  if (!fits(product))
    once({product, s.sum, a, b, width_of(product), too_wide, true});
  else if (!fits(held))
    once({held, s.sum, a, b, width_of(held), too_wide, false});
  // A machine that faulted holds no later value: nothing below zero to report.
  if (c.below_zero_matters && held < 0 && a > 0 && (s.reported & bit(too_wide)) == 0)
    once({held, s.sum, a, b, 0, negative, false});
  return n;
}

}  // namespace

int check_sum(check_state &c, std::int32_t x, std::int64_t sum, finding *out) {
  auto fits = [&](wide v) { return fits_width(c, v); };
  // A sum that is no 32-bit integer is added in parts, whose products lie
  // between 0 and the held value's: that one tells.
  const bool one_part = sum >= INT32_MIN && sum <= INT32_MAX;
  const wide product = wide{packing_base} * sum;
  const wide held = x + product;
  finding f{};
  if (one_part && !fits(product))
    f = {product, sum, x, static_cast<std::int32_t>(sum), width_of(product), too_wide, true};
  else if (!fits(held))
    f = {held, sum, x, 0, width_of(held), too_wide, false};
  else
    return 0;
  out[0] = f;
  count(c, too_wide);
  return 1;
}

namespace {

int check_quick(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
  // The common pairs: an input not yet listed, or listed again, with an
  // output whose block fits and a sum that stays within what fits and not
  // below zero (or past that where listed again and too wide were both
  // reported). The rules above find nothing there but the input listed
  // again, once: a new rule must see that this path leaves it the pairs it
  // looks for.
  if (static_cast<std::uint32_t>(a) < start_values &&
      static_cast<std::uint64_t>(b) <= static_cast<std::uint64_t>(c.quiet_most)) {
    check_state::slot &s = c.slots[a];
    if (s.case_number != c.case_number) {
      s = {c.case_number, b, 0};
      return 0;
    }
    if (s.sum >= 0 && s.sum + b <= c.quiet_most) {
      s.sum += b;
      if ((s.reported & bit(listed_again)) != 0)
        return 0;
      s.reported |= bit(listed_again);
      out[0] = {0, s.sum, a, b, 0, listed_again, false};
      count(c, listed_again);
      return 1;
    }
    if ((s.reported & bit(listed_again)) != 0 && (s.reported & bit(too_wide)) != 0 && s.sum >= 0) {
      s.sum += b;
      return 0;
    }
  }
  return check_slow(c, a, b, out);
}

#ifdef STACKGEN_VERIFY_CHECK
// What check_slow changes of the state for pair a.
struct touched {
  check_state::slot slot;
  std::uint64_t found;
  std::uint64_t found_of[finding_kinds_most];
  std::uint64_t cases_found;
  std::uint64_t last_found;
};

touched look(const check_state &c, std::int32_t a) {
  touched t{};
  if (static_cast<std::uint32_t>(a) < start_values)
    t.slot = c.slots[a];
  t.found = c.found;
  std::copy(std::begin(c.found_of), std::end(c.found_of), std::begin(t.found_of));
  t.cases_found = c.cases_found;
  t.last_found = c.last_found;
  return t;
}

void put_back(check_state &c, std::int32_t a, const touched &t) {
  if (static_cast<std::uint32_t>(a) < start_values)
    c.slots[a] = t.slot;
  c.found = t.found;
  std::copy(std::begin(t.found_of), std::end(t.found_of), std::begin(c.found_of));
  c.cases_found = t.cases_found;
  c.last_found = t.last_found;
}

bool same(const touched &x, const touched &y) {
  return x.slot.case_number == y.slot.case_number && x.slot.sum == y.slot.sum &&
         x.slot.reported == y.slot.reported && x.found == y.found &&
         std::equal(std::begin(x.found_of), std::end(x.found_of), std::begin(y.found_of)) &&
         x.cases_found == y.cases_found && x.last_found == y.last_found;
}

bool same(const finding &x, const finding &y) {
  return x.value == y.value && x.sum == y.sum && x.input == y.input && x.output == y.output &&
         x.bits == y.bits && x.kind == y.kind && x.product == y.product;
}
#endif

}  // namespace

int check_pair(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
#ifdef STACKGEN_VERIFY_CHECK
  // Where built to verify it (debug, sanitizer and fuzz builds): the quick
  // path must leave the state and the findings as the full rules do, for
  // every pair, or a new rule could be filtered out unseen.
  const touched before = look(c, a);
  finding full[check_most_per_pair];
  const int n_full = check_slow(c, a, b, full);
  const touched after_full = look(c, a);
  put_back(c, a, before);
  const int n = check_quick(c, a, b, out);
  bool agree = n == n_full && same(look(c, a), after_full);
  for (int i = 0; agree && i < n; ++i)
    agree = same(out[i], full[i]);
  if (!agree) {
    std::fprintf(stderr,
                 "check_pair: the quick path and the rules differ for input %" PRId32
                 ", output %" PRId32 "\n",
                 a, b);
    std::abort();
  }
  return n;
#else
  return check_quick(c, a, b, out);
#endif
}

// The words below spell the machine's numbers out.
static_assert(packing_base == 1024 && start_values == 1024,
              "the findings' words say 1024 and 0..1023");

void check_words(const check_state &c, const finding &f, std::uint64_t more, char *to,
                 std::size_t cap) {
  char num[48];
  const char *v = decimal(num + sizeof num, f.value);
  // What the width holds: outputs, or outputs for one start value adding
  // up to, -2^(bits-11) .. 2^(bits-11) - 1.
  const std::int64_t top = std::int64_t{1} << (c.bits - base_bits - 1);
  char way[96];
  if (f.bits <= check_bits_most)
    std::snprintf(way, sizeof way, "for a wider machine, use --check=%d", f.bits);
  else
    std::snprintf(way, sizeof way, "no %d-bit machine holds it", check_bits_most);
  // A note for its kind in the case: how many more it stands for.
  char others[80] = "";
  if (more != 0)
    std::snprintf(
        others, sizeof others, "; and so for %" PRIu64 " more %s in this case", more,
        f.kind == outside ? (more == 1 ? "pair" : "pairs") : (more == 1 ? "input" : "inputs"));
  switch (static_cast<kind>(f.kind)) {
    case outside:
      std::snprintf(to, cap, "input %" PRId32 " is outside 0..1023: this pair never matches%s",
                    f.input, others);
      break;
    case listed_again:
      std::snprintf(to, cap,
                    "input %" PRId32
                    " is listed again: the program ends with the sum of its outputs, %" PRId64
                    " so far%s",
                    f.input, f.sum, others);
      break;
    case too_wide:
      if (f.product)
        std::snprintf(to, cap,
                      "with start value %" PRId32 " the program computes 1024 * %" PRId32
                      " = %s, which needs %d bits: %d bits hold outputs %" PRId64 "..%" PRId64
                      "; %s",
                      f.input, f.output, v, f.bits, c.bits, -top, top - 1, way);
      else
        std::snprintf(to, cap,
                      "with start value %" PRId32 " the program holds %" PRId32 " + 1024 * %" PRId64
                      " = %s, which needs %d bits: %d bits hold sums of outputs %" PRId64
                      "..%" PRId64 "; %s",
                      f.input, f.input, f.sum, v, f.bits, c.bits, -top, top - 1, way);
      break;
    case negative:
      std::snprintf(to, cap,
                    "with start value %" PRId32 " the program holds %" PRId32 " + 1024 * %" PRId64
                    " = %s, below zero: exact where DIV and MOD both round down, perhaps not "
                    "where either rounds toward zero",
                    f.input, f.input, f.sum, v);
      break;
    case kinds:
      break;  // no kind; a kind without a case here is a warning
  }
}
