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
  // The reader's cursor lives in a local, so that it stays in a register
  // while blocks are written; in.at gets it back where the loop leaves.
  cursor at = in.at;
  auto stop = [&](tok kind, std::uint64_t kase, std::int32_t pair, std::int32_t pairs,
                  bool output) {
    in.at = at;
    return halt{kind, kase, pair, pairs, output};
  };

  for (std::uint64_t kase = 1;; ++kase) {
    tok kind = read_int(in, at, t);
    if (kind != tok::num)
      return stop(kind == tok::end ? tok::num : kind, kase, 0, 0, false);
    const std::int32_t pairs = t.value;
    if (pairs <= 0) {  // the end marker: nothing after it is read
      const halt h = stop(tok::num, kase, 0, 0, false);
      give_back(in);
      return h;
    }

    for (std::int32_t pair = 1; pair != 0; pair = next_pair(pair, pairs)) {
      if ((kind = read_int(in, at, t)) != tok::num)
        return stop(kind, kase, pair, pairs, false);
      const std::int32_t a = t.value;
      if ((kind = read_int(in, at, t)) != tok::num)
        return stop(kind, kase, pair, pairs, true);
      if (!commit(out, gen(tail(out), a, t.value)))
        return stop(tok::num, kase, pair, pairs, true);
    }
    char *end = tail(out);
    std::memcpy(end, trailer, sizeof trailer - 1);
    if (!commit(out, end + sizeof trailer - 1))
      return stop(tok::num, kase, 0, 0, false);
  }
}

// A bad token as it stood, in quotes: bytes that cannot be printed as \xNN,
// "..." where it went on.
void quote(const token &t, char *to, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.len; ++i) {
    const auto c = static_cast<unsigned char>(t.text[i]);
    n += static_cast<std::size_t>(c > ' ' && c < 0x7f
                                      ? std::snprintf(to + n, cap - n, "%c", c)
                                      : std::snprintf(to + n, cap - n, "\\x%02X", c));
  }
  std::snprintf(to + n, cap - n, "%s", t.longer ? "..." : "");
}

}  // namespace

int finish(out_buf &out, char *msg, std::size_t cap) {
  if (close_out(out))
    return 0;
  std::snprintf(msg, cap, "write error: %s", std::strerror(out.err));
  return 1;
}

int run(in_buf &in, out_buf &out, char *msg, std::size_t cap) {
  token t{};
  const halt h = cases(in, out, t);
  if (finish(out, msg, cap) != 0)
    return 1;
  if (h.kind == tok::num)
    return 0;
  if (h.kind == tok::fail) {
    if (t.file == nullptr)
      std::snprintf(msg, cap, "read error: %s", std::strerror(in.err));
    else
      std::snprintf(msg, cap, "%s: %s", t.file, std::strerror(in.err));
    return 1;
  }

  char at[64];  // file and line, without the file for standard input
  if (t.file == nullptr)
    std::snprintf(at, sizeof at, "line %" PRIu64, t.line);
  else
    std::snprintf(at, sizeof at, "%" PRIu64, t.line);
  const char *file = t.file == nullptr ? "" : t.file;
  const char *colon = t.file == nullptr ? "" : ":";

  const char *word = h.pair == 0 ? "count" : (h.output ? "output" : "input");
  char where[96];
  if (h.pair == 0)
    std::snprintf(where, sizeof where, " of case %" PRIu64, h.kase);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId32 " of %" PRId32 " in case %" PRIu64,
                  h.pair, h.pairs, h.kase);

  if (h.kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped.
    std::snprintf(msg, cap, "%s%s%s: %s %s%" PRIu64 "%s%s is out of range", file, colon, at, word,
                  t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", where);
  } else if (h.kind == tok::end) {
    std::snprintf(msg, cap, "%s%s%s: expected the %s%s, found end of input", file, colon, at, word,
                  where);
  } else {
    char found[sizeof t.text * 4 + 4];
    quote(t, found, sizeof found);
    std::snprintf(msg, cap, "%s%s%s: expected the %s%s, found '%s'", file, colon, at, word, where,
                  found);
  }
  return 1;
}
