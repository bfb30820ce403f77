#include "driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gen.h"

namespace {

constexpr char trailer[] = "NUM 1024\nDIV\nEND\n\n";

// What ended the case loop, and where it stood: at the count of case kase
// when pair is 0, else at the input or the output of pair `pair` of `pairs`.
// kind is tok::num when the input gave no cause: it ended well, or a write
// failed and the writer holds the reason.
struct halt {
  tok kind;
  std::uint64_t kase;
  std::int32_t pair;
  std::int32_t pairs;
  bool output;
};

halt cases(in_buf &in, out_buf &out, token &t) {
  for (std::uint64_t kase = 1;; ++kase) {
    tok kind = read_int(in, t);
    if (kind != tok::num)
      return {kind == tok::end ? tok::num : kind, kase, 0, 0, false};
    const std::int32_t pairs = t.value;
    if (pairs <= 0)
      return {tok::num, kase, 0, 0, false};  // the end marker: nothing after it is read

    for (std::int32_t pair = 1; pair <= pairs; ++pair) {
      if ((kind = read_int(in, t)) != tok::num)
        return {kind, kase, pair, pairs, false};
      const std::int32_t a = t.value;
      if ((kind = read_int(in, t)) != tok::num)
        return {kind, kase, pair, pairs, true};
      if (!commit(out, gen(tail(out), a, t.value)))
        return {tok::num, kase, pair, pairs, true};
    }
    char *end = tail(out);
    std::memcpy(end, trailer, sizeof trailer - 1);
    if (!commit(out, end + sizeof trailer - 1))
      return {tok::num, kase, 0, 0, false};
  }
}

// What the input held where the loop stopped, for kind junk: the sign and
// the byte after it, unless that is white space or the end of input; a byte
// that cannot be printed shows as \xNN.
void describe_junk(const in_buf &in, const token &t, char (&found)[8]) {
  std::size_t n = 0;
  found[0] = '\0';
  if (t.sign != 0)
    found[n++] = t.sign;
  found[n] = '\0';
  if (in.p == in.end)
    return;
  const auto c = static_cast<unsigned char>(*in.p);
  const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
  if (c > ' ' && c < 0x7f) {
    found[n++] = static_cast<char>(c);
    found[n] = '\0';
  } else if (!blank) {
    std::snprintf(found + n, sizeof found - n, "\\x%02X", c);
  }
}

}  // namespace

int run(in_buf &in, out_buf &out, char *msg, std::size_t cap) {
  token t;
  const halt h = cases(in, out, t);
  if (!flush(out)) {
    std::snprintf(msg, cap, "write error: %s", std::strerror(out.err));
    return 1;
  }
  if (h.kind == tok::num)
    return 0;
  if (h.kind == tok::fail) {
    std::snprintf(msg, cap, "read error: %s", std::strerror(in.err));
    return 1;
  }

  const char *word = h.pair == 0 ? "count" : (h.output ? "output" : "input");
  char where[96] = "";
  if (h.pair == 0)
    std::snprintf(where, sizeof where, " of case %" PRIu64, h.kase);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId32 " of %" PRId32 " in case %" PRIu64,
                  h.pair, h.pairs, h.kase);

  if (h.kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped.
    std::snprintf(msg, cap, "line %" PRIu64 ": %s %s%" PRIu64 "%s%s is out of range", in.line, word,
                  t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", h.pair == 0 ? "" : where);
  } else if (h.kind == tok::end) {
    // A final line feed ends the last line rather than starting another.
    const std::uint64_t line = in.line - (in.last_nl && in.line > 1 ? 1 : 0);
    std::snprintf(msg, cap, "line %" PRIu64 ": expected the %s%s, found end of input", line, word,
                  where);
  } else {
    char found[8];
    describe_junk(in, t, found);
    std::snprintf(msg, cap, "line %" PRIu64 ": expected the %s%s, found '%s'", in.line, word, where,
                  found);
  }
  return 1;
}
