#include "driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gen.h"

namespace {

constexpr char trailer[] = "NUM 1024\nDIV\nEND\n\n";

// Where in the input a read happened: a count when pair is 0, else the input
// (first) or the output of pair `pair` of `pairs`.
struct place {
  std::uint64_t kase;
  std::int32_t pair;
  std::int32_t pairs;
  bool first;
};

int write_failed(const out_buf &out, char *msg, std::size_t cap) {
  std::snprintf(msg, cap, "write error: %s", std::strerror(out.err));
  return 1;
}

// Reports a read that did not deliver an integer, after writing out all
// text produced before it.
int bad_read(tok kind, const token &t, in_buf &in, out_buf &out, place at, char *msg,
             std::size_t cap) {
  if (!flush(out))
    return write_failed(out, msg, cap);
  if (kind == tok::fail) {
    std::snprintf(msg, cap, "read error: %s", std::strerror(in.err));
    return 1;
  }

  const char *word = at.pair == 0 ? "count" : (at.first ? "input" : "output");
  char where[96];
  if (at.pair == 0)
    std::snprintf(where, sizeof where, " of case %" PRIu64, at.kase);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId32 " of %" PRId32 " in case %" PRIu64,
                  at.pair, at.pairs, at.kase);

  if (kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped.
    std::snprintf(msg, cap, "line %" PRIu64 ": %s %s%" PRIu64 "%s%s is out of range", in.line, word,
                  t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", at.pair == 0 ? "" : where);
    return 1;
  }

  if (kind == tok::end) {
    // A final line feed ends the last line rather than starting another.
    const std::uint64_t line = in.line - (in.last_nl && in.line > 1 ? 1 : 0);
    std::snprintf(msg, cap, "line %" PRIu64 ": expected the %s%s, found end of input", line, word,
                  where);
    return 1;
  }

  // A bare sign shows with the byte after it, unless that is white space or
  // the end of input; other bytes that cannot be printed show as \xNN.
  char found[8] = {};
  std::size_t n = 0;
  if (t.sign != 0)
    found[n++] = t.sign;
  if (in.p != in.end) {
    const auto c = static_cast<unsigned char>(*in.p);
    const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    if (c > ' ' && c < 0x7f)
      found[n++] = static_cast<char>(c);
    else if (!blank)
      std::snprintf(found + n, sizeof found - n, "\\x%02X", c);
  }
  std::snprintf(msg, cap, "line %" PRIu64 ": expected the %s%s, found '%s'", in.line, word, where,
                found);
  return 1;
}

}  // namespace

int run(in_buf &in, out_buf &out, char *msg, std::size_t cap) {
  token t;
  for (std::uint64_t kase = 1;; ++kase) {
    tok kind = read_int(in, t);
    if (kind == tok::end)
      break;
    if (kind != tok::num)
      return bad_read(kind, t, in, out, {kase, 0, 0, true}, msg, cap);
    const std::int32_t pairs = t.value;
    if (pairs <= 0)
      break;  // the end marker: nothing after it is read

    for (std::int32_t pair = 1; pair <= pairs; ++pair) {
      if ((kind = read_int(in, t)) != tok::num)
        return bad_read(kind, t, in, out, {kase, pair, pairs, true}, msg, cap);
      const std::int32_t a = t.value;
      if ((kind = read_int(in, t)) != tok::num)
        return bad_read(kind, t, in, out, {kase, pair, pairs, false}, msg, cap);
      out.len = static_cast<std::size_t>(gen(out.data + out.len, a, t.value) - out.data);
      if (out.len >= out.piece && !drain(out))
        return write_failed(out, msg, cap);
    }

    std::memcpy(out.data + out.len, trailer, sizeof trailer - 1);
    out.len += sizeof trailer - 1;
    if (out.len >= out.piece && !drain(out))
      return write_failed(out, msg, cap);
  }
  if (!flush(out))
    return write_failed(out, msg, cap);
  return 0;
}
