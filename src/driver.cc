#include "driver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "fdio.h"
#include "gen.h"

namespace {

constexpr char trailer[] = "NUM 1024\nDIV\nEND\n\n";
static_assert(gen_max <= out_room && sizeof trailer - 1 <= out_room,
              "a block or a trailer is made in place past a full piece");

bool flush_out(void *out) { return flush(*static_cast<out_buf *>(out)); }

// Digits of v, which may be too wide for printf, ending at end.
char *decimal(char *end, check_wide v) {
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

// Where a diagnostic points, in three pieces for "%s%s%s": FILE:LINE, or
// line LINE for standard input (file null).
struct place {
  const char *file;
  const char *colon;
  char line[32];
};

place place_of(const char *file, std::uint64_t line) {
  place p{file == nullptr ? "" : printable(file), file == nullptr ? "" : ":", {}};
  std::snprintf(p.line, sizeof p.line, "%s%" PRIu64, file == nullptr ? "line " : "", line);
  return p;
}

// One finding of the program check, at the pair on `line` of `file`.
void tell(int fd, const finding &f, const char *file, std::uint64_t line, std::uint64_t kase) {
  char num[48];
  const char *v = decimal(num + sizeof num, f.value);
  const place p = place_of(file, line);
  switch (f.kind) {
    case finding_kind::never_matches:
      say(fd,
          "%s%s%s: case %" PRIu64 ": input %" PRId32 " is outside 0..1023: this pair never matches",
          p.file, p.colon, p.line, kase, f.input);
      break;
    case finding_kind::listed_again:
      say(fd,
          "%s%s%s: case %" PRIu64 ": input %" PRId32
          " is listed again: its program ends with the sum of its outputs, %" PRId64 " so far",
          p.file, p.colon, p.line, kase, f.input, f.sum);
      break;
    case finding_kind::too_wide:
      if (f.product)
        say(fd,
            "%s%s%s: case %" PRIu64 ": with start value %" PRId32
            " the program computes 1024 * %" PRId32 " = %s, which needs %d bits",
            p.file, p.colon, p.line, kase, f.input, f.output, v, f.bits);
      else
        say(fd,
            "%s%s%s: case %" PRIu64 ": with start value %" PRId32
            " the program's value reaches %s, which needs %d bits",
            p.file, p.colon, p.line, kase, f.input, v, f.bits);
      break;
    case finding_kind::negative:
      say(fd,
          "%s%s%s: case %" PRIu64 ": with start value %" PRId32
          " the program's value goes negative, to %s: where DIV and MOD round toward zero it "
          "can end with a wrong result",
          p.file, p.colon, p.line, kase, f.input, v);
      break;
  }
}

// The cases, until the input ends or fails. The cursor lives here, in
// registers, for the whole loop. Checking is a template argument so that
// the plain loop carries none of it.
template <bool Checking>
outcome cases(in_buf &in, const char *const *files, out_buf &out, check_state *check, int diag) {
  outcome o;
  token &t = o.t;
  cursor at = reader_init(in, files, out.fd, flush_out, &out);
  // Where the loop stops early: what was due, and what stood there.
  auto stop = [&](due what, std::uint64_t kase, std::int64_t pair, std::int64_t pairs) {
    if (t.kind == tok::fail) {  // or the flush before the read: then finish tells
      o.how = ending::read_error;
      o.err = in.err;
      o.file = t.file;
    } else if (t.kind != tok::end || what != due::count) {
      o.how = ending::bad_input;
    }
    o.what = what;
    o.kase = kase;
    o.pair = pair;
    o.pairs = pairs;
    return o;
  };

  for (std::uint64_t kase = 1;; ++kase) {
    at = read_int(in, at, t);
    if (t.kind != tok::num)
      return stop(due::count, kase, 0, 0);
    const std::int64_t pairs = t.value;
    if (pairs <= 0) {  // the end marker: nothing after it is read
      give_back(in, at);
      return o;
    }
    if constexpr (Checking)
      check_case(*check);
    for (std::int64_t pair = 1; pair <= pairs; ++pair) {
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop(due::input, kase, pair, pairs);
      const std::int32_t a = t.value;
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop(due::output, kase, pair, pairs);
      if constexpr (Checking) {
        finding found[3];
        const int n = check_pair(*check, a, t.value, found);
        for (int i = 0; i < n; ++i)
          tell(diag, found[i], in.name, at.line, kase);
      }
      if (!commit(out, gen(tail(out), a, t.value)))
        return o;  // the write error is run's to tell
    }
    char *end = tail(out);
    std::memcpy(end, trailer, sizeof trailer - 1);
    if (!commit(out, end + sizeof trailer - 1))
      return o;
  }
}

// Appends the n bytes at s to `to`, each outside printable ASCII as \xNN,
// and returns the end. `to` has room for 4 * n bytes.
char *put_printable(char *to, const char *s, std::size_t n) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= ' ' && c < 0x7f) {
      *to++ = static_cast<char>(c);
    } else {
      *to++ = '\\';
      *to++ = 'x';
      *to++ = hex[c >> 4];
      *to++ = hex[c & 15];
    }
  }
  return to;
}

// The longest argument Linux passes a program (MAX_ARG_STRLEN): names and
// option text come from there, so no diagnostic is ever cut.
constexpr std::size_t arg_most = std::size_t{32} * 4096;

}  // namespace

outcome run(in_buf &in, const char *const *files, out_buf &out, check_state *check, int diag) {
  outcome o = check != nullptr ? cases<true>(in, files, out, check, diag)
                               : cases<false>(in, files, out, nullptr, diag);
  o.findings = check != nullptr ? check->found : 0;
  // A failed write is told before anything the input did.
  if (!flush(out))
    return write_failed(out.err);
  return o;
}

outcome write_failed(int err) {
  outcome o;
  o.how = ending::write_error;
  o.err = err;
  return o;
}

// C-style, so that the compiler checks each call against its format.
void say(int fd, const char *format, ...) {  // NOLINT(cert-dcl50-cpp)
  // Static: a diagnostic must not need more stack than a small `ulimit -s`;
  // its pages are touched only as far as a line reaches.
  static char line[4 * arg_most + 1024];
  constexpr std::size_t room = sizeof line - 1;  // the line feed's
  std::va_list args;
  va_start(args, format);
  const int prefix = std::snprintf(line, room + 1, "stackgen: ");
  const int body =
      std::vsnprintf(line + prefix, room + 1 - static_cast<std::size_t>(prefix), format, args);
  va_end(args);
  std::size_t n =
      static_cast<std::size_t>(prefix) + (body > 0 ? static_cast<std::size_t>(body) : 0);
  if (n > room)
    n = room;
  line[n++] = '\n';
  full_write(fd, line, n);
}

const char *printable(const char *s) {
  static char text[4 * arg_most + 4];
  const std::size_t n = std::min(std::strlen(s), arg_most);
  *put_printable(text, s, n) = '\0';
  return text;
}

int report(const outcome &o, int fd) {
  const token &t = o.t;
  switch (o.how) {
    case ending::ok:
      return o.findings == 0 ? 0 : 1;
    case ending::write_error:
      say(fd, "write error: %s", std::strerror(o.err));
      return 2;
    case ending::read_error:
      if (o.err == err_input_is_output)
        say(fd, "%s: input file is output file", o.file == nullptr ? "-" : printable(o.file));
      else if (o.file == nullptr)
        say(fd, "read error: %s", std::strerror(o.err));
      else
        say(fd, "%s: %s", printable(o.file), std::strerror(o.err));
      return 2;
    case ending::output_error:
      say(fd, "%s: %s", printable(o.file), std::strerror(o.err));
      return 2;
    case ending::bad_input:
      break;
  }

  const place p = place_of(t.file, t.line);

  const char *word = o.what == due::count ? "count" : o.what == due::input ? "input" : "output";
  char where[96];
  if (o.what == due::count)
    std::snprintf(where, sizeof where, " of case %" PRIu64, o.kase);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId64 " of %" PRId64 " in case %" PRIu64,
                  o.pair, o.pairs, o.kase);

  if (t.kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped.
    say(fd, "%s%s%s: %s %s%" PRIu64 "%s%s is out of range", p.file, p.colon, p.line, word,
        t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", where);
  } else if (t.kind == tok::end) {
    say(fd, "%s%s%s: expected the %s%s, found end of input", p.file, p.colon, p.line, word, where);
  } else {
    char found[sizeof t.text * 4 + 4];
    std::snprintf(put_printable(found, t.text, t.len), 4, "%s", t.longer ? "..." : "");
    // A byte-order mark is invisible in most editors: name it.
    const bool bom = t.len >= 3 && std::memcmp(t.text, "\xEF\xBB\xBF", 3) == 0;
    say(fd, "%s%s%s: expected the %s%s, found '%s'%s", p.file, p.colon, p.line, word, where, found,
        bom ? ", which starts with a UTF-8 byte-order mark" : "");
  }
  return 2;
}
